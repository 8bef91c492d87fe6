#include "taskregistry.h"

#include "clock.h"
#include "logging.h"
#include "velprocess.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace VelHelper {

namespace {

constexpr qint64 cleanupAfterSeconds = 41;

QString readOutput(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream in(&file);
    in.setCodec("UTF-8");
    QString text = in.readAll();
    // Pages have always received the output up to its first NUL only.
    const int nul = text.indexOf(QChar(0));
    if (nul >= 0)
        text.truncate(nul);
    return text;
}

QString statusObject(const VelProcess& task)
{
    // QJsonObject keeps its keys sorted, which is the order pages read.
    QJsonObject status;
    status.insert(QStringLiteral("filename"), task.getFilename());
    status.insert(QStringLiteral("heartbeat"), task.getHeartbeatSetting());
    if (task.getHeartbeatSetting() > 0)
        status.insert(QStringLiteral("heartbeatFailure"), task.wasTerminatedViaHeartbeatFailure());
    status.insert(QStringLiteral("running"), task.isRunning());
    status.insert(QStringLiteral("stdout"), readOutput(task.getStdoutFilename()));
    status.insert(QStringLiteral("taskId"), task.getTaskId());
    status.insert(QStringLiteral("terminated"), task.isTerminated());
    return QString::fromUtf8(QJsonDocument(status).toJson(QJsonDocument::Compact));
}

} // namespace

TaskRegistry::TaskRegistry()
{
    for (VelProcess*& slot : runners)
        slot = nullptr;
}

VelProcess* TaskRegistry::addTask()
{
    for (VelProcess*& slot : runners) {
        if (!slot)
            return slot = new VelProcess;
    }
    return nullptr;
}

void TaskRegistry::tick()
{
    Logging(LogTrace) << "HelperApp::Heartbeat threadId :" << logThreadId();
    const qint64 now = qint64(secondsSinceEpoch());
    for (VelProcess*& task : runners) {
        if (!task)
            continue;
        const int period = task->getHeartbeatSetting();
        if (period > 0) {
            const qint64 silence = now - qint64(task->lastHeartbeat());
            if (silence > period && !task->isTerminating()) {
                Logging(LogInfo) << "Heartbeat timeout, going to terminate process, diff(" << QString::number(silence)
                                 << ") > heartbeat(" << period << ")";
                task->signalTermination(true);
                continue;
            }
            if (task->isTerminating() && !task->isCleanedUp()) {
                task->finishTerminateIfProcessIsStopped();
                continue;
            }
        }
        if (task->isTerminated() && now - qint64(task->terminatedTime()) >= cleanupAfterSeconds) {
            // Deleting a task whose launcher still runs would leave the thread
            // writing into freed memory; a later tick tries again.
            if (task->isLauncherRunning()) {
                Logging(LogWarn) << "HelperApp::heartbeat() launcher of task(" << task->getTaskId()
                                 << ") still running, cleanup postponed";
                continue;
            }
            Logging(LogDebug) << "HelperApp:() Going to cleanup old process task(" << task->getTaskId()
                              << " from threadId:" << logThreadId();
            delete task;
            task = nullptr;
            Logging(LogTrace) << "HelperApp::heartbeat() After deleting process object from threadId:"
                              << logThreadId();
        }
    }
}

TaskRegistry::Answer TaskRegistry::heartbeat(const QString& taskId)
{
    Logging(LogTrace) << "HelperApp::heartbeatRequest begins threadId :" << logThreadId();
    for (VelProcess* task : runners) {
        if (!task || task->getTaskId() != taskId)
            continue;
        if (task->isTerminated())
            return {1000, QStringLiteral("Process is terminated")};
        task->heartbeatKeepalive();
        return {0, QStringLiteral("Success")};
    }
    const QString notFound = QStringLiteral("Failed to find process with corresponding taskId");
    Logging(LogError) << notFound;
    return {2000, notFound};
}

TaskRegistry::Answer TaskRegistry::taskStatus(const QString& taskId, bool heartbeatRequested)
{
    Logging(LogTrace) << "HelperApp::taskStatusRequest begins threadId :" << logThreadId();
    const bool allTasks = taskId.isEmpty();
    QString text = allTasks ? QStringLiteral("{\"tasks\": [") : QString();
    bool found = false;
    for (VelProcess* task : runners) {
        if (!task || (!allTasks && task->getTaskId() != taskId))
            continue;
        if (found)
            text += QLatin1Char(',');
        found = true;
        text += statusObject(*task);
        if (heartbeatRequested) {
            Logging(LogDebug) << "Going to Heartbeat refresh this task:" << taskId;
            task->heartbeatKeepalive();
        }
        if (!allTasks)
            break;
    }
    if (allTasks)
        text += QStringLiteral("]}");
    return {!allTasks && !found ? 404 : 0, text};
}

} // namespace VelHelper
