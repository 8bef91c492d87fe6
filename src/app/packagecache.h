#pragma once

#include <QStringList>

#include <functional>

namespace VelHelper {

// Outcome of the package lookup in the package cache.
struct PackageLookup
{
    enum Outcome { Hit, Miss, NotCreated };

    Outcome outcome = NotCreated;
    // Hit: the cached package whose signature passed. Miss: where the package
    // file goes in the newly created or empty package folder, or in the folder
    // whose download is under way.
    QString packagePath;
    // Cached packages that failed their check, for the downloader to forget.
    QStringList rejected;
    // Miss: the lookup made the package folder just now, so it holds nothing
    // anyone could use yet.
    bool fresh = false;
};

// Where the package a launch goes on with came from.
enum class PackageOrigin {
    // Found by the lookup, whose check it passed.
    Cache,
    // Downloaded or copied for the launch into a package folder that was
    // there: an empty one, or that of another launch's download it joined.
    Download,
    // Downloaded or copied into a package folder its lookup made.
    DownloadToNewFolder,
};

// The package cache below the temporary base: "VelmarionHelper_" app /
// "checksum_" md5 [ "_" n ] / fileName, with a zip package's files unpacked
// beside it. `app`, `md5` and `fileName` must each be one path component,
// `md5` not empty.
// Application and package folders that are links or belong to another user
// are never used, nor the environment's base unless it is private to this
// user. A package folder that a process of this user, a task of the agent or
// a download under way uses is never replaced or removed. After each new
// package, an application keeps its two newest package folders and those in
// use. HelperApp::verifySignature and HelperApp::cleanupOldApps, the cache's
// other two pieces, live in packagecache.cpp too.
class PackageCache
{
public:
    // `agentPaths` gives the programs of the agent's own tasks, started or
    // about to be, and where its downloads under way save packages.
    explicit PackageCache(std::function<QStringList()> agentPaths = {});

    // Looks for a package whose signature passes in the folders of exactly
    // that md5; without one, takes an empty package folder of that md5 or
    // creates one beside those that failed. A folder into which
    // `pendingPath`, the same package, is being downloaded is chosen again
    // rather than passed over, so launches that overlap share it; no other
    // folder in `downloading` is taken. A package that fails is passed over
    // and stays: it may be another manifest's, and old folders go by the
    // trim rule alone. Where no folder could be made, an application folder
    // the lookup made goes again.
    PackageLookup lookup(int requestId, const QString& app, const QString& md5, const QString& fileName,
                         const QString& signature, const QString& pendingPath = QString(),
                         const QStringList& downloading = QStringList());

    // Unpacks the zip package `packageFile` in one step: into a staging folder
    // beside its package folder, which takes that folder's place, package file
    // included, only once every entry is in place. Where the package folder is
    // in use, the staging folder becomes the next numbered package folder
    // instead, and the package moves there; a `fresh` folder of the lookup
    // that holds the package alone is not looked for among the processes.
    // Gives the package's path beside its unpacked files; empty, with nothing
    // of the attempt left and the package folder as it was, when the archive
    // could not be unpacked whole, or would leave its file system short of
    // free space.
    QString unpack(const QString& packageFile, bool fresh = false);

    // The rule cleanupOldApps applies at start-up, for the application of
    // `packageFile` alone: its two newest package folders stay, the folder of
    // `packageFile` and those in use too; the others go, with what an unpack
    // cut off left.
    void trim(const QString& packageFile);

    // Takes back what a launch made for a package it ends without: the
    // package it downloaded or copied, with its folder unless that is in use,
    // or the empty folder of a download that failed; then the application
    // folder, once it holds nothing.
    void discard(const QString& packageFile);

private:
    bool inUse(const QString& folder) const;

    std::function<QStringList()> agentPaths;
};

// True once the folder of `packageFile` holds what PackageCache::unpack put
// there.
bool isUnpacked(const QString& packageFile);

} // namespace VelHelper
