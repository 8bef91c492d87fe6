#include "taskregistry.h"

#include "clock.h"
#include "jsontext.h"
#include "logging.h"
#include "velprocess.h"

#include <QFile>
#include <QHash>
#include <QTextCodec>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VelHelper {

namespace {

constexpr qint64 cleanupAfterSeconds = 41;

// A status answer carries at most this much of a task's output, read from the
// start of its file, and at most this much JSON text for it: the output is
// read on the main thread, a task may write without limit, and escaping makes
// a control byte six.
constexpr qint64 outputCapBytes = 1024 * 1024;

QString readOutput(const QString& fileName)
{
    // Never through a link, and a regular file only: what a package holds
    // under the output file's name is no output of the task, and a FIFO
    // would stall the main thread until some writer came or went.
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    QFile file;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        return QString();
    }
    QByteArray head = file.read(outputCapBytes);
    // Pages have always received the output as text mode reads it, without
    // carriage returns; a character cut at the cap is dropped, as at the end of a file.
    head.truncate(int(std::remove(head.begin(), head.end(), '\r') - head.begin()));
    QTextDecoder decoder(QTextCodec::codecForName("UTF-8"));
    QString text = decoder.toUnicode(head);
    // Pages have always received the output up to its first NUL only.
    const int nul = text.indexOf(QChar(0));
    if (nul >= 0)
        text.truncate(nul);
    return text;
}

void appendString(QByteArray* out, const QString& text, int limit = INT_MAX)
{
    out->append('"');
    appendJsonEscaped(out, text, limit);
    out->append('"');
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// The task's status as compact JSON with the keys in the order pages read,
// written straight into the answer: the output may be a mebibyte per task.
void appendStatusObject(QByteArray* out, const VelProcess& task)
{
    const int period = task.getHeartbeatSetting();
    out->append("{\"filename\":");
    appendString(out, task.getFilename());
    out->append(",\"heartbeat\":").append(QByteArray::number(period));
    if (period > 0)
        out->append(",\"heartbeatFailure\":").append(boolText(task.wasTerminatedViaHeartbeatFailure()));
    out->append(",\"running\":").append(boolText(task.isRunning()));
    out->append(",\"stdout\":");
    appendString(out, readOutput(task.getStdoutFilename()), int(outputCapBytes));
    out->append(",\"taskId\":");
    appendString(out, task.getTaskId());
    out->append(",\"terminated\":").append(boolText(task.isTerminated()));
    out->append('}');
}

} // namespace

TaskRegistry::TaskRegistry() = default;

VelProcess* TaskRegistry::addTask(const QString& taskId, int requestId, const QStringList& waiting)
{
    const int empty = emptySlots();
    Runner* ended = endedRunner(taskId);
    Runner* chosen = nullptr;
    if (empty > 0 && (!ended || emptySlotsNeeded(waiting) < empty)) {
        chosen = std::find_if(std::begin(runners), std::end(runners),
                              [](const Runner& runner) { return !runner.task; });
    } else if (ended) {
        release(*ended);
        chosen = ended;
    } else {
        return nullptr;
    }
    chosen->task = new VelProcess;
    chosen->task->setTaskId(taskId, requestId);
    chosen->launch = ++launches;
    arrivals->add(taskId);
    return chosen->task;
}

void TaskRegistry::removeTask(VelProcess* task)
{
    for (Runner& runner : runners) {
        if (runner.task == task)
            release(runner);
    }
}

bool TaskRegistry::hasRoom(const QStringList& taskIds) const
{
    return emptySlotsNeeded(taskIds) <= emptySlots();
}

int TaskRegistry::emptySlots() const
{
    return int(
        std::count_if(std::begin(runners), std::end(runners), [](const Runner& runner) { return !runner.task; }));
}

TaskRegistry::Runner* TaskRegistry::endedRunner(const QString& taskId)
{
    Runner* earliest = nullptr;
    for (Runner& runner : runners) {
        if (runner.task && runner.task->isTerminated() && runner.task->getTaskId() == taskId
            && (!earliest || runner.launch < earliest->launch))
            earliest = &runner;
    }
    return earliest;
}

// The launches of one identifier take the slots of its ended tasks first,
// which no other identifier can take; the rest need empty ones.
int TaskRegistry::emptySlotsNeeded(const QStringList& taskIds) const
{
    QHash<QString, int> launchesOf;
    for (const QString& taskId : taskIds)
        ++launchesOf[taskId];
    int needed = 0;
    for (auto it = launchesOf.cbegin(); it != launchesOf.cend(); ++it) {
        const auto ended = std::count_if(std::begin(runners), std::end(runners), [&it](const Runner& runner) {
            return runner.task && runner.task->isTerminated() && runner.task->getTaskId() == it.key();
        });
        needed += std::max(0, it.value() - int(ended));
    }
    return needed;
}

bool TaskRegistry::isEmpty() const
{
    return std::none_of(std::begin(runners), std::end(runners), [](const Runner& runner) { return runner.task; });
}

VelProcess* TaskRegistry::shownTask(const QString& taskId) const
{
    const Runner* earliestRunning = nullptr;
    const Runner* newest = nullptr;
    for (const Runner& runner : runners) {
        if (!runner.task || runner.task->getTaskId() != taskId)
            continue;
        if (!runner.task->hasEnded() && (!earliestRunning || runner.launch < earliestRunning->launch))
            earliestRunning = &runner;
        if (!newest || runner.launch > newest->launch)
            newest = &runner;
    }
    const Runner* shown = earliestRunning ? earliestRunning : newest;
    return shown ? shown->task : nullptr;
}

// Keep-alives that arrived at the API count like those answered here: for
// every task of their identifier.
quint64 TaskRegistry::lastKeepAlive(const VelProcess* task) const
{
    return std::max(task->lastHeartbeat(), arrivals->lastArrival(task->getTaskId(), task->hasEnded()));
}

void TaskRegistry::release(Runner& runner)
{
    VelProcess* task = runner.task;
    Logging(LogDebug) << "HelperApp:() Going to cleanup old process task(" << task->getTaskId()
                      << " from threadId:" << logThreadId();
    runner.task = nullptr;
    bool identifierLeft = false;
    for (const Runner& other : runners)
        identifierLeft = identifierLeft || (other.task && other.task->getTaskId() == task->getTaskId());
    if (!identifierLeft)
        arrivals->remove(task->getTaskId());
    delete task;
    Logging(LogTrace) << "HelperApp::heartbeat() After deleting process object from threadId:" << logThreadId();
}

void TaskRegistry::tick()
{
    Logging(LogTrace) << "HelperApp::Heartbeat threadId :" << logThreadId();
    const qint64 now = qint64(secondsSinceEpoch());
    for (Runner& runner : runners) {
        VelProcess* task = runner.task;
        if (!task)
            continue;
        const int period = task->getHeartbeatSetting();
        if (period > 0) {
            const qint64 silence = now - qint64(lastKeepAlive(task));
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
            release(runner);
        }
    }
}

TaskRegistry::Answer TaskRegistry::heartbeat(const QString& taskId)
{
    Logging(LogTrace) << "HelperApp::heartbeatRequest begins threadId :" << logThreadId();
    bool found = false;
    bool kept = false;
    for (const Runner& runner : runners) {
        if (!runner.task || runner.task->getTaskId() != taskId)
            continue;
        found = true;
        if (!runner.task->hasEnded()) {
            runner.task->heartbeatKeepalive();
            kept = true;
        }
    }
    if (!found) {
        const QString notFound = QStringLiteral("Failed to find process with corresponding taskId");
        Logging(LogError) << notFound;
        return {2000, notFound};
    }
    if (!kept)
        return {1000, QStringLiteral("Process is terminated")};
    return {0, QStringLiteral("Success")};
}

TaskRegistry::Answer TaskRegistry::taskStatus(const QString& taskId, bool heartbeatRequested)
{
    Logging(LogTrace) << "HelperApp::taskStatusRequest begins threadId :" << logThreadId();
    QList<VelProcess*> reported;
    if (taskId.isEmpty()) {
        for (const Runner& runner : runners) {
            if (runner.task)
                reported << runner.task;
        }
    } else if (VelProcess* task = shownTask(taskId)) {
        reported << task;
    }
    QByteArray json = taskId.isEmpty() ? QByteArrayLiteral("{\"tasks\": [") : QByteArray();
    for (VelProcess* task : reported) {
        if (task != reported.first())
            json.append(',');
        appendStatusObject(&json, *task);
    }
    // Like a heartbeat, but also for a task that has ended.
    if (heartbeatRequested) {
        Logging(LogDebug) << "Going to Heartbeat refresh this task:" << taskId;
        for (const Runner& runner : runners) {
            if (runner.task && (taskId.isEmpty() || runner.task->getTaskId() == taskId))
                runner.task->heartbeatKeepalive();
        }
    }
    if (taskId.isEmpty())
        return {0, QString::fromUtf8(json.append("]}"))};
    return {reported.isEmpty() ? 404 : 0, QString::fromUtf8(json)};
}

QStringList TaskRegistry::programs() const
{
    QStringList found;
    for (const Runner& runner : runners) {
        if (runner.task && !runner.task->getFilename().isEmpty())
            found << runner.task->getFilename();
    }
    return found;
}

} // namespace VelHelper
