/*
 * Picks the launch target from a parsed manifest. It scans every application whose name equals
 * app. Each target that is valid, matches this platform and passes staysInFolder replaces the
 * earlier choice, so the last one wins.
 */
#include "launchtarget.h"

#include "logging.h"
#include "osdetection.h"

namespace VelHelper {

namespace {

// An empty md5 would name the bare prefix of every package folder of the
// application.
bool staysInFolder(const LaunchTarget& target)
{
    // The executable name may contain subfolders, but no ".." segment.
    return !target.md5.isEmpty() && !target.md5.contains(QLatin1Char('/')) && !target.fileName.isEmpty()
        && target.fileName != QLatin1String(".") && target.fileName != QLatin1String("..")
        && !target.executableName.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

} // namespace

std::optional<LaunchTarget> chooseLaunchTarget(const Manifest& manifest, const QString& app,
                                               const QUrl& manifestUrl)
{
    std::optional<LaunchTarget> chosen;
    const QList<Application> applications = manifest.applications();
    for (const Application& application : applications) {
        Logging(LogTrace) << "comparing app name " << application.name() << "with " << app;
        // The name becomes a folder name in the package cache.
        if (application.name() != app || app.contains(QLatin1Char('/')))
            continue;
        const QList<ApplicationPlatform> platforms = application.platforms();
        for (int i = 0; i < platforms.size(); ++i) {
            const ApplicationPlatform& platform = platforms[i];
            // Invalid targets skip this check and are logged below, while valid targets for
            // another OS are skipped silently.
            if (platform.isValid() && !OSDetection::matchesPlatform(platform.os()))
                continue;
            LaunchTarget target;
            if (platform.isValid()) {
                // A relative "pkg/a.zip" resolves into the folder of the manifest's own address.
                target.url = manifestUrl.resolved(QUrl(platform.url(), QUrl::TolerantMode));
                target.signature = platform.signature();
                target.md5 = platform.md5();
                target.archiveType = platform.archiveType();
                target.executableName = platform.executableName();
                // A path ending in '/' yields an empty file name, which staysInFolder rejects.
                target.fileName = target.url.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
            }
            if (!platform.isValid() || !staysInFolder(target)) {
                Logging(LogError) << "platforms at " << i << " is not valid";
                continue;
            }
            chosen = target;
        }
    }
    return chosen;
}

} // namespace VelHelper
