#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

namespace VelHelper {

// When keep-alives for each task identifier last arrived at the API, noted on
// the API thread as they arrive: a page's heartbeat counts when the page sends
// it, also when its answer is refused for room or waits while the main thread
// is busy. Only identifiers of tasks that exist are noted, so no page can make
// it grow. Safe to use from any thread.
class KeepAliveBoard
{
public:
    enum Source { HeartbeatRoute, StatusQuery };

    KeepAliveBoard() = default;

    // Main thread: from the first task of an identifier until its last goes.
    void add(const QString& taskId);
    void remove(const QString& taskId);

    // A keep-alive for `taskId` arrived now; ignored for an identifier not added.
    void arrived(const QString& taskId, Source source);
    // The latest arrival that keeps a task of `taskId` alive, 0 when none. As
    // in the answers, a heartbeat does not count for a task that has ended, a
    // status query with heartbeat does.
    quint64 lastArrival(const QString& taskId, bool taskEnded) const;

private:
    Q_DISABLE_COPY(KeepAliveBoard)

    struct Arrivals
    {
        quint64 heartbeat = 0;
        quint64 statusQuery = 0;
    };

    mutable QMutex mutex;
    QHash<QString, Arrivals> arrivals;
};

} // namespace VelHelper
