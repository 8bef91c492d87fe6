/*
 * Notes, per task identifier, when the last heartbeat and the last status query arrived, in a hash
 * that one mutex guards. add and remove decide which identifiers are tracked, arrived stamps only
 * those, and lastArrival reads them back.
 */
#include "keepalives.h"

#include "clock.h"

#include <QMutexLocker>

#include <algorithm>

namespace VelHelper {

void KeepAliveBoard::add(const QString& taskId)
{
    const QMutexLocker lock(&mutex);
    // A repeated add keeps the times already noted.
    if (!arrivals.contains(taskId))
        arrivals.insert(taskId, Arrivals());
}

void KeepAliveBoard::remove(const QString& taskId)
{
    const QMutexLocker lock(&mutex);
    arrivals.remove(taskId);
}

void KeepAliveBoard::arrived(const QString& taskId, Source source)
{
    const quint64 now = secondsSinceEpoch();
    const QMutexLocker lock(&mutex);
    const auto found = arrivals.find(taskId);
    if (found == arrivals.end())
        return;
    (source == HeartbeatRoute ? found->heartbeat : found->statusQuery) = now;
}

quint64 KeepAliveBoard::lastArrival(const QString& taskId, bool taskEnded) const
{
    const QMutexLocker lock(&mutex);
    const Arrivals times = arrivals.value(taskId);
    return taskEnded ? times.statusQuery : std::max(times.heartbeat, times.statusQuery);
}

} // namespace VelHelper
