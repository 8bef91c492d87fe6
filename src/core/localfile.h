#pragma once

#include <QString>

namespace VelHelper {

// The agent's download folder under the system temporary folder and the paths
// inside it. All results use native separators.
class LocalFile
{
public:
    LocalFile() = delete;

    // The download folder; created (one level) when missing. A failure to
    // create it shows later, when writing into it fails.
    static QString getDownloadPath();
    // Download folder plus the text after the URL's last "/" (a query stays
    // part of the name). Empty when that text is empty, "." or "..": such a
    // name would point at the download folder itself or its parent.
    static QString getDownloadLocation(const QString& url);
    // Not created here.
    static QString getCachePath();
    // A QTemporaryDir template in the download folder starting with `prefix`
    // made safe by safeFileName(): a prefix taken from a feed cannot move the
    // folder elsewhere.
    static QString getRandomTempPath(const QString& prefix);
    // Outside text as one file name: slashes and backslashes would lead out of
    // the folder and a NUL would cut the name short at another file, so each
    // becomes an underscore.
    static QString safeFileName(QString text);
};

} // namespace VelHelper
