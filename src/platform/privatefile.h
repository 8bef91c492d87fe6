#pragma once

#include <QString>

namespace VelHelper {
namespace Platform {

// Opens `path` for this user alone: `flags` (O_WRONLY | O_APPEND, say) with
// O_CREAT, O_NOFOLLOW and O_CLOEXEC added, so a missing file is made mode
// 0600 and a link is never followed. An existing file must be a regular file
// of this user; one that others may read or write is made 0600 before the
// descriptor is returned, so nothing is written to it while others can read
// it. O_TRUNC empties the file only once it is known to be the user's own.
// The descriptor, or -1 with the reason in `error`.
int openPrivateFile(const QString& path, int flags, QString* error);

} // namespace Platform
} // namespace VelHelper
