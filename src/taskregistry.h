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

    // Takes ownership of task in the lowest empty slot; false when all are in use.
    bool add(VelProcess* task);

    void tick();
    Answer heartbeat(const QString& taskId);
    Answer taskStatus(const QString& taskId, bool heartbeatRequested);

private:
    Q_DISABLE_COPY(TaskRegistry)
    VelProcess* runners[slotCount];
};

} // namespace VelHelper
