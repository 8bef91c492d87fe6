#include "velprocess.h"

#include "clock.h"
#include "logging.h"
#include "programenvironment.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QThread>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VelHelper {

namespace {

constexpr int startTimeoutMs = 30000;
// A program written a moment ago can still be open for writing in a child that
// another thread has just forked, until that child turns into its own program;
// until then starting it fails with "Text file busy".
constexpr int busyStartAttempts = 20;
constexpr unsigned long busyRetryMs = 100;
constexpr int finishPollMs = 100;
constexpr int terminateGraceMs = 6000;
constexpr int groupPollMs = 50;
constexpr int killWaitMs = 5000;
constexpr unsigned long completeWaitMs = 11000;
constexpr unsigned long destroyWaitMs = 15000;

// The task's program leads a process group of its own, so that ending the task
// reaches whatever the program started. Being a subclass also makes Qt start it
// with fork, which reports a failed start (the process limit, for one) as such.
// Its output and errors go to a file the launcher has opened.
class GroupLeaderProcess : public QProcess
{
public:
    explicit GroupLeaderProcess(int outputFile)
        : outputFile(outputFile)
    {
    }

protected:
    // Runs in the child between fork and exec.
    void setupChildProcess() override
    {
        ::setpgid(0, 0);
        ::dup2(outputFile, STDOUT_FILENO);
        ::dup2(outputFile, STDERR_FILENO);
    }

private:
    int outputFile;
};

// The output file's name up to its ending: the task identifier made part of
// one file name, and "-stdout". A slash or backslash would lead out of the
// folder and a NUL would cut the name short; each, and the escape character
// itself, becomes "%" and two hexadecimal digits, so two identifiers never
// share a name and one without them keeps its plain name.
QString outputStem(const QString& taskId)
{
    QString name;
    name.reserve(taskId.size());
    for (const QChar c : taskId) {
        if (c == QLatin1Char('%') || c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() == 0)
            name += QLatin1Char('%') + QString::number(c.unicode(), 16).rightJustified(2, QLatin1Char('0')).toUpper();
        else
            name += c;
    }
    return name + QStringLiteral("-stdout");
}

// The output files of the tasks that exist, by path; main thread only. No
// two tasks share one, so none truncates, writes or removes another's.
QSet<QString>& heldOutputFiles()
{
    static QSet<QString> held;
    return held;
}

// "<id>-stdout.txt" in the folder, or, while another task holds that,
// "<id>-stdout.2", ".3" and so on: with at most 32 tasks held the number
// has at most two digits, so the name is never longer than the first.
QString claimOutputFile(const QString& folder, const QString& taskId)
{
    const QString stem = folder + outputStem(taskId);
    QString path = stem + QStringLiteral(".txt");
    for (int n = 2; heldOutputFiles().contains(path); ++n)
        path = stem + QLatin1Char('.') + QString::number(n);
    heldOutputFiles().insert(path);
    return path;
}

// A file found where the output file is to be made gets this many tries to
// be cleared away.
constexpr int createAttempts = 3;

// Created afresh for the child to inherit. No task of this agent holds the
// name, so a regular file there is a leftover, maybe still written by a
// program an earlier agent started: it is unlinked, never truncated, so that
// program keeps its own file. A link, a FIFO or anything else but a regular
// file is a package's doing: it is neither followed, nor opened for writing,
// nor removed. -1 with the reason in `error` on failure.
int openOutputFile(const QString& path, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    for (int attempt = 1;; ++attempt) {
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST || attempt == createAttempts)
            break;
        // Without blocking: a FIFO would wait for a writer.
        const int found = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (found < 0) {
            if (errno == ENOENT)
                continue;
            break;
        }
        struct stat st;
        const bool regular = ::fstat(found, &st) == 0 && S_ISREG(st.st_mode);
        ::close(found);
        if (!regular) {
            *error = QStringLiteral("not a regular file");
            return -1;
        }
        if (::unlink(name.constData()) != 0 && errno != ENOENT)
            break;
    }
    *error = QString::fromLocal8Bit(std::strerror(errno));
    return -1;
}

} // namespace

bool VelProcess::isUsableTaskId(const QString& id)
{
    return id != QLatin1String(".") && id != QLatin1String("..")
        && QFile::encodeName(outputStem(id) + QStringLiteral(".txt")).size() <= NAME_MAX;
}

VelProcess::VelProcess()
    : lastHeartbeat_(secondsSinceEpoch())
{
}

VelProcess::~VelProcess()
{
    Logging(LogDebug) << "~VelProcess() Destructor starting for taskId:" << taskId;
    Logging(LogTrace) << "~VelProcess() Destructor threadId :" << logThreadId();
    if (monitor_) {
        Logging(LogDebug) << "~VelProcess() monitor_ present, going to wait up until 15 seconds";
        if (!monitor_->wait(destroyWaitMs)) {
            // The launcher writes into this task until its very end; letting
            // it outlive the task would corrupt memory.
            Logging(LogError) << "~VelProcess() VelProcessLauncher still running after 15 seconds, waiting for it";
            monitor_->wait();
        }
        Logging(LogDebug) << "~VelProcess() VelProcessLauncher ended naturally";
        delete monitor_;
        monitor_ = nullptr;
    }
    if (outputOpened) {
        Logging(LogDebug) << "~VelProcess() Going to delete stdout file: " << stdoutFilename;
        QFile::remove(stdoutFilename);
    }
    heldOutputFiles().remove(stdoutFilename);
    Logging(LogDebug) << "~VelProcess() destructor end";
}

void VelProcess::setTaskId(const QString& id, int launchRequestId)
{
    taskId = id;
    requestId = launchRequestId;
}

bool VelProcess::launch(const QString& executable, const QString& workingDir, const QString& arguments, int heartbeat)
{
    heartbeatSetting = heartbeat;
    Logging(LogTrace) << "VelProcess::Launch create new monitor_ threadId:" << logThreadId() << ", taskId:" << taskId
                      << ", requestId:" << requestId;
    filename = executable;
    args = arguments;
    path = workingDir;
    Logging(LogDebug) << "VelProcess::launch filename: " << filename;
    Logging(LogDebug) << "VelProcess::launch path: " << path;
    environment = programEnvironment();
    stdoutFilename = claimOutputFile(path, taskId);
    Logging(LogDebug) << "Going to fopen stdout filename: " << stdoutFilename;
    monitor_ = new VelProcessLauncher(this, stdoutFilename);
    monitor_->start(QThread::InheritPriority);
    // Neither running nor finished: the thread was never created, so nothing
    // would ever mark this task over.
    if (!monitor_->isRunning() && !monitor_->isFinished()) {
        Logging(LogError) << "VelProcess::launch failed to start the launcher thread for taskId:" << taskId
                          << "the system allows no further thread (process or memory limit reached)";
        delete monitor_;
        monitor_ = nullptr;
        markTerminated();
        return false;
    }
    return true;
}

void VelProcess::heartbeatKeepalive()
{
    lastHeartbeat_ = secondsSinceEpoch();
}

void VelProcess::signalTermination(bool viaHeartbeatFailure)
{
    terminatedViaHeartbeatFailure = viaHeartbeatFailure;
    Logging(LogTrace) << "VelProcess::terminate() threadId :" << logThreadId();
    if (monitor_)
        monitor_->signalTermination();
    terminating = true;
    Logging(LogDebug) << "End of VelProcessLauncher::signalTermination()";
}

void VelProcess::finishTerminateIfProcessIsStopped()
{
    Logging(LogTrace) << "VelProcess::finishTerminateIfProcessIsStopped() threadId :" << logThreadId();
    if (!isTerminated()) {
        Logging(LogDebug) << "Not terminated yet...";
        return;
    }
    if (monitor_) {
        Logging(LogDebug) << "VelProcess::finishTerminateIfProcessIsStopped we can complete termination";
        monitor_->signalTermination();
        if (!monitor_->wait(completeWaitMs)) {
            // Keep the launcher and leave the task uncompleted: the next tick tries again.
            Logging(LogError) << "Failed to wait on VelProcessLauncher for 11 seconds. requestId(" << requestId << ")";
            return;
        }
        delete monitor_;
        monitor_ = nullptr;
        Logging(LogDebug) << "Destroyed monitor_";
    } else {
        Logging(LogWarn) << "No monitor_ to terminate";
    }
    if (!cleanedUp) {
        running = false;
        markTerminated();
        cleanedUp = true;
    }
}

bool VelProcess::isLauncherRunning() const
{
    return monitor_ && monitor_->isRunning();
}

void VelProcess::markTerminated()
{
    terminatedTime_ = secondsSinceEpoch();
    terminated = true;
}

VelProcessLauncher::VelProcessLauncher(VelProcess* task, const QString& outputFile)
    : process(task)
    , stdoutFilename(outputFile)
{
}

VelProcessLauncher::~VelProcessLauncher()
{
    endrun = 2;
    Logging(LogDebug) << "VelProcessLauncher destructor";
}

void VelProcessLauncher::signalTermination()
{
    endrun = 1;
    Logging(LogDebug) << "VelProcessLauncher::SignalTermination() Endrun is set";
}

void VelProcessLauncher::run()
{
    Logging(LogDebug) << "Redirecting stdout to : " << stdoutFilename;
    QString error;
    const int outputFile = openOutputFile(stdoutFilename, &error);
    if (outputFile < 0) {
        Logging(LogError) << "VelProcessLauncher::run() failed to start app with executable:" << process->filename
                          << "error: cannot open its output file" << (stdoutFilename + QLatin1Char(':')) << error;
        process->markTerminated();
        return;
    }
    process->outputOpened = true;
    qProcess = new GroupLeaderProcess(outputFile);
    // The child's own descriptors 1 and 2 are set to the file; Qt leaves them as they are.
    qProcess->setProcessChannelMode(QProcess::ForwardedChannels);
    Logging(LogDebug) << "VelProcessLauncher::run() setStandardOutputFile to " << stdoutFilename;
    Logging(LogDebug) << "VelProcessLauncher::run() going to start";
    qProcess->setWorkingDirectory(process->path);
    qProcess->setProcessEnvironment(process->environment);
    const QString busy = QString::fromLocal8Bit(std::strerror(ETXTBSY));
    bool started = false;
    for (int attempt = 1;; ++attempt) {
        // Every single blank separates two arguments; there is no quoting.
        qProcess->start(process->filename, process->args.split(QLatin1Char(' ')),
                        QIODevice::ReadOnly | QIODevice::Unbuffered);
        started = qProcess->waitForStarted(startTimeoutMs);
        if (started || attempt == busyStartAttempts || endrun.load() != 0 || qProcess->state() != QProcess::NotRunning
            || !qProcess->errorString().contains(busy))
            break;
        QThread::msleep(busyRetryMs);
    }
    ::close(outputFile);
    group = qProcess->processId();
    if (!started || group <= 0) {
        Logging(LogError) << "VelProcessLauncher::run() failed to start app with executable:" << process->filename
                          << "error:" << qProcess->errorString();
        discardProcess();
        process->markTerminated();
        return;
    }
    process->running = true;
    Logging(LogDebug) << "VelProcessLauncher::run() launched process";

    for (;;) {
        QThread::usleep(1000000);
        if (qProcess->waitForFinished(finishPollMs)) {
            Logging(LogDebug) << "VelProcessLauncher::run() qProcess->waitForFinished() TRUE";
            break;
        }
        if (endrun.load() != 0) {
            Logging(LogDebug) << "VelProcessLauncher::run() Detected enrun, going to terminate qpProcess";
            signalGroup(SIGTERM);
            if (waitForGroup(terminateGraceMs)) {
                Logging(LogDebug) << "VelProcessLauncher::run() qProcess->waitForFinished succeeded";
            } else {
                Logging(LogInfo) << "VelProcessLauncher::run() qProcess->waitForFinished failed, going to kill";
                signalGroup(SIGKILL);
            }
            break;
        }
    }

    process->programEnded = true;
    process->running = false;
    Logging(LogTrace) << "VelProcessLauncher::run() going to sleep 2 sec, " << process->taskId;
    QThread::usleep(2000000);
    Logging(LogDebug) << "qProcess->close();";
    discardProcess();
    Logging(LogDebug) << "End of thread runner";
    process->markTerminated();
    Logging(LogDebug) << "VelProcessLauncher::run() Ended for taskId(" << process->taskId << ")";
}

void VelProcessLauncher::signalGroup(int signal)
{
    // 0, 1 and -1 would name far more than this task.
    if (group <= 1)
        return;
    const pid_t leader = pid_t(group);
    ::kill(-leader, signal);
    // A program that left its group still gets the signal itself; until Qt has
    // reaped it, its process id cannot belong to anyone else.
    if (qProcess->state() != QProcess::NotRunning && ::getpgid(leader) != leader)
        ::kill(leader, signal);
}

// True when the program has ended and no process of its group is left.
bool VelProcessLauncher::waitForGroup(int ms)
{
    const QDeadlineTimer deadline(ms);
    if (qProcess->state() != QProcess::NotRunning && !qProcess->waitForFinished(ms))
        return false;
    while (::kill(-pid_t(group), 0) == 0) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(groupPollMs);
    }
    return true;
}

// In place of QProcess::close(), whose wait for the child has no limit.
void VelProcessLauncher::discardProcess()
{
    if (qProcess->state() != QProcess::NotRunning) {
        if (group <= 0) {
            // A start Qt reports without a process id never happened, and
            // destroying that object would signal pid -1: every process of
            // the user. It is left as it is.
            qProcess = nullptr;
            return;
        }
        signalGroup(SIGKILL);
        if (!qProcess->waitForFinished(killWaitMs))
            Logging(LogError) << "VelProcessLauncher::run() child still not ended after SIGKILL, taskId:"
                              << process->taskId;
    }
    QProcess* done = qProcess;
    qProcess = nullptr;
    delete done;
}

} // namespace VelHelper
