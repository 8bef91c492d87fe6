#pragma once

#include <QString>

namespace VelHelper {
namespace Platform {

// Whether `bytes` more can be written to the file system that holds `path`
// and still leave it the room others need: 5% of its size free, or 1 GiB
// where that is less, counted as an unprivileged user sees it. When not, the
// reason, naming the free space, goes to `why`. A file system that cannot be
// asked, or reports no size, is given the benefit of the doubt: its writes
// fail on their own. A negative `bytes` fits.
bool leavesFreeSpace(const QString& path, qint64 bytes, QString* why);

} // namespace Platform
} // namespace VelHelper
