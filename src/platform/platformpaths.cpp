/*
 * Resolves the user's home, XDG and log folders from the environment and the account database, and
 * creates or checks folders meant for this user alone. makePath creates missing levels with a
 * given mode. isPrivateFolder only checks an existing folder by lstat, while makePrivateFolder
 * narrows its mode through a descriptor. setupPrivateTempDir and setupRuntimeDir export TMPDIR and
 * XDG_RUNTIME_DIR once their folder passes the checks. The program helpers return paths beside the
 * running executable.
 */
#include "platformpaths.h"

#include "uniquefd.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VelHelper {
namespace Platform {

namespace {

QString homeDir()
{
    // HOME comes before the account entry; with neither, the root folder is used.
    const QByteArray home = qgetenv("HOME");
    if (!home.isEmpty())
        return QString::fromLocal8Bit(home);
    if (const passwd* pw = getpwuid(getuid()))
        return QString::fromLocal8Bit(pw->pw_dir);
    return QStringLiteral("/");
}

// mkdir that keeps an existing folder; every created level gets `mode`.
bool makePath(const QByteArray& path, mode_t mode)
{
    struct stat st;
    // Any existing entry, even a link or a file, ends the climb as success; the callers' later
    // checks reject what is not a folder.
    if (lstat(path.constData(), &st) == 0)
        return true;
    const int slash = path.lastIndexOf('/');
    // Parents first, by recursion; a slash at 0 is the root, which is never created.
    if (slash > 0 && !makePath(path.left(slash), mode))
        return false;
    // EEXIST accepts a level that another process created between lstat and mkdir.
    return mkdir(path.constData(), mode) == 0 || errno == EEXIST;
}

} // namespace

QString accountHomeDir()
{
    // Unlike homeDir, the account entry comes before HOME, and only when it is an absolute path.
    if (const passwd* pw = getpwuid(getuid())) {
        if (pw->pw_dir && pw->pw_dir[0] == '/')
            return QString::fromLocal8Bit(pw->pw_dir);
    }
    return homeDir();
}

QString xdgDir(const char* variable, const char* fallbackBelowHome)
{
    const QByteArray value = qgetenv(variable);
    // The XDG rules ignore relative paths.
    if (!value.isEmpty() && value.startsWith('/'))
        return QString::fromLocal8Bit(value);
    // With the variable unset and HOME set to /h, xdgDir("XDG_STATE_HOME", ".local/state") gives
    // /h/.local/state.
    return homeDir() + QLatin1Char('/') + QLatin1String(fallbackBelowHome);
}

bool isPrivateFolder(const QString& path, bool create, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    // Only newly created levels get 0700; existing ones keep their mode and are judged below.
    if (create && !makePath(name, 0700)) {
        *error = QStringLiteral("%1 cannot be created: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct stat st;
    if (lstat(name.constData(), &st) != 0) {
        *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("%1 is not a folder (or is a link)").arg(path);
        return false;
    }
    if (st.st_uid != getuid()) {
        *error = QStringLiteral("%1 is not owned by this user").arg(path);
        return false;
    }
    // Group or other read access passes here; only write access fails.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *error = QStringLiteral("%1 is writable by others").arg(path);
        return false;
    }
    return true;
}

bool makePrivateFolder(const QString& path, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    if (!makePath(name, 0700)) {
        *error = QStringLiteral("%1 cannot be created: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // From a descriptor, so a link put in its place after the check is never
    // the one narrowed.
    const UniqueFd folder(open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!folder.isValid() || fstat(folder.get(), &st) != 0) {
        *error = QStringLiteral("%1 is not a folder (or is a link)").arg(path);
        return false;
    }
    if (st.st_uid != getuid()) {
        *error = QStringLiteral("%1 is not owned by this user").arg(path);
        return false;
    }
    // Any group or other bit, read included, is cleared: mode 0755 becomes 0700.
    if ((st.st_mode & 077) && fchmod(folder.get(), 0700) != 0) {
        *error = QStringLiteral("%1 cannot be made private: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    return true;
}

bool setupPrivateTempDir(QString* error)
{
    const QString dir = xdgDir("XDG_CACHE_HOME", ".cache") + QStringLiteral("/Velmarion/tmp");
    // isPrivateFolder lets group or other read pass, so the exact mode is checked again below.
    if (!isPrivateFolder(dir, true, error))
        return false;
    struct stat st;
    if (lstat(QFile::encodeName(dir).constData(), &st) != 0 || (st.st_mode & 0777) != 0700) {
        *error = QStringLiteral("%1 must have mode 0700").arg(dir);
        return false;
    }
    setenv("TMPDIR", QFile::encodeName(dir).constData(), 1);
    return true;
}

bool setupRuntimeDir()
{
    // An already set variable is kept and false returned; only an unset or empty one is filled.
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return false;
    // QDir::tempPath follows TMPDIR, so after setupPrivateTempDir this lands inside its private
    // folder.
    const QString dir = QDir::tempPath() + QStringLiteral("/runtime");
    QString ignored;
    if (!isPrivateFolder(dir, true, &ignored))
        return false;
    return setenv("XDG_RUNTIME_DIR", QFile::encodeName(dir).constData(), 1) == 0;
}

QString userLogsDir()
{
    const QString dir = xdgDir("XDG_STATE_HOME", ".local/state") + QStringLiteral("/Velmarion");
    // One that cannot be made private is still the log's place: the log file
    // itself is opened for this user alone wherever it lies.
    QString ignored;
    makePrivateFolder(dir, &ignored);
    return dir;
}

QString logFileName()
{
    return QStringLiteral("VelmarionHelper.log");
}

bool isBundle(const QString& path)
{
    const QFileInfo info(path);
    // A bundle is a folder whose name ends in .app and that holds Contents/MacOS.
    return info.isDir() && info.fileName().endsWith(QLatin1String(".app"))
        && QFileInfo(path + QStringLiteral("/Contents/MacOS")).isDir();
}

static QString nextToProgram(const char* name)
{
    // Relative to the running executable's folder, not the working directory.
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

void ShowDockIcon()
{
}

QString launchctlProgram()
{
    return nextToProgram("velmarion-launchctl");
}

QString dittoProgram()
{
    return nextToProgram("velmarion-ditto");
}

QString openProgram()
{
    return nextToProgram("velmarion-open");
}

} // namespace Platform
} // namespace VelHelper
