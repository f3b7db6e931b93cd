#pragma once

#include <QElapsedTimer>
#include <QTest>

// Polls `condition`, with the event loop running, until it holds or `deadlineMs` passes.
template<typename Condition> bool pollUntil(Condition condition, int deadlineMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > deadlineMs) {
            return false;
        }
        QTest::qWait(50);
    }
    return true;
}
