#pragma once

#include "uniquefd.h"

#include <QByteArray>
#include <QByteArrayList>

#include <sys/stat.h>
#include <vector>

namespace VelHelper {

// A folder reached from a root folder one name at a time, from descriptors,
// with links resolved here rather than by the kernel: no step leaves the
// root, however long the real path grows. Names past the last folder that
// exists are kept as written, as folders that may be made later.
class ConfinedFolder
{
public:
    // At the root itself; `rootFd` must stay open while this is used.
    explicit ConfinedFolder(int rootFd);
    ConfinedFolder(const ConfinedFolder& other);
    ConfinedFolder& operator=(const ConfinedFolder&) = delete;

    // Goes where the relative `path` leads from here, through the links that
    // stand there as the kernel would follow them, at most `linksLeft` of
    // them in all. False, and this folder is not to be used further, when a
    // step leaves the root, a link's target is absolute, or there are too
    // many links. A part that names no folder, nor a link, counts as missing.
    bool follow(const QByteArray& path, int& linksLeft);
    // Goes to the folder that holds this one, as ".." does; false at the root.
    bool up();
    // Makes the missing folders; false when one cannot be made, which stays
    // missing with those after it.
    bool makeMissing();
    // The last folder on the way that exists: this one when none is missing.
    int fd() const { return current.isValid() ? current.get() : root; }
    // The target of the link `name` in this folder; null when no link
    // stands there.
    QByteArray linkTarget(const QByteArray& name) const;
    bool operator==(const ConfinedFolder& other) const;

private:
    struct FolderId
    {
        dev_t device;
        ino_t inode;
        bool operator==(const FolderId& other) const { return device == other.device && inode == other.inode; }
    };

    void enter(Platform::UniqueFd folder, const struct stat& st);

    int root;
    // The folder reached; none at the root.
    Platform::UniqueFd current;
    // The folders from the root to `current`, so ".." is checked at each step.
    std::vector<FolderId> trail;
    QByteArrayList missing;
};

} // namespace VelHelper
