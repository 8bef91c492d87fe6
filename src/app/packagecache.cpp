#include "packagecache.h"

#include "helper.h"
#include "logging.h"
#include "platformpaths.h"
#include "processfolders.h"
#include "security.h"
#include "settings.h"
#include "unzip.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace VelHelper {

namespace {

const QString appFolderPrefix = QStringLiteral("VelmarionHelper_");
// Beside a package folder while it is unpacked: the new tree, and the folder
// it replaces. Hidden, so that no lookup takes them for package folders.
const QString stagingPrefix = QStringLiteral(".staging-");
const QString replacedPrefix = QStringLiteral(".replaced-");
// Written into a package folder's tree last, before it takes its place.
const QString unpackedMarker = QStringLiteral(".unpacked");

// Links are never followed and other users' folders never touched: removing
// through a link would empty its target.
bool isOwnFolder(const QFileInfo& info)
{
    return !info.isSymLink() && info.isDir() && info.ownerId() == geteuid();
}

// Creates the folder `name` in `base` (one level); true when it is there now
// as a folder of ours. Another user's folder or a link there could hold a
// program of theirs beside a genuine package.
bool makeFolder(const QString& base, const QString& name)
{
    QDir(base).mkdir(name);
    return isOwnFolder(QFileInfo(base + QLatin1Char('/') + name));
}

// The environment's base folder only when no other user can change it:
// otherwise anyone who can write there could plant a package folder.
// `create` makes a missing one.
QString environmentBase(bool create)
{
    const QString envBase = Settings().getTempPathFromEnv();
    if (envBase.isNull() || (!create && !QFileInfo::exists(envBase)))
        return QString();
    QString problem;
    if (Platform::isPrivateFolder(envBase, create, &problem))
        return envBase;
    Logging(LogError) << "Alternate temp folder not used, using the default one: " << problem;
    return QString();
}

} // namespace

PackageLookup lookupPackage(int requestId, const QString& app, const QString& md5, const QString& fileName,
                            const QString& signature, const QString& pendingPath)
{
    const QString envBase = environmentBase(true);
    QString base = envBase.isNull() ? QDir::tempPath() : envBase;

    const QString appFolderName = appFolderPrefix + app;
    const QString prefix = QStringLiteral("checksum_") + md5;
    const auto appFolderIn = [&appFolderName](const QString& inBase) {
        return inBase + QLatin1Char('/') + appFolderName + QLatin1Char('/');
    };
    QString appFolder = appFolderIn(base);
    QString chosen = prefix;
    Logging(LogTrace) << "packagePath will be: " << appFolder + chosen + QLatin1Char('/') + fileName;

    if (!makeFolder(base, appFolderName)) {
        Logging(LogWarn) << "Failed to create temp directory " << appFolder;
        if (envBase.isNull())
            return PackageLookup();
        Logging(LogInfo) << "Retrying with normal temp directory ";
        base = QDir::tempPath();
        if (!makeFolder(base, appFolderName)) {
            Logging(LogError) << "Failed to create temp directory " << appFolderIn(base);
            return PackageLookup();
        }
        appFolder = appFolderIn(base);
        Logging(LogDebug) << "Success fallback to default path " << appFolder;
    }

    QFileInfoList entries = QDir(appFolder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    // Plain character-code order, letter case counting: "_10" before "_2".
    std::sort(entries.begin(), entries.end(),
              [](const QFileInfo& a, const QFileInfo& b) { return a.fileName() < b.fileName(); });
    qint64 highestSuffix = 0;
    QStringList rejected;
    for (const QFileInfo& entry : qAsConst(entries)) {
        const QString name = entry.fileName();
        const QStringList parts = name.split(QLatin1Char('_'));
        bool isNumber = false;
        const qint64 suffix = parts.size() == 3 ? parts[2].toLongLong(&isNumber, 10) : 0;
        if (isNumber)
            highestSuffix = qMax(highestSuffix, suffix);
        if (!name.startsWith(prefix))
            continue;
        if (isOwnFolder(entry)) {
            const QString candidate = appFolder + name + QLatin1Char('/') + fileName;
            if (candidate == pendingPath) {
                Logging(LogDebug) << "(" << requestId << ") Package being downloaded, waiting for it: " << candidate;
                return PackageLookup{PackageLookup::Miss, candidate, rejected};
            }
            Logging(LogDebug) << "(" << requestId << ") Going to verify signature of cached package: " << candidate;
            if (HelperApp::verifySignature(QFile(candidate), signature)) {
                Logging(LogDebug) << "(" << requestId << ") Cached package found: " << candidate;
                return PackageLookup{PackageLookup::Hit, candidate, rejected};
            }
            Logging(LogDebug) << "(" << requestId << ") Verify signature finished, negative";
            rejected << candidate;
        }
        if (name == chosen) {
            Logging(LogWarn) << "(" << requestId << ") Cannot use previous app dir, going to make a new folder";
            chosen = prefix + QLatin1Char('_') + QString::number(++highestSuffix);
        }
    }

    if (!QDir(appFolder).mkdir(chosen))
        return PackageLookup{PackageLookup::NotCreated, QString(), rejected};
    return PackageLookup{PackageLookup::Miss, appFolder + chosen + QLatin1Char('/') + fileName, rejected};
}

bool unpackPackage(const QString& packageFile)
{
    const QFileInfo package(packageFile);
    const QString folder = package.absolutePath();
    const QString appFolder = QFileInfo(folder).path() + QLatin1Char('/');
    const QString staging = appFolder + stagingPrefix + QFileInfo(folder).fileName();
    const QString replaced = appFolder + replacedPrefix + QFileInfo(folder).fileName();
    // What an unpack cut off by a crash left.
    QDir(staging).removeRecursively();
    QDir(replaced).removeRecursively();
    const auto failed = [&staging](const QString& what, const QString& path) {
        if (!what.isEmpty())
            Logging(LogError) << what << path << QString::fromLocal8Bit(std::strerror(errno));
        QDir(staging).removeRecursively();
        return false;
    };
    if (!QDir().mkdir(staging))
        return failed(QStringLiteral("Could not create the unpack folder "), staging);
    if (zLibUnzip(packageFile, staging) != UnzipResult::Complete)
        return failed(QString(), QString());
    const QString staged = staging + QLatin1Char('/') + package.fileName();
    const QString marker = staging + QLatin1Char('/') + unpackedMarker;
    // Entry names are the archive's to choose; neither may be overwritten.
    for (const QString& name : {staged, marker}) {
        if (QFileInfo(name).exists() || QFileInfo(name).isSymLink()) {
            Logging(LogError) << "An entry of the package takes a name the cache needs: " << QFileInfo(name).fileName();
            return failed(QString(), QString());
        }
    }
    if (!QFile(marker).open(QIODevice::WriteOnly))
        return failed(QStringLiteral("Could not mark the unpacked package complete: "), marker);
    // Linked where the file system allows, so that the package stays in its
    // folder until the swap.
    const QByteArray packageName = QFile::encodeName(packageFile);
    const QByteArray stagedName = QFile::encodeName(staged);
    if (::link(packageName.constData(), stagedName.constData()) != 0
        && std::rename(packageName.constData(), stagedName.constData()) != 0)
        return failed(QStringLiteral("Could not place the package beside its unpacked files: "), staged);
    // Between the two renames the folder is missing: a crash there costs a
    // new download, never a start from half a tree.
    const QByteArray folderName = QFile::encodeName(folder);
    const QByteArray replacedName = QFile::encodeName(replaced);
    if (std::rename(folderName.constData(), replacedName.constData()) != 0)
        return failed(QStringLiteral("Could not move the package folder aside: "), folder);
    if (std::rename(QFile::encodeName(staging).constData(), folderName.constData()) != 0) {
        const int error = errno;
        std::rename(replacedName.constData(), folderName.constData());
        errno = error;
        return failed(QStringLiteral("Could not move the unpacked package into place: "), folder);
    }
    QDir(replaced).removeRecursively();
    return true;
}

bool isUnpacked(const QString& packageFile)
{
    return QFileInfo::exists(QFileInfo(packageFile).absolutePath() + QLatin1Char('/') + unpackedMarker);
}

bool HelperApp::verifySignature(const QFile& file, const QString& signature)
{
    QFile package(file.fileName());
    if (!package.open(QIODevice::ReadOnly))
        return false;
    return Security::verifyDeviceSignature(package, signature.toLatin1(), QStringLiteral(":/signature/public.key"));
}

void HelperApp::cleanupOldApps()
{
    const QString envBase = environmentBase(false);
    const QString base = envBase.isNull() ? QDir::tempPath() : envBase;

    // Read once, and only when some folder is to go.
    std::optional<QStringList> runningFrom;
    const QFileInfoList apps = QDir(base).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& app : apps) {
        if (!app.fileName().startsWith(appFolderPrefix) || !isOwnFolder(app))
            continue;
        const QFileInfoList folders =
            QDir(app.filePath()).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Time);
        QFileInfoList packages;
        // No unpack runs before the API starts: whatever one left is over.
        QFileInfoList leftovers;
        for (const QFileInfo& folder : folders) {
            const QString name = folder.fileName();
            if (!isOwnFolder(folder))
                continue;
            if (!name.startsWith(QLatin1Char('.')))
                packages << folder;
            else if (name.startsWith(stagingPrefix) || name.startsWith(replacedPrefix))
                leftovers << folder;
        }
        const QFileInfoList old = packages.mid(2) + leftovers;
        for (const QFileInfo& folder : old) {
            const QString path = folder.absoluteFilePath();
            if (!runningFrom)
                runningFrom = Platform::ownProcessPaths();
            // A program started from it before a restart still needs it.
            if (Platform::anyInside(*runningFrom, folder.canonicalFilePath())) {
                Logging(LogDebug) << "Kept old app folder, a program runs from it:" << path;
                continue;
            }
            Logging(LogDebug) << "Going to cleanup " << path << folder.lastModified().toString(Qt::TextDate);
            if (QDir(path).removeRecursively())
                Logging(LogDebug) << "Cleaned up old app folder:" << path;
            else
                Logging(LogError) << "Failed to cleanup old app folder:" << path;
        }
    }
}

} // namespace VelHelper
