#pragma once

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QThread>

#include <atomic>

class QProcess;

namespace VelHelper {

class VelProcessLauncher;

// One started application task: its start data, its state flags and times,
// and the launcher thread that runs its child. Used on the main thread; the
// launcher thread writes only the atomic flags and the end time.
class VelProcess : public QObject
{
public:
    VelProcess();
    ~VelProcess() override;

    // Whether a task of this identifier can be started and reached: a page
    // cannot name "." or ".." in a path (browsers drop such segments), and the
    // output file's name has to fit the file system.
    static bool isUsableTaskId(const QString& taskId);

    void setTaskId(const QString& taskId, int requestId);
    // False when the launcher thread could not be started; the task is then
    // over at once and must not be reported as started.
    bool launch(const QString& filename, const QString& path, const QString& args, int heartbeat);
    void heartbeatKeepalive();
    void signalTermination(bool viaHeartbeatFailure);
    void finishTerminateIfProcessIsStopped();

    const QString& getTaskId() const { return taskId; }
    const QString& getFilename() const { return filename; }
    // This task's own output file, named at launch; empty before.
    const QString& getStdoutFilename() const { return stdoutFilename; }
    int getHeartbeatSetting() const { return heartbeatSetting; }
    quint64 lastHeartbeat() const { return lastHeartbeat_; }
    quint64 terminatedTime() const { return terminatedTime_.load(); }
    bool wasTerminatedViaHeartbeatFailure() const { return terminatedViaHeartbeatFailure; }
    bool isRunning() const { return running.load(); }
    bool isTerminating() const { return terminating; }
    bool isTerminated() const { return terminated.load(); }
    // Its program has ended, or never will run: from the moment the status
    // shows it, heartbeats no longer count for the task.
    bool hasEnded() const { return programEnded.load() || terminated.load(); }
    bool isCleanedUp() const { return cleanedUp; }
    // True while the launcher thread still runs; such a task must not be deleted.
    bool isLauncherRunning() const;

private:
    Q_DISABLE_COPY(VelProcess)
    friend class VelProcessLauncher;

    // Stores the end time before the flag, so whoever sees the flag sees the time.
    void markTerminated();

    std::atomic<bool> running{false};
    // Set by the launcher just before it clears `running` once the program
    // has ended: `running` alone is also false before the start.
    std::atomic<bool> programEnded{false};
    bool terminating = false;
    std::atomic<bool> terminated{false};
    bool cleanedUp = false;
    std::atomic<quint64> terminatedTime_{0};
    bool terminatedViaHeartbeatFailure = false;
    quint64 lastHeartbeat_;
    int requestId = 0;
    QString taskId;
    QString filename;
    QString args;
    QString path;
    QString stdoutFilename;
    // Taken at launch, on the main thread, which alone changes the environment.
    QProcessEnvironment environment;
    VelProcessLauncher* monitor_ = nullptr;
    int heartbeatSetting = 0;
    // Set by the launcher once it has created the output file: only then is
    // the file there this task's to remove.
    std::atomic<bool> outputOpened{false};
};

// The thread that starts one task's child, watches it about once a second
// and ends it when asked. The child leads a process group of its own, and
// ending the task ends the whole group. It runs no event loop.
class VelProcessLauncher : public QThread
{
public:
    VelProcessLauncher(VelProcess* process, const QString& stdoutFilename);
    ~VelProcessLauncher() override;

    void signalTermination();

protected:
    void run() override;

private:
    Q_DISABLE_COPY(VelProcessLauncher)

    void signalGroup(int signal);
    bool waitForGroup(int ms);
    void discardProcess();

    VelProcess* process;
    QProcess* qProcess = nullptr;
    // The child's process id, which is also its group's id; 0 before the start.
    qint64 group = 0;
    QString stdoutFilename;
    // 0 keep running, 1 end requested, 2 set by the destructor.
    std::atomic<int> endrun{0};
};

} // namespace VelHelper
