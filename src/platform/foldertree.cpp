/*
 * Walks and removes folder trees through descriptors opened relative to their parent, never by
 * full path. walkFolderTree keeps one current descriptor and a stack of levels. Each level holds a
 * folder's device and inode and the subfolder names still to enter. The walk lists a folder whole,
 * calls visit for each entry, descends with openat and O_NOFOLLOW, and climbs back by "..",
 * checking the parent against the stack. removeFolderTree drives the walk to unlink non-folders on
 * visit and folders on leave, then removes the root through its parent.
 */
#include "foldertree.h"

#include "uniquefd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace VelHelper {
namespace Platform {

namespace {

// Device and inode together identify a folder; they confirm that ".." leads back to the level
// recorded on the stack.
struct FolderId
{
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderId& other) const { return device == other.device && inode == other.inode; }
};

bool idOf(int fd, FolderId& id)
{
    struct stat st;
    // Fails for anything but a folder, so such a descriptor is never entered.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    id = FolderId{st.st_dev, st.st_ino};
    return true;
}

struct Listed
{
    QByteArray name;
    mode_t type;
};

// The entries of the folder `fd`, read whole before any is handled, so that
// removing them cannot disturb the listing.
bool listFolder(int fd, std::vector<Listed>& entries)
{
    // A fresh readable descriptor from ".", since fdopendir takes over the one it is given, and
    // the caller's may be an O_PATH one that cannot be listed.
    const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    // readdir returns null both at the end and on error; clearing errno before each call is the
    // only way to tell them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            // DTTOIF turns d_type into the S_IFMT form; where the file system reports DT_UNKNOWN,
            // an fstatat without following links decides, and 0 if that fails.
            mode_t type = DTTOIF(entry->d_type);
            struct stat st;
            if (entry->d_type == DT_UNKNOWN)
                type = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_mode & S_IFMT : 0;
            entries.push_back(Listed{QByteArray(entry->d_name), type});
        }
        errno = 0;
    }
    const bool listed = errno == 0;
    ::closedir(dir);
    return listed;
}

// One folder on the descent path: its identity, its name in its parent, and the subfolders still
// to enter, taken from the back.
struct Level
{
    FolderId id;
    QByteArray name;
    std::vector<QByteArray> toEnter;
};

} // namespace

bool walkFolderTree(int rootFd, const std::function<bool(const TreeEntry&)>& visit,
                    const std::function<void(const TreeEntry&)>& leave)
{
    // O_PATH is enough to anchor openat and fstat; listing opens its own readable copy.
    UniqueFd current(::openat(rootFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    FolderId rootId;
    if (!current.isValid() || !idOf(current.get(), rootId))
        return false;
    bool whole = true;
    QByteArrayList folders;
    std::vector<Level> levels;
    const auto enter = [&](const FolderId& id, const QByteArray& name) {
        Level level{id, name, {}};
        std::vector<Listed> entries;
        // A failed listing marks the walk incomplete, but the entries read before the failure are
        // still visited.
        whole = listFolder(current.get(), entries) && whole;
        for (const Listed& listed : entries) {
            // Only entries whose listed type is a folder are entered, and only when visit agrees;
            // a link to a folder has type S_IFLNK and is never entered.
            if (visit(TreeEntry{current.get(), folders, listed.name, listed.type}) && S_ISDIR(listed.type))
                level.toEnter.push_back(listed.name);
        }
        levels.push_back(std::move(level));
    };
    enter(rootId, QByteArray());
    while (!levels.empty()) {
        Level& level = levels.back();
        if (!level.toEnter.empty()) {
            const QByteArray name = level.toEnter.back();
            level.toEnter.pop_back();
            // O_NOFOLLOW makes a name swapped for a link fail to open, which counts as a folder
            // not entered.
            UniqueFd child(::openat(current.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            FolderId id;
            if (!child.isValid() || !idOf(child.get(), id)) {
                whole = false;
                continue;
            }
            current = std::move(child);
            folders.append(name);
            enter(id, name);
            continue;
        }
        const QByteArray name = level.name;
        levels.pop_back();
        // The root's level is popped last: leave is never called for the root, and the walk never
        // climbs above rootFd.
        if (levels.empty())
            break;
        // Up by "..", where a descriptor kept for each level would run out in
        // a deep tree; a folder moved meanwhile leaves the rest unreachable.
        UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        FolderId id;
        // If ".." is not the recorded parent, the current folder was moved; the remaining levels
        // cannot be reached by name, so the walk stops with false.
        if (!parent.isValid() || !idOf(parent.get(), id) || !(id == levels.back().id))
            return false;
        current = std::move(parent);
        folders.removeLast();
        // leave sees the finished folder as an entry of its parent, which is now current, with
        // folders back to the parent's path.
        if (leave)
            leave(TreeEntry{current.get(), folders, name, S_IFDIR});
    }
    return whole;
}

bool removeFolderTree(const QString& path)
{
    const QFileInfo info(QDir::cleanPath(path));
    const QByteArray name = QFile::encodeName(info.fileName());
    UniqueFd parent(::open(QFile::encodeName(info.path()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    // A missing path counts as removed; any other failure to open the parent or stat the name
    // gives false.
    if (!parent.isValid() || ::fstatat(parent.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent.get(), name.constData(), 0) == 0;
    UniqueFd root(::openat(parent.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.isValid())
        return false;
    bool removed = true;
    const auto remove = [&removed](const TreeEntry& entry, int flags) {
        removed = ::unlinkat(entry.folderFd, entry.name.constData(), flags) == 0 && removed;
    };
    walkFolderTree(
        root.get(),
        [&remove](const TreeEntry& entry) {
            // Folders are entered and later removed by leave once emptied; every other entry is
            // unlinked on sight.
            if (S_ISDIR(entry.type))
                return true;
            remove(entry, 0);
            return false;
        },
        [&remove](const TreeEntry& entry) { remove(entry, AT_REMOVEDIR); });
    // The root goes last, through its parent; the result is true only when it and every entry
    // below were removed.
    return ::unlinkat(parent.get(), name.constData(), AT_REMOVEDIR) == 0 && removed;
}

} // namespace Platform
} // namespace VelHelper
