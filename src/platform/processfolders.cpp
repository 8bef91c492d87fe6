#include "processfolders.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace VelHelper {
namespace Platform {

namespace {

// Takes one path a process uses; true ends the walk.
using PathVisitor = std::function<bool(const QByteArray&)>;

// Absolute paths only: sockets, pipes and anonymous memory name no file.
bool visitPath(const QByteArray& path, const PathVisitor& visit)
{
    return path.startsWith('/') && visit(path);
}

bool visitLinkTarget(const QByteArray& link, const PathVisitor& visit)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.constData(), target, sizeof target);
    return length > 0 && visitPath(QByteArray(target, int(length)), visit);
}

// The whole of a /proc file, which reports no size; empty when unreadable.
QByteArray readProcFile(const QByteArray& path)
{
    QByteArray content;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return content;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        content.append(buffer, int(count));
    }
    ::close(fd);
    return content;
}

bool visitArguments(const QByteArray& process, const PathVisitor& visit)
{
    for (const QByteArray& argument : readProcFile(process + "/cmdline").split('\0')) {
        if (visitPath(argument, visit))
            return true;
    }
    return false;
}

// Lines of "address perms offset device inode path"; the path is the first
// "/" on a line, where there is one.
bool visitMappedFiles(const QByteArray& process, const PathVisitor& visit)
{
    const QByteArray maps = readProcFile(process + "/maps");
    QByteArray previous;
    for (int start = 0; start < maps.size();) {
        int end = maps.indexOf('\n', start);
        if (end < 0)
            end = maps.size();
        const int slash = maps.indexOf('/', start);
        if (slash >= 0 && slash < end) {
            // A file is mapped in several pieces, one line each.
            const QByteArray path = maps.mid(slash, end - slash);
            if (path != previous && visitPath(path, visit))
                return true;
            previous = path;
        }
        start = end + 1;
    }
    return false;
}

bool visitOpenFiles(const QByteArray& process, const PathVisitor& visit)
{
    const QByteArray fdFolder = process + "/fd/";
    DIR* dir = ::opendir(fdFolder.constData());
    if (!dir)
        return false;
    bool stopped = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.' && visitLinkTarget(fdFolder + entry->d_name, visit)) {
            stopped = true;
            break;
        }
    }
    ::closedir(dir);
    return stopped;
}

// Each path of each process of this user, the cheapest sources of a process
// first: a process that holds thousands of files or mappings costs that much
// only when the rest did not settle it. True when `visit` ended the walk.
bool visitOwnProcessPaths(const PathVisitor& visit)
{
    const uid_t uid = geteuid();
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool stopped = false;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0')
            continue;
        const QByteArray process = QByteArray("/proc/") + entry->d_name;
        struct stat st;
        // A process's /proc folder belongs to its effective user.
        if (::stat(process.constData(), &st) != 0 || st.st_uid != uid)
            continue;
        stopped = visitLinkTarget(process + "/exe", visit) || visitLinkTarget(process + "/cwd", visit)
            || visitArguments(process, visit) || visitMappedFiles(process, visit) || visitOpenFiles(process, visit);
        if (stopped)
            break;
    }
    ::closedir(proc);
    return stopped;
}

} // namespace

QStringList ownProcessPaths()
{
    QSet<QByteArray> paths;
    visitOwnProcessPaths([&paths](const QByteArray& path) {
        paths.insert(path);
        return false;
    });
    QStringList decoded;
    decoded.reserve(paths.size());
    for (const QByteArray& path : qAsConst(paths))
        decoded << QFile::decodeName(path);
    return decoded;
}

bool anyInside(const QStringList& paths, const QString& realFolder)
{
    const QString prefix = realFolder + QLatin1Char('/');
    for (const QString& path : paths) {
        if (path == realFolder || path.startsWith(prefix))
            return true;
    }
    return false;
}

bool processUsesFolder(const QString& realFolder)
{
    const QByteArray folder = QFile::encodeName(realFolder);
    const QByteArray prefix = folder + '/';
    return visitOwnProcessPaths(
        [&](const QByteArray& path) { return path == folder || path.startsWith(prefix); });
}

} // namespace Platform
} // namespace VelHelper
