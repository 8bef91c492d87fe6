#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

#include <functional>
#include <sys/types.h>

// Folder trees handled from descriptors, one level at a time: a tree deeper
// than PATH_MAX, as links can make one, is reached whole, and a link in it is
// never followed.
namespace VelHelper {
namespace Platform {

struct TreeEntry
{
    int folderFd;                  // the folder that holds the entry
    const QByteArrayList& folders; // the folders from the root to that one
    const QByteArray& name;
    mode_t type;                   // S_IFDIR, S_IFLNK, ...; 0 when unknown
};

// Walks the tree below the folder `rootFd`, depth first, with one folder open
// at a time. `visit` sees each entry; a folder is entered when it returns
// true. `leave` sees each entered folder (as an entry of the folder that
// holds it) once everything below it was seen. False when a folder could not
// be entered or listed, the walk going on with the others, or when a folder
// was moved meanwhile, which ends it.
bool walkFolderTree(int rootFd, const std::function<bool(const TreeEntry&)>& visit,
                    const std::function<void(const TreeEntry&)>& leave = nullptr);

// Removes `path` and everything below it; a link at `path` goes itself,
// never what it leads to. True when nothing is left there.
bool removeFolderTree(const QString& path);

} // namespace Platform
} // namespace VelHelper
