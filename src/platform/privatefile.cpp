/*
 * Opens or creates the file with links refused, then checks the opened descriptor rather than the
 * path: it must be a regular file owned by this user. Only then are group and other bits cleared
 * and the file emptied.
 */
#include "privatefile.h"

#include "uniquefd.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VelHelper {
namespace Platform {

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(strerror(errno));
}

} // namespace

int openPrivateFile(const QString& path, int flags, QString* error)
{
    // O_TRUNC is held back here so that a non-regular file, or another user's file, is not emptied
    // before the checks below reject it.
    UniqueFd fd(::open(QFile::encodeName(path).constData(), (flags & ~O_TRUNC) | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                       0600));
    if (!fd.isValid()) {
        *error = systemError();
        return -1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        *error = systemError();
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("not a regular file");
        return -1;
    }
    if (st.st_uid != getuid()) {
        *error = QStringLiteral("not owned by this user");
        return -1;
    }
    if ((st.st_mode & 077) && fchmod(fd.get(), 0600) != 0) {
        *error = systemError();
        return -1;
    }
    if ((flags & O_TRUNC) && ftruncate(fd.get(), 0) != 0) {
        *error = systemError();
        return -1;
    }
    return fd.release();
}

} // namespace Platform
} // namespace VelHelper
