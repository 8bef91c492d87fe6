#pragma once

#include <QString>

namespace VelHelper {

// Which permission bits extracted files get: those of newly created files, or
// the ones the archive records (without set-id bits or write access for
// others), as ditto gives them.
enum class ZipModes { Default, FromArchive };

// Unpacks the zip archive `zipFile` into the existing folder `destDir`:
// regular files, folders and symbolic links, never anything outside that
// folder, at most about 500 MiB of file data per call. Reports its course
// through the log; what was extracted stays when it stops early. False when
// the archive cannot be opened.
bool zLibUnzip(const QString& zipFile, QString destDir, ZipModes modes = ZipModes::Default);

// True when `zipFile` is a zip archive holding a file or link named exactly
// `name` (folders don't count).
bool zipHasEntry(const QString& zipFile, const QString& name);

} // namespace VelHelper
