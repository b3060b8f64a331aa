// The main of a Qt Test program of the Qt implementation: the QApplication, then the platform
// layer on Qt (its event loop and window backend installed), then the tests.
#pragma once

#include <QApplication>
#include <QtTest>

#include "ui/PlatformQt.h"

#define EXAM_QTEST_MAIN(TestObject)               \
    int main(int argc, char** argv) {             \
        QApplication app(argc, argv);             \
        exam::QtPlatform platform;                \
        TestObject test;                          \
        QTEST_SET_MAIN_SOURCE_PATH                \
        return QTest::qExec(&test, argc, argv);   \
    }
