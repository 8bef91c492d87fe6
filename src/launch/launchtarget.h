#pragma once

#include "manifest.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace VelHelper {

// The manifest target a launch starts from, with its package address resolved.
struct LaunchTarget
{
    QUrl url;
    QString signature;
    QString md5;
    QString archiveType;
    QString executableName;
    // The last segment of the decoded path of `url`.
    QString fileName;
};

// The last usable target of this platform among the applications named
// exactly `app`, relative addresses resolved against `manifestUrl`. Usable
// means valid, a non-empty md5, and md5, package file name and executable
// name each staying inside the folder they name; the rest are logged and
// skipped.
std::optional<LaunchTarget> chooseLaunchTarget(const Manifest& manifest, const QString& app,
                                               const QUrl& manifestUrl);

} // namespace VelHelper
