#pragma once

#include <QStringList>

namespace VelHelper {
namespace Platform {

// Every path this user's running processes use, as the kernel names them (no
// links), from /proc: program files, working folders, open files, mapped
// files, and command-line arguments that are absolute paths (a script run by
// its interpreter names itself there only). Processes that cannot be read, or
// that end or start meanwhile, may be missed.
QStringList ownProcessPaths();

// True when one of `paths` is the folder `realFolder` (a path without links)
// or lies inside it.
bool anyInside(const QStringList& paths, const QString& realFolder);

// True when a running process of this user uses a path that is the folder
// `realFolder` or lies inside it, in any of the ways ownProcessPaths() lists.
// Stops at the first such process, and reads a process's open files and
// mappings only when its program, working folder and arguments did not tell.
bool processUsesFolder(const QString& realFolder);

} // namespace Platform
} // namespace VelHelper
