// Where a console that opens at a given second stands in the room's exam: before the start,
// running with so many seconds of the countdown left, or over; with minutes texts as the
// countdown reads them.
#include <QtTest>

#include "clock/DateTime.h"
#include "clock/ExamTimes.h"

using namespace exam;

Q_DECLARE_METATYPE(exam::ExamTimes::Phase)

namespace {
DateTime at(int h, int m, int s) { return makeDateTime({2024, 6, 1, h, m, s}); }
}  // namespace

class ExamTimesTest : public QObject {
    Q_OBJECT
private slots:
    void phaseAndTimeLeft_data();
    void phaseAndTimeLeft();
};

void ExamTimesTest::phaseAndTimeLeft_data() {
    using Phase = ExamTimes::Phase;
    QTest::addColumn<QByteArray>("start");    // UTF-8
    QTest::addColumn<QByteArray>("minutes");
    QTest::addColumn<int>("h");
    QTest::addColumn<int>("m");
    QTest::addColumn<int>("s");
    QTest::addColumn<Phase>("phase");
    QTest::addColumn<int>("left");  // -1: none
    const QByteArray start = "2024年6月1日9时30分";
    QTest::newRow("a second before") << start << QByteArray("60") << 9 << 29 << 59 << Phase::BeforeStart << -1;
    QTest::newRow("the start second") << start << QByteArray("60") << 9 << 30 << 0 << Phase::Running << 3600;
    QTest::newRow("ten minutes in") << start << QByteArray("60") << 9 << 40 << 0 << Phase::Running << 3000;
    QTest::newRow("the last second shown") << start << QByteArray("60") << 10 << 30 << 0 << Phase::Running << 0;
    QTest::newRow("the end second") << start << QByteArray("60") << 10 << 30 << 1 << Phase::Over << -1;
    QTest::newRow("long after") << start << QByteArray("60") << 23 << 0 << 0 << Phase::Over << -1;
    QTest::newRow("minutes 0: the start second") << start << QByteArray("0") << 9 << 30 << 0 << Phase::Running << 0;
    QTest::newRow("minutes 0: a second later") << start << QByteArray("0") << 9 << 30 << 1 << Phase::Over << -1;
    QTest::newRow("minutes with a blank") << start << QByteArray(" 45") << 9 << 31 << 0 << Phase::Running << 2640;
    QTest::newRow("full-width minutes") << start << QByteArray("４５") << 9 << 31 << 0 << Phase::Running << 2640;
    QTest::newRow("00 never ends") << start << QByteArray("00") << 23 << 0 << 0 << Phase::Running << -1;
    QTest::newRow("abc never ends") << start << QByteArray("abc") << 9 << 31 << 0 << Phase::Running << -1;
    QTest::newRow("1.5 never ends") << start << QByteArray("1.5") << 9 << 31 << 0 << Phase::Running << -1;
    QTest::newRow("-5 never ends") << start << QByteArray("-5") << 9 << 31 << 0 << Phase::Running << -1;
    QTest::newRow("unreadable start") << QByteArray("100年1月1日") << QByteArray("60") << 9 << 31 << 0 << Phase::NoStart << -1;
    QTest::newRow("no schedule") << QByteArray() << QByteArray() << 9 << 31 << 0 << Phase::NoStart << -1;
}

void ExamTimesTest::phaseAndTimeLeft() {
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, minutes);
    QFETCH(int, h);
    QFETCH(int, m);
    QFETCH(int, s);
    QFETCH(ExamTimes::Phase, phase);
    QFETCH(int, left);
    const ExamTimes times(Text::fromUtf8(start.toStdString()), Text::fromUtf8(minutes.toStdString()));
    QCOMPARE(times.phaseAt(at(h, m, s)), phase);
    const auto secondsLeft = times.secondsLeft(at(h, m, s));
    QCOMPARE(secondsLeft.has_value(), left >= 0);
    if (secondsLeft) QCOMPARE(*secondsLeft, std::int64_t(left));
}

QTEST_GUILESS_MAIN(ExamTimesTest)
#include "ExamTimesTest.moc"
