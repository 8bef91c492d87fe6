#pragma once

#include <QString>

namespace VelHelper {

// Which permission bits extracted files get: those of newly created files
// with the execute bits the archive records (both less the umask), or the
// ones the archive records (without set-id bits or write access for others),
// as ditto gives them.
enum class ZipModes { Default, FromArchive };

enum class UnzipResult {
    Complete,     // every entry is in place as the archive has it
    Incomplete,   // some entry was skipped or failed; see the log
    NotAnArchive, // nothing was looked at
};

// Unpacks the zip archive `zipFile` (Zip64 too) into the existing folder
// `destDir`: regular files, folders and symbolic links, never anything outside
// that folder, nor a link whose way leaves it at any step, at most about 500
// MiB of file data per call. Every entry is reached from the folder's
// descriptor one name at a time, its links followed here and never by the
// kernel, so this holds however long the real paths grow. Folders the archive
// does not list are made as its files need them. An entry that is encrypted,
// compressed other than stored or deflated, or whose data differs from its
// declared size or CRC leaves no file and makes the result Incomplete, as do
// a name too long for the system (with `destDir` as a path, or in one part)
// and a link entry where a link to another target stands (the first stays).
// Once done, no link in `destDir` leads outside it, whatever the order of the
// entries; a folder that cannot be checked for that makes the result
// Incomplete. Reports its course through the log; what was extracted stays
// when it stops early.
UnzipResult zLibUnzip(const QString& zipFile, QString destDir, ZipModes modes = ZipModes::Default);

// The file data zLibUnzip() writes for `zipFile` at most: the sizes its file
// entries declare, added up as far as the cap of a call; 0 for no archive.
quint64 zipUnpackedSize(const QString& zipFile);

// True when a file entry of the zip archive `zipFile`, extracted into
// `destDir`, lands where `relativePath` leads from `destDir`, however either
// is spelled and through the links that stand there now, found as the
// extraction finds them; the file need not exist.
bool zipHasFileAt(const QString& zipFile, const QString& destDir, const QString& relativePath);

} // namespace VelHelper
