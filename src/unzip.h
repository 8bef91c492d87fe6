#pragma once

#include <QString>

namespace VelHelper {

// Unpacks the zip archive `zipFile` into the existing folder `destDir`:
// regular files, folders and symbolic links, never anything outside that
// folder, at most about 500 MiB of file data per call. Reports its course only
// through the log; what was extracted stays when it stops early.
void zLibUnzip(const QString& zipFile, QString destDir);

// True when `zipFile` is a zip archive holding a file or link named exactly
// `name` (folders don't count).
bool zipHasEntry(const QString& zipFile, const QString& name);

} // namespace VelHelper
