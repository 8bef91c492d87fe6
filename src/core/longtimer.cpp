/*
 * Splits a long wait into single-shot QTimer steps, each no longer than a maximum step (one day by
 * default). After each step it compares the clock with the deadline and emits timeout only once
 * the deadline has passed. The clock and the step are process-wide, so a test can replace them for
 * every timer.
 */
#include "longtimer.h"

#include <QElapsedTimer>

namespace VelHelper {

namespace {

constexpr int defaultMaxStepMsec = 24 * 3600 * 1000;

qint64 monotonicMsec()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

LongTimer::Clock& currentClock()
{
    static LongTimer::Clock clock = monotonicMsec;
    return clock;
}

int& maxStepSetting()
{
    static int step = defaultMaxStepMsec;
    return step;
}

} // namespace

LongTimer::LongTimer(QObject* parent)
    : QObject(parent)
{
    m_step.setSingleShot(true);
    connect(&m_step, &QTimer::timeout, this, &LongTimer::step);
}

void LongTimer::start(qint64 msec)
{
    m_interval = msec;
    m_deadline = currentClock()() + msec;
    armStep();
}

void LongTimer::stop()
{
    m_step.stop();
    m_interval = -1;
}

void LongTimer::setClock(const Clock& clock, int maxStep)
{
    currentClock() = clock ? clock : Clock(monotonicMsec);
    maxStepSetting() = clock ? maxStep : defaultMaxStepMsec;
}

void LongTimer::armStep()
{
    const qint64 remaining = m_deadline - currentClock()();
    // Zero when the deadline has already passed, and never more than the step, so the value fits
    // QTimer's int.
    m_step.start(int(qBound<qint64>(0, remaining, maxStepSetting())));
}

void LongTimer::step()
{
    if (m_deadline - currentClock()() > 0) {
        armStep();
        return;
    }
    emit timeout();
}

} // namespace VelHelper
