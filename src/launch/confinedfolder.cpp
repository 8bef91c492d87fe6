/*
 * Walks a path below a root folder descriptor one name at a time, following links itself and
 * refusing any step above the root. follow drives the walk: it calls up for each "..", enter for
 * each existing folder, and recurses into each link's target. Once a name is missing, every later
 * name is queued in missing, and makeMissing creates them in order.
 */
#include "confinedfolder.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VelHelper {

namespace {

// The target of the link `name` in the folder `fd` ("" for the link `fd`
// itself); null when it is no link.
QByteArray readLink(int fd, const char* name)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(fd, name, target, sizeof target);
    return length < 0 ? QByteArray() : QByteArray(target, static_cast<int>(length));
}

} // namespace

ConfinedFolder::ConfinedFolder(int rootFd)
    : root(rootFd)
{
}

// Each copy owns its own duplicate of the current descriptor, while the root descriptor stays
// shared.
ConfinedFolder::ConfinedFolder(const ConfinedFolder& other)
    : root(other.root)
    , current(other.current.isValid() ? ::fcntl(other.current.get(), F_DUPFD_CLOEXEC, 0) : -1)
    , trail(other.trail)
    , missing(other.missing)
{
}

bool ConfinedFolder::follow(const QByteArray& path, int& linksLeft)
{
    const QByteArrayList parts = path.split('/');
    for (const QByteArray& part : parts) {
        if (part.isEmpty() || part == ".")
            continue;
        // Here ".." is handled by this walk and not by the kernel, so at the root it fails instead
        // of climbing out.
        if (part == "..") {
            if (!up())
                return false;
            continue;
        }
        // Nothing can exist below a missing folder, so later names are queued without being
        // opened.
        if (!missing.isEmpty()) {
            missing.append(part);
            continue;
        }
        // Opened without following, so a link is seen as one.
        Platform::UniqueFd next(::openat(fd(), part.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!next.isValid() || ::fstat(next.get(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
            missing.append(part);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            enter(std::move(next), st);
            continue;
        }
        const QByteArray target = readLink(next.get(), "");
        // The link is followed from the folder that holds it, and each link costs one. With
        // linksLeft 1, a -> b/c drops it to 0, and one more link inside b/c takes it to -1 and
        // fails.
        if (target.isEmpty() || target.startsWith('/') || --linksLeft < 0 || !follow(target, linksLeft))
            return false;
    }
    return true;
}

bool ConfinedFolder::up()
{
    if (!missing.isEmpty()) {
        missing.removeLast();
        return true;
    }
    if (trail.empty())
        return false;
    trail.pop_back();
    // Back at the root there is no descriptor to check; fd() falls back to root.
    if (trail.empty()) {
        current.reset();
        return true;
    }
    // A folder moved meanwhile could take ".." elsewhere.
    Platform::UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!parent.isValid() || ::fstat(parent.get(), &st) != 0 || !(FolderId{st.st_dev, st.st_ino} == trail.back()))
        return false;
    current = std::move(parent);
    return true;
}

void ConfinedFolder::enter(Platform::UniqueFd folder, const struct stat& st)
{
    trail.push_back(FolderId{st.st_dev, st.st_ino});
    current = std::move(folder);
}

bool ConfinedFolder::makeMissing()
{
    while (!missing.isEmpty()) {
        const QByteArray& part = missing.first();
        // An existing entry is accepted here and checked by the open below. On failure the part
        // stays first in missing.
        if (::mkdirat(fd(), part.constData(), 0777) != 0 && errno != EEXIST)
            return false;
        // Whatever stands there now must be a folder, never a link.
        Platform::UniqueFd made(::openat(fd(), part.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!made.isValid() || ::fstat(made.get(), &st) != 0)
            return false;
        enter(std::move(made), st);
        missing.removeFirst();
    }
    return true;
}

QByteArray ConfinedFolder::linkTarget(const QByteArray& name) const
{
    // While names are missing, fd() is an ancestor and not this folder, so no link can stand here.
    return missing.isEmpty() ? readLink(fd(), name.constData()) : QByteArray();
}

bool ConfinedFolder::operator==(const ConfinedFolder& other) const
{
    // Two folders at the root compare only their missing names. Otherwise the identity of the
    // innermost existing folder must match as well.
    if (trail.empty() || other.trail.empty())
        return trail.empty() && other.trail.empty() && missing == other.missing;
    return trail.back() == other.trail.back() && missing == other.missing;
}

} // namespace VelHelper
