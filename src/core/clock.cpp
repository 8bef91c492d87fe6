/*
 * Gives seconds since the epoch, or a pinned value shared across threads.
 */
#include "clock.h"

#include <QDateTime>

#include <atomic>

namespace VelHelper {

namespace {
std::atomic<qint64> pinned{-1};
}

quint64 secondsSinceEpoch()
{
    const qint64 fixed = pinned.load();
    if (fixed >= 0)
        return quint64(fixed);
    // Cut to 32 bits before widening, so it wraps like supervision's count.
    return quint64(quint32(QDateTime::currentSecsSinceEpoch()));
}

void pinSecondsSinceEpoch(qint64 seconds)
{
    pinned.store(seconds);
}

} // namespace VelHelper
