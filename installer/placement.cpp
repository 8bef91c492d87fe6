/*
 * Installs a new bundle in place of an old one so that the installation is never half there.
 * moveIntoPlace first tries to swap the two names in one renameat2 call. When that reports ENOENT,
 * taken as no old bundle yet, it does a plain rename; on other errors it moves the old bundle
 * aside and puts it back if the new one cannot follow. FolderLock keeps one run at a time by
 * polling a non-blocking flock on a folder descriptor. removeEntries clears matching entries from
 * a folder.
 */
#include "placement.h"

#include "foldertree.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Placement {

namespace {

// Pause between lock attempts, which also sets how far past its limit acquire may wait.
constexpr int lockPollMs = 100;

// The old bundle goes aside first where the file system cannot swap two
// names; it is put back when the new one cannot follow.
bool replaceInTwoSteps(const QByteArray& fresh, const QByteArray& target)
{
    // The old bundle lands beside the fresh one, so "/tmp/x/new" leaves the old bundle at
    // "/tmp/x/new.old".
    const QByteArray aside = fresh + ".old";
    if (rename(target.constData(), aside.constData()) != 0)
        return false;
    if (rename(fresh.constData(), target.constData()) == 0)
        return true;
    // errno is kept so that the caller reports why the new bundle failed to move, not how the
    // restore went.
    const int error = errno;
    rename(aside.constData(), target.constData());
    errno = error;
    return false;
}

} // namespace

FolderLock::FolderLock(const QString& folder)
    : fd(open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
}

FolderLock::~FolderLock()
{
    if (fd >= 0)
        close(fd);
}

bool FolderLock::acquire(int ms)
{
    if (fd < 0)
        return false;
    // With ms = 250 it tries at 0, 100, 200 and 300 ms of waiting, then gives up; ms = 0 tries
    // once without sleeping.
    for (int waited = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; waited += lockPollMs) {
        // Any error other than a lock held elsewhere fails at once, without waiting.
        if (errno != EWOULDBLOCK || waited >= ms)
            return false;
        usleep(lockPollMs * 1000);
    }
    return true;
}

void removeEntries(const QString& folder, const QStringList& nameFilters, const QString& keep)
{
    const QFileInfoList entries =
        QDir(folder).entryInfoList(nameFilters, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // Compared on the bare name, so keep names an entry directly in the folder.
        if (entry.fileName() != keep)
            VelHelper::Platform::removeFolderTree(entry.filePath());
    }
}

bool moveIntoPlace(const QString& fresh, const QString& target, QString* error)
{
    const QByteArray from = QFile::encodeName(fresh);
    const QByteArray to = QFile::encodeName(target);
    // Swapped in one step, the installation is never missing or half there.
    if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0)
        return true;
    // errno must be read before any other call can change it.
    const bool firstInstallation = errno == ENOENT;
    if (firstInstallation ? rename(from.constData(), to.constData()) == 0 : replaceInTwoSteps(from, to))
        return true;
    *error = target + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

} // namespace Placement
