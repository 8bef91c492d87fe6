#pragma once

#include "keepalives.h"

#include <QStringList>

#include <memory>

namespace VelHelper {

class VelProcess;

// The runner slots of the application object: started tasks, their
// supervision tick and the answers to heartbeats and status queries.
// Main thread only.
class TaskRegistry
{
public:
    static constexpr int slotCount = 32;

    struct Answer
    {
        int resultCode;
        QString resultText;
    };

    TaskRegistry();
    // Tasks stay: ending the agent does not end the applications it started.
    ~TaskRegistry() = default;

    // A new task for `taskId`, owned by the registry; null when no slot is
    // left for it. An ended task keeps its slot, and its output, while an
    // empty slot is left: one of that identifier is freed for the new task
    // only when no slot is empty beside those the launches still under way
    // for `waiting` (their task identifiers) need.
    VelProcess* addTask(const QString& taskId, int requestId, const QStringList& waiting = QStringList());
    // Frees the slot of a task added but never launched.
    void removeTask(VelProcess* task);
    // Whether one task for each of `taskIds` (an identifier may come more
    // than once) could be added now: each takes an empty slot or that of an
    // ended task of its identifier.
    bool hasRoom(const QStringList& taskIds) const;
    bool isEmpty() const;

    void tick();
    // Any page may launch with any identifier, so none may take another
    // page's task from it: a keep-alive for an identifier counts for each
    // of its tasks (a heartbeat for those whose program has not ended), and
    // its status is that of the earliest launched of those, else that of the
    // newest.
    Answer heartbeat(const QString& taskId);
    Answer taskStatus(const QString& taskId, bool heartbeatRequested);
    // The program of every task held, running or ended: its folder holds the
    // output file that the task's status still reads.
    QStringList programs() const;

    // Where the API notes keep-alives as they arrive; the tick counts them
    // beside those this registry answered.
    std::shared_ptr<KeepAliveBoard> keepAlives() const { return arrivals; }

private:
    Q_DISABLE_COPY(TaskRegistry)

    struct Runner
    {
        VelProcess* task = nullptr;
        // Launch count when the task was added: the order of the launches.
        quint64 launch = 0;
    };

    VelProcess* shownTask(const QString& taskId) const;
    int emptySlots() const;
    // The earliest launched ended task of `taskId`, null when there is none.
    Runner* endedRunner(const QString& taskId);
    // How many empty slots tasks for `taskIds` would take.
    int emptySlotsNeeded(const QStringList& taskIds) const;
    quint64 lastKeepAlive(const VelProcess* task) const;
    void release(Runner& runner);

    Runner runners[slotCount];
    quint64 launches = 0;
    std::shared_ptr<KeepAliveBoard> arrivals = std::make_shared<KeepAliveBoard>();
};

} // namespace VelHelper
