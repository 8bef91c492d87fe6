#pragma once

#include <QStringList>

namespace VelHelper {

// Outcome of the package lookup in the package cache.
struct PackageLookup
{
    enum Outcome { Hit, Miss, NotCreated };

    Outcome outcome = NotCreated;
    // Hit: the cached package whose signature passed. Miss: where the package
    // file goes in the newly created, empty package folder, or in the folder
    // whose download is under way.
    QString packagePath;
    // Cached packages that failed their check, for the downloader to forget.
    QStringList rejected;
};

// Looks in the package cache below the temporary base ("VelmarionHelper_" app
// / "checksum_" md5 [ "_" n ] / fileName) for a package whose signature
// passes; without one, creates a package folder beside those that failed.
// A folder into which `pendingPath`, the same package, is being downloaded is
// chosen again rather than passed over, so launches that overlap share it.
// `app`, `md5` and `fileName` must each be one path component. Application
// and package folders that are links or belong to another user are never
// used, nor the environment's base unless it is private to this user.
// HelperApp::verifySignature and HelperApp::cleanupOldApps, the cache's other
// two pieces, live in packagecache.cpp too.
PackageLookup lookupPackage(int requestId, const QString& app, const QString& md5, const QString& fileName,
                            const QString& signature, const QString& pendingPath = QString());

// Unpacks the zip package `packageFile` into its package folder in one step:
// it is unpacked into a staging folder beside that folder, which takes the
// folder's place, package file included, only once every entry is in place.
// False, with nothing of the attempt left and the package folder as it was,
// when the archive could not be unpacked whole.
bool unpackPackage(const QString& packageFile);
// True once the folder of `packageFile` holds what unpackPackage put there.
bool isUnpacked(const QString& packageFile);

} // namespace VelHelper
