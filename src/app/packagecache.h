#pragma once

#include <QString>

namespace VelHelper {

// Outcome of the package lookup in the package cache.
struct PackageLookup
{
    enum Outcome { Hit, Miss, NotCreated };

    Outcome outcome = NotCreated;
    // Hit: the cached package whose signature passed. Miss: where the package
    // file goes in the newly created, empty package folder.
    QString packagePath;
};

// Looks in the package cache below the temporary base ("VelmarionHelper_" app
// / "checksum_" md5 [ "_" n ] / fileName) for a package whose signature
// passes; without one, creates a package folder beside those that failed.
// `app`, `md5` and `fileName` must each be one path component. Application
// and package folders that are links or belong to another user are never
// used, nor the environment's base unless it is private to this user.
// HelperApp::verifySignature and HelperApp::cleanupOldApps, the cache's other
// two pieces, live in packagecache.cpp too.
PackageLookup lookupPackage(int requestId, const QString& app, const QString& md5, const QString& fileName,
                            const QString& signature);

} // namespace VelHelper
