// The event loop on Qt's. Qt delivers a notifier's or a timer's signal from inside the object,
// so one that is ended from its own callback is silenced at once and deleted by Qt's deferred
// deletion, when control is back in the loop.
#include "core/EventLoopQt.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <deque>
#include <utility>

namespace exam {
namespace {

// Drops every event that a person's keyboard, mouse, touch screen or pen makes, whichever
// window or control it is sent to. Everything else (timers, sockets, paint, close) passes.
class InputFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::InputMethod:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::NonClientAreaMouseButtonPress:
        case QEvent::NonClientAreaMouseButtonRelease:
        case QEvent::NonClientAreaMouseButtonDblClick:
        case QEvent::NonClientAreaMouseMove:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::TabletMove:
        case QEvent::TabletEnterProximity:
        case QEvent::TabletLeaveProximity:
            return true;
        default:
            return false;
        }
    }
};

// Counts the callbacks of one notifier or timer on the stack, and whether its owner has gone
// meanwhile, so that the owner knows whether the Qt object may be deleted at once.
struct Delivery {
    int depth = 0;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    template <class F>
    void run(F&& call) {
        const std::shared_ptr<bool> stillAlive = alive;
        ++depth;
        call();
        if (*stillAlive) --depth;
    }
};

template <class T>
void retire(std::unique_ptr<T>& object, const Delivery& delivery) {
    if (!object) return;
    QObject::disconnect(object.get(), nullptr, nullptr, nullptr);
    if (delivery.depth > 0) {
        object.release()->deleteLater();
    } else {
        object.reset();
    }
}

class QtWatch final : public EventLoop::SocketWatch {
public:
    QtWatch(EventLoop::SocketHandle socket, EventLoop::SocketRole role,
            std::function<void(EventLoop::Readiness)> notify)
        : socket_(socket), notify_(std::move(notify)),
          read_(std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Read)) {
        const EventLoop::Readiness readiness = role == EventLoop::SocketRole::Listening
                                                   ? EventLoop::Readiness::Acceptable
                                                   : EventLoop::Readiness::Readable;
        QObject::connect(read_.get(), &QSocketNotifier::activated,
                         [this, readiness] { deliver(readiness); });
    }

    ~QtWatch() override {
        *delivery_.alive = false;
        if (read_) read_->setEnabled(false);
        if (write_) write_->setEnabled(false);
        retire(read_, delivery_);
        retire(write_, delivery_);
    }

    void awaitWritable() override {
        if (!write_) {
            write_ = std::make_unique<QSocketNotifier>(socket_, QSocketNotifier::Write);
            QObject::connect(write_.get(), &QSocketNotifier::activated, [this] {
                write_->setEnabled(false);
                deliver(EventLoop::Readiness::Writable);
            });
        }
        write_->setEnabled(true);
    }

    void setReading(bool reading) override { read_->setEnabled(reading); }

private:
    void deliver(EventLoop::Readiness readiness) {
        // A copy: the callback may end this watch.
        const auto notify = notify_;
        delivery_.run([&] { notify(readiness); });
    }

    EventLoop::SocketHandle socket_;
    std::function<void(EventLoop::Readiness)> notify_;
    Delivery delivery_;
    std::unique_ptr<QSocketNotifier> read_;
    std::unique_ptr<QSocketNotifier> write_;
};

class QtTimer final : public EventLoop::Timer {
public:
    explicit QtTimer(EventLoop::Callback fire)
        : fire_(std::move(fire)), timer_(std::make_unique<QTimer>()) {
        // Qt's timer merges expiries that fall due while the thread is busy into one timeout
        // and re-anchors its schedule to it, which is the contract's rule; PreciseTimer keeps
        // it from drifting late.
        timer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer_.get(), &QTimer::timeout, [this] {
            const EventLoop::Callback fire = fire_;
            delivery_.run([&] { fire(); });
        });
    }
    ~QtTimer() override {
        *delivery_.alive = false;
        timer_->stop();
        retire(timer_, delivery_);
    }
    void start(std::chrono::milliseconds interval, EventLoop::TimerKind kind) override {
        timer_->setSingleShot(kind == EventLoop::TimerKind::SingleShot);
        timer_->start(interval < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0)
                                                              : interval);
    }
    void stop() override { timer_->stop(); }
    bool active() const override { return timer_->isActive(); }

private:
    EventLoop::Callback fire_;
    Delivery delivery_;
    std::unique_ptr<QTimer> timer_;
};

class QtLevel final : public EventLoop::LoopLevel {
public:
    void run() override {
        if (!quit_) loop_.exec();
    }
    void quit() override {
        quit_ = true;
        loop_.quit();
    }

private:
    QEventLoop loop_;
    bool quit_ = false;
};

class QtLoop final : public EventLoop {
public:
    QtLoop() {
        // A timer of no interval fires once in every turn of Qt's loop, after what was ready in
        // that turn: the tasks posted meanwhile run then, those they post in the next turn.
        carrier_.setInterval(0);
        QObject::connect(&carrier_, &QTimer::timeout, [this] { runTasks(); });
    }
    ~QtLoop() override {
        ignoreUserInput(false);
        delete filter_.data();
    }

    std::unique_ptr<SocketWatch> watchSocket(SocketHandle socket, SocketRole role,
                                             std::function<void(Readiness)> notify) override {
        return std::make_unique<QtWatch>(socket, role, std::move(notify));
    }
    std::unique_ptr<Timer> makeTimer(Callback fire) override {
        return std::make_unique<QtTimer>(std::move(fire));
    }
    void post(Callback task) override {
        tasks_.push_back(std::move(task));
        // Started only when idle: restarting would move it behind other timers of no interval.
        if (!carrier_.isActive()) carrier_.start();
    }
    std::unique_ptr<LoopLevel> makeLevel() override { return std::make_unique<QtLevel>(); }

    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
        if (done()) return true;
        QDeadlineTimer deadline(limit);
        QEventLoop loop;
        QTimer check;
        check.setTimerType(Qt::PreciseTimer);
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (done() || deadline.hasExpired()) loop.quit();
        });
        check.start(5);
        loop.exec();
        return done();
    }

    void ignoreUserInput(bool ignore) override {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        if (!ignore) {
            if (filter_) app->removeEventFilter(filter_);
            return;
        }
        if (!filter_) filter_ = new InputFilter(app);
        // Installing again moves the filter in front of any filter installed since, so no other
        // application-wide filter can act on input first; it is never installed twice.
        app->installEventFilter(filter_);
    }

private:
    void runTasks() {
        std::deque<Callback> now;
        now.swap(tasks_);
        for (Callback& task : now) {
            if (task) task();
        }
        if (tasks_.empty()) carrier_.stop();
    }

    QTimer carrier_;
    std::deque<Callback> tasks_;
    // A child of the application, so it goes with it at the latest.
    QPointer<InputFilter> filter_;
};

}  // namespace

std::unique_ptr<EventLoop> makeQtEventLoop() { return std::make_unique<QtLoop>(); }

}  // namespace exam
