#pragma once

#include <QString>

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

    // A new task in the lowest empty slot, owned by the registry; null when
    // all slots are in use.
    VelProcess* addTask();

    void tick();
    Answer heartbeat(const QString& taskId);
    Answer taskStatus(const QString& taskId, bool heartbeatRequested);

private:
    Q_DISABLE_COPY(TaskRegistry)
    VelProcess* runners[slotCount];
};

} // namespace VelHelper
