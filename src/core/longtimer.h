#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

namespace VelHelper {

// A single-shot timer for waits beyond QTimer's 32-bit millisecond range (the
// update check waits up to 30 days). It waits in steps and checks a monotonic
// clock after each one, so the wait is measured by the clock, not by the steps.
class LongTimer : public QObject
{
    Q_OBJECT

public:
    using Clock = std::function<qint64()>;

    explicit LongTimer(QObject* parent = nullptr);

    // Fires once, `msec` from now; arming a running timer starts the wait anew.
    void start(qint64 msec);
    // Also forgets the interval, so arming with the earlier one counts as a change.
    void stop();
    bool isActive() const { return m_step.isActive(); }
    // The wait it was last armed with, also after it fired; -1 before the
    // first arming and after stop().
    qint64 interval() const { return m_interval; }

    // Test seam: a clock in milliseconds and the longest step. An empty clock
    // restores the monotonic clock and the default step.
    static void setClock(const Clock& clock, int maxStep);

signals:
    void timeout();

private slots:
    void step();

private:
    void armStep();

    QTimer m_step;
    qint64 m_interval = -1;
    qint64 m_deadline = 0;
};

} // namespace VelHelper
