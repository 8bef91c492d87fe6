// velmarion-launchctl load|unload [-w|-F|-wF] <plist>
// The user's launch agents without launchd: a loaded job runs under a
// detached supervisor of its own (which restarts a KeepAlive program), a
// RunAtLoad job is loaded again at log-in through an XDG autostart entry, and
// a lock held by the supervisor for its whole life tells whether it is loaded.
// As with launchd, a plain unload lasts until the next log-in; "unload -w"
// disables the job, which here means its log-in entry goes.
#include "autostart.h"
#include "detach.h"
#include "platformpaths.h"
#include "plist.h"
#include "supervisor.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int stopWaitMs = 5000;
constexpr int killWaitMs = 2000;

int fail(const QString& message)
{
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    return 1;
}

// The label names files, so it must stay one plain file name.
bool validLabel(const QString& label)
{
    if (label.isEmpty() || label.contains(QLatin1Char('/')) || label.contains(QLatin1String("..")))
        return false;
    for (const QChar c : label) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

QString errnoText(const QString& path)
{
    return path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// The jobs live with the user's state, not with the session: a log-out, su,
// sudo -u or cron each bring other runtime and temporary folders, and may
// name another state folder, and every one of them must find the one job that
// runs. So the folder is the one below the home of the account database.
QString jobsDir()
{
    return VelHelper::Platform::accountHomeDir() + QStringLiteral("/.local/state/velmarion-launchctl");
}

bool makeJobsDir(const QString& dir, QString* error)
{
    QDir().mkpath(QFileInfo(dir).path());
    if (mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) {
        *error = errnoText(dir);
        return false;
    }
    return true;
}

bool tryLock(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

bool waitForLock(int fd, int ms)
{
    for (int waited = 0; !tryLock(fd); waited += 20) {
        if (waited >= ms)
            return false;
        usleep(20 * 1000);
    }
    return true;
}

// Whether the open file is still the one the path names: an unload removes
// the file once its job has ended, and a lock on the removed file would
// guard nothing.
bool stillNamed(int fd, const QString& path)
{
    struct stat opened;
    struct stat named;
    return fstat(fd, &opened) == 0 && stat(QFile::encodeName(path).constData(), &named) == 0
        && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The job's pid file, opened and locked for a new supervisor; -1 with errno
// set, EWOULDBLOCK when the job is loaded.
int lockNewJob(const QString& pidPath)
{
    for (;;) {
        const int fd = open(QFile::encodeName(pidPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
        if (!tryLock(fd)) {
            const int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        // A dead supervisor's pid must never be read as the new one's.
        if (stillNamed(fd, pidPath) && ftruncate(fd, 0) == 0)
            return fd;
        close(fd);
    }
}

QString ownProgram()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

// The installed bundle carries its own copy of this program. It supervises
// the job and loads it at log-in, since this copy may run from an
// installer's bundle or an update's temporary folder.
QString loaderProgram(const QString& program)
{
    const QFileInfo besideProgram(QFileInfo(program).path() + QStringLiteral("/velmarion-launchctl"));
    if (besideProgram.isExecutable())
        return besideProgram.canonicalFilePath();
    return ownProgram();
}

// Hands the whole command to the job's own copy of this program, when that
// is another; returns only when there is none or it cannot run.
void handOver(const QString& loader, char** argv)
{
    const QString own = ownProgram();
    if (own.isEmpty() || loader == own)
        return;
    QByteArray path = QFile::encodeName(loader);
    argv[0] = path.data();
    execv(path.constData(), argv);
}

int load(const QString& plistPath, const QVariantMap& plist, const QString& pidPath, char** argv)
{
    const QString program = plist.value(QStringLiteral("Program")).toString();
    if (!QFileInfo(program).isAbsolute())
        return fail(plistPath + QStringLiteral(": Program must be an absolute path"));
    const QString loader = loaderProgram(program);
    handOver(loader, argv);
    Standin::Job job;
    job.program = QFile::encodeName(program).toStdString();
    job.keepAlive = plist.value(QStringLiteral("KeepAlive")).toBool();
    job.runAtLoad = plist.value(QStringLiteral("RunAtLoad")).toBool();

    const int pidFd = lockNewJob(pidPath);
    if (pidFd < 0 && errno == EWOULDBLOCK)
        return fail(plistPath + QStringLiteral(": service already loaded"));
    if (pidFd < 0)
        return fail(errnoText(pidPath));
    const int error = Standin::runDetached([&](int reportFd) { Standin::supervise(job, pidFd, reportFd); });
    close(pidFd);
    if (error != 0)
        return fail(plistPath + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)));

    const QString label = plist.value(QStringLiteral("Label")).toString();
    if (!job.runAtLoad) {
        QFile::remove(Standin::autostartPath(label));
        return 0;
    }
    QString autostartError;
    const QStringList command{loader, QStringLiteral("load"), plistPath};
    if (!Standin::writeAutostart(label, command, &autostartError))
        return fail(autostartError);
    return 0;
}

// Ends the supervisor that holds the pid file's lock; false when none does.
// Read-only, so that a job whose folder has become read-only still ends.
bool stopJob(const QString& pidPath)
{
    const int pidFd = open(QFile::encodeName(pidPath).constData(), O_RDONLY | O_CLOEXEC);
    if (pidFd < 0)
        return false;
    if (tryLock(pidFd)) {
        close(pidFd);
        return false;
    }
    char text[32] = {};
    const pid_t pid = pread(pidFd, text, sizeof text - 1, 0) > 0 ? static_cast<pid_t>(std::atol(text)) : 0;
    if (pid > 0)
        kill(pid, SIGTERM);
    // The supervisor stops its program first; one that hangs goes down with
    // its whole process group.
    bool ended = waitForLock(pidFd, stopWaitMs);
    if (!ended && pid > 0) {
        const pid_t group = getpgid(pid);
        kill(group > 1 ? -group : pid, SIGKILL);
        ended = waitForLock(pidFd, killWaitMs);
    }
    // Removed only under the lock, so no load can hold a lock on it meanwhile.
    if (ended)
        unlink(QFile::encodeName(pidPath).constData());
    close(pidFd);
    return true;
}

int unload(const QString& label, const QStringList& pidPaths, bool disable)
{
    bool found = false;
    for (const QString& pidPath : pidPaths)
        found = stopJob(pidPath) || found;
    if (!found)
        return fail(QStringLiteral("Could not find specified service"));
    if (disable)
        QFile::remove(Standin::autostartPath(label));
    return 0;
}

// Where earlier versions kept their jobs: the session's state folder, and
// before that its runtime folder, or the private temporary folder without
// one. An update from such a version must end its job there, or two agents
// would run.
QStringList earlierJobsDirs()
{
    const QString name = QStringLiteral("/velmarion-launchctl");
    QStringList dirs{VelHelper::Platform::xdgDir("XDG_STATE_HOME", ".local/state") + name};
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QString ignored;
    if (runtime.startsWith('/'))
        dirs << QString::fromLocal8Bit(runtime) + name;
    else if (VelHelper::Platform::setupPrivateTempDir(&ignored))
        dirs << QDir::tempPath() + name;
    dirs.removeAll(jobsDir());
    return dirs;
}

} // namespace

int main(int argc, char** argv)
{
    // A caller that stops reading our error output must not end us half-way.
    std::signal(SIGPIPE, SIG_IGN);
    const QString usage = QStringLiteral("usage: velmarion-launchctl load|unload [-w] [-F] <plist>");
    if (argc < 3)
        return fail(usage);
    const QString command = QString::fromLocal8Bit(argv[1]);
    QStringList paths;
    bool disable = false;
    for (int i = 2; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        // -w and -F manage launchd's disabled mark: here a disabled job is
        // one without its log-in entry, and a load always enables it.
        if (argument.startsWith(QLatin1Char('-')) && argument.size() > 1
            && QString(argument).remove(0, 1).remove(QLatin1Char('w')).remove(QLatin1Char('F')).isEmpty()) {
            disable = disable || argument.contains(QLatin1Char('w'));
            continue;
        }
        paths << argument;
    }
    if (paths.size() != 1 || (command != QLatin1String("load") && command != QLatin1String("unload")))
        return fail(usage);

    const QString plistPath = QFileInfo(paths.first()).absoluteFilePath();
    QVariantMap plist;
    QString error;
    if (!Standin::readPlist(plistPath, &plist, &error))
        return fail(error);
    const QString label = plist.value(QStringLiteral("Label")).toString();
    if (!validLabel(label))
        return fail(plistPath + QStringLiteral(": invalid Label"));
    const QString dir = jobsDir();
    const QString pidName = QLatin1Char('/') + label + QStringLiteral(".pid");
    if (command == QLatin1String("load")) {
        if (!makeJobsDir(dir, &error))
            return fail(error);
        return load(plistPath, plist, dir + pidName, argv);
    }
    QStringList pidPaths{dir + pidName};
    for (const QString& earlierDir : earlierJobsDirs())
        pidPaths << earlierDir + pidName;
    return unload(label, pidPaths, disable);
}
