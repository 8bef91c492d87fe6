#include "processfolders.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VelHelper {
namespace Platform {

namespace {

// Absolute paths only: sockets, pipes and anonymous memory name no file.
void addPath(QSet<QByteArray>& paths, const QByteArray& path)
{
    if (path.startsWith('/'))
        paths.insert(path);
}

void addLinkTarget(QSet<QByteArray>& paths, const QByteArray& link)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.constData(), target, sizeof target);
    if (length > 0)
        addPath(paths, QByteArray(target, int(length)));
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

void addOpenFiles(QSet<QByteArray>& paths, const QByteArray& process)
{
    const QByteArray fdFolder = process + "/fd/";
    DIR* dir = ::opendir(fdFolder.constData());
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            addLinkTarget(paths, fdFolder + entry->d_name);
    }
    ::closedir(dir);
}

// Lines of "address perms offset device inode path"; the path is the first
// "/" on a line, where there is one.
void addMappedFiles(QSet<QByteArray>& paths, const QByteArray& process)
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
            if (path != previous)
                addPath(paths, path);
            previous = path;
        }
        start = end + 1;
    }
}

void addArguments(QSet<QByteArray>& paths, const QByteArray& process)
{
    for (const QByteArray& argument : readProcFile(process + "/cmdline").split('\0'))
        addPath(paths, argument);
}

} // namespace

QStringList ownProcessPaths()
{
    QSet<QByteArray> paths;
    const uid_t uid = geteuid();
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return QStringList();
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
        addLinkTarget(paths, process + "/exe");
        addLinkTarget(paths, process + "/cwd");
        addOpenFiles(paths, process);
        addMappedFiles(paths, process);
        addArguments(paths, process);
    }
    ::closedir(proc);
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

} // namespace Platform
} // namespace VelHelper
