#pragma once

#include <QSize>

class QWidget;

// Holds a fixed-size window at the size it had when its class first painted. A move to
// a monitor with another scale can leave a fixed-size window at a stretched size; the
// keeper forces one more layout and then puts the kept size back at paint time.
//
// There is one keeper per window class, shared by all windows of that class for the
// whole process: call CSizeKeeper::of<MyWindow>().onPaint(this) (or keep a function-local
// static keeper) first thing in the paint handler.
class CSizeKeeper {
public:
    CSizeKeeper() = default;
    CSizeKeeper(const CSizeKeeper &) = delete;
    CSizeKeeper &operator=(const CSizeKeeper &) = delete;

    template<typename Window> static CSizeKeeper &of()
    {
        static CSizeKeeper keeper;
        return keeper;
    }

    void onPaint(QWidget *window);

    bool hasKeptSize() const { return m_initialised; }
    QSize keptSize() const { return m_keptSize; }
    double keptRatio() const { return m_keptRatio; }
    bool timerUsed() const { return m_timerUsed; }

private:
    bool m_initialised = false;
    double m_keptRatio = 0.0;
    QSize m_keptSize;
    bool m_timerUsed = false;
};
