#pragma once

#include <QStringList>

namespace VelHelper {
namespace Platform {

// The program files and working folders of this user's running processes,
// as the kernel names them (no links), from /proc. Processes that end or
// start meanwhile may be missed.
QStringList ownProcessPaths();

// True when one of `paths` is the folder `realFolder` (a path without links)
// or lies inside it.
bool anyInside(const QStringList& paths, const QString& realFolder);

} // namespace Platform
} // namespace VelHelper
