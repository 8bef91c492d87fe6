// velmarion-launchctl load|unload [-w|-F|-wF] <plist>
// The user's launch agents without launchd: a loaded job runs under a
// detached supervisor of its own (which restarts a KeepAlive program), a
// RunAtLoad job is loaded again at log-in through an XDG autostart entry, and
// a lock held by the supervisor for its whole life tells whether it is loaded.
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

QString jobsDir(QString* error)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QString base = QString::fromLocal8Bit(runtime);
    if (!runtime.startsWith('/')) {
        if (!VelHelper::Platform::setupPrivateTempDir(error))
            return QString();
        base = QDir::tempPath();
    }
    const QString dir = base + QStringLiteral("/velmarion-launchctl");
    if (mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) {
        *error = dir + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return QString();
    }
    return dir;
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

// The installed bundle carries its own copy of this program; log-in loads use
// that one, since this copy may run from an installer's temporary folder.
QString loaderProgram(const QString& program)
{
    const QFileInfo besideProgram(QFileInfo(program).path() + QStringLiteral("/velmarion-launchctl"));
    if (besideProgram.isExecutable())
        return besideProgram.absoluteFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

int load(const QString& plistPath, const QVariantMap& plist, const QString& pidPath)
{
    const QString program = plist.value(QStringLiteral("Program")).toString();
    if (!QFileInfo(program).isAbsolute())
        return fail(plistPath + QStringLiteral(": Program must be an absolute path"));
    Standin::Job job;
    job.program = QFile::encodeName(program).toStdString();
    job.keepAlive = plist.value(QStringLiteral("KeepAlive")).toBool();
    job.runAtLoad = plist.value(QStringLiteral("RunAtLoad")).toBool();

    const int pidFd = open(QFile::encodeName(pidPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (pidFd < 0)
        return fail(pidPath + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
    if (!tryLock(pidFd))
        return fail(plistPath + QStringLiteral(": service already loaded"));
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
    const QStringList command{loaderProgram(program), QStringLiteral("load"), plistPath};
    if (!Standin::writeAutostart(label, command, &autostartError))
        return fail(autostartError);
    return 0;
}

int unload(const QString& label, const QString& pidPath)
{
    const int pidFd = open(QFile::encodeName(pidPath).constData(), O_RDWR | O_CLOEXEC);
    if (pidFd < 0 || tryLock(pidFd))
        return fail(QStringLiteral("Could not find specified service"));
    char text[32] = {};
    const pid_t pid = pread(pidFd, text, sizeof text - 1, 0) > 0 ? static_cast<pid_t>(std::atol(text)) : 0;
    if (pid > 0)
        kill(pid, SIGTERM);
    // The supervisor stops its program first; one that hangs goes down with
    // its whole process group.
    if (!waitForLock(pidFd, stopWaitMs) && pid > 0) {
        const pid_t group = getpgid(pid);
        kill(group > 1 ? -group : pid, SIGKILL);
        waitForLock(pidFd, killWaitMs);
    }
    unlink(QFile::encodeName(pidPath).constData());
    close(pidFd);
    QFile::remove(Standin::autostartPath(label));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const QString usage = QStringLiteral("usage: velmarion-launchctl load|unload [-w] [-F] <plist>");
    if (argc < 3)
        return fail(usage);
    const QString command = QString::fromLocal8Bit(argv[1]);
    QStringList paths;
    for (int i = 2; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        // -w and -F manage launchd's disabled mark; jobs here have none.
        if (argument.startsWith(QLatin1Char('-')) && argument.size() > 1
            && QString(argument).remove(0, 1).remove(QLatin1Char('w')).remove(QLatin1Char('F')).isEmpty())
            continue;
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
    const QString dir = jobsDir(&error);
    if (dir.isEmpty())
        return fail(error);
    const QString pidPath = dir + QLatin1Char('/') + label + QStringLiteral(".pid");
    return command == QLatin1String("load") ? load(plistPath, plist, pidPath) : unload(label, pidPath);
}
