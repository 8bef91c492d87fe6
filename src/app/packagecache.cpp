#include "packagecache.h"

#include "foldertree.h"
#include "freespace.h"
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

// The number n of a package folder named "checksum_" md5 "_" n; -1 for any
// other name.
qint64 folderNumber(const QString& name)
{
    const QStringList parts = name.split(QLatin1Char('_'));
    bool isNumber = false;
    const qint64 number = parts.size() == 3 ? parts[2].toLongLong(&isNumber, 10) : 0;
    return isNumber ? number : -1;
}

// Whether `name` is "checksum_" md5, with `prefix` that text, or that
// followed by "_" and a decimal number: the folders of one md5 and of no
// other whose text begins the same.
bool isFolderOf(const QString& name, const QString& prefix)
{
    if (name == prefix)
        return true;
    if (!name.startsWith(prefix + QLatin1Char('_')))
        return false;
    const QStringRef number = name.midRef(prefix.size() + 1);
    const auto isDigit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    return !number.isEmpty() && std::all_of(number.begin(), number.end(), isDigit);
}

// A name for a new package folder of `folderName`'s md5 in `appFolder`,
// numbered above every numbered folder there.
QString nextNumberedFolder(const QString& appFolder, const QString& folderName)
{
    qint64 highest = 0;
    const QStringList names = QDir(appFolder).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : names)
        highest = qMax(highest, folderNumber(name));
    const QString prefix = folderNumber(folderName) < 0 ? folderName : folderName.left(folderName.lastIndexOf('_'));
    return prefix + QLatin1Char('_') + QString::number(highest + 1);
}

const QDir::Filters everyEntry = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

bool isEmptyFolder(const QString& path)
{
    return QDir(path).isEmpty(everyEntry);
}

// Keeps the two newest package folders of the application folder `app` and
// those `inUse` names; removes the others, and what an unpack cut off left:
// none runs while this does.
void trimApplication(const QString& app, const std::function<bool(const QFileInfo&)>& inUse)
{
    const QFileInfoList folders =
        QDir(app).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Time);
    QFileInfoList packages;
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
        if (inUse(folder)) {
            Logging(LogDebug) << "Kept old app folder, it is in use:" << path;
            continue;
        }
        Logging(LogDebug) << "Going to cleanup " << path << folder.lastModified().toString(Qt::TextDate);
        if (Platform::removeFolderTree(path))
            Logging(LogDebug) << "Cleaned up old app folder:" << path;
        else
            Logging(LogError) << "Failed to cleanup old app folder:" << path;
    }
}

} // namespace

PackageCache::PackageCache(std::function<QStringList()> agentPaths)
    : agentPaths(std::move(agentPaths))
{
}

PackageLookup PackageCache::lookup(int requestId, const QString& app, const QString& md5, const QString& fileName,
                                  const QString& signature, const QString& pendingPath,
                                  const QStringList& downloading)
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
    // What a download cut off by an ended agent left: taken before a new folder.
    QString emptyFolder;
    for (const QFileInfo& entry : qAsConst(entries)) {
        const QString name = entry.fileName();
        highestSuffix = qMax(highestSuffix, folderNumber(name));
        if (!isFolderOf(name, prefix))
            continue;
        if (isOwnFolder(entry)) {
            const QString candidate = appFolder + name + QLatin1Char('/') + fileName;
            if (candidate == pendingPath) {
                Logging(LogDebug) << "(" << requestId << ") Package being downloaded, waiting for it: " << candidate;
                return PackageLookup{PackageLookup::Miss, candidate, rejected};
            }
            if (isEmptyFolder(entry.filePath()) && !downloading.contains(candidate)) {
                if (emptyFolder.isEmpty())
                    emptyFolder = name;
                continue;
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

    const bool fresh = emptyFolder.isEmpty();
    if (!fresh) {
        Logging(LogDebug) << "(" << requestId << ") Empty package folder taken: " << appFolder + emptyFolder;
        chosen = emptyFolder;
    } else if (!QDir(appFolder).mkdir(chosen)) {
        // Holding nothing, as when the lookup made it, it goes again.
        QDir(base).rmdir(appFolderName);
        return PackageLookup{PackageLookup::NotCreated, QString(), rejected};
    }
    const QString packagePath = appFolder + chosen + QLatin1Char('/') + fileName;
    return PackageLookup{PackageLookup::Miss, packagePath, rejected, fresh};
}

QString PackageCache::unpack(const QString& packageFile, bool fresh)
{
    const QFileInfo package(packageFile);
    const QString folder = package.absolutePath();
    const QString folderName = QFileInfo(folder).fileName();
    const QString appFolder = QFileInfo(folder).path() + QLatin1Char('/');
    const QString staging = appFolder + stagingPrefix + folderName;
    const QString replaced = appFolder + replacedPrefix + folderName;
    // What an unpack cut off by a crash left.
    Platform::removeFolderTree(staging);
    Platform::removeFolderTree(replaced);
    QString why;
    if (!Platform::leavesFreeSpace(appFolder, qint64(zipUnpackedSize(packageFile)), &why)) {
        Logging(LogError) << "Could not unpack " << packageFile << ": " << why;
        return QString();
    }
    // Made by the lookup for its download and holding nothing else: no
    // process can have come to use it.
    const bool untouched = fresh && QDir(folder).entryList(everyEntry) == QStringList{package.fileName()};
    const auto failed = [&staging](const QString& what, const QString& path) {
        if (!what.isEmpty())
            Logging(LogError) << what << path << QString::fromLocal8Bit(std::strerror(errno));
        Platform::removeFolderTree(staging);
        return QString();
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
    const QByteArray folderPath = QFile::encodeName(folder);
    const QByteArray stagingPath = QFile::encodeName(staging);
    if (!untouched && inUse(folder)) {
        // Its programs keep their files; the package leaves, so that the next
        // lookup passes the folder over and finds the new one.
        const QString numbered = appFolder + nextNumberedFolder(appFolder, folderName);
        if (std::rename(stagingPath.constData(), QFile::encodeName(numbered).constData()) != 0)
            return failed(QStringLiteral("Could not move the unpacked package into place: "), numbered);
        Logging(LogInfo) << "Package folder in use, unpacked beside it: " << numbered;
        if (QFile::exists(packageFile) && !QFile::remove(packageFile))
            Logging(LogError) << "Could not remove the package from its folder in use: " << packageFile;
        return numbered + QLatin1Char('/') + package.fileName();
    }
    // Between the two renames the folder is missing: a crash there costs a
    // new download, never a start from half a tree.
    const QByteArray replacedPath = QFile::encodeName(replaced);
    if (std::rename(folderPath.constData(), replacedPath.constData()) != 0)
        return failed(QStringLiteral("Could not move the package folder aside: "), folder);
    if (std::rename(stagingPath.constData(), folderPath.constData()) != 0) {
        const int error = errno;
        std::rename(replacedPath.constData(), folderPath.constData());
        errno = error;
        return failed(QStringLiteral("Could not move the unpacked package into place: "), folder);
    }
    Platform::removeFolderTree(replaced);
    return packageFile;
}

void PackageCache::discard(const QString& packageFile)
{
    const QString folder = QFileInfo(packageFile).absolutePath();
    if (!QFileInfo::exists(packageFile)) {
        QDir().rmdir(folder);
    } else if (inUse(folder)) {
        Logging(LogDebug) << "Kept the folder of a rejected package, it is in use: " << folder;
        return;
    } else if (!Platform::removeFolderTree(folder)) {
        Logging(LogError) << "Failed to remove the folder of a rejected package: " << folder;
        return;
    }
    QDir().rmdir(QFileInfo(folder).path());
}

void PackageCache::trim(const QString& packageFile)
{
    const QString kept = QFileInfo(packageFile).absolutePath();
    trimApplication(QFileInfo(kept).path(), [this, &kept](const QFileInfo& folder) {
        return folder.absoluteFilePath() == kept || inUse(folder.absoluteFilePath());
    });
}

bool PackageCache::inUse(const QString& folder) const
{
    // The agent's own tasks and downloads are named by the paths it gave
    // them, and a task may not have started its program yet.
    if (agentPaths && Platform::anyInside(agentPaths(), folder))
        return true;
    const QString real = QFileInfo(folder).canonicalFilePath();
    return !real.isEmpty() && Platform::processUsesFolder(real);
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
    const auto usedByAProgram = [&runningFrom](const QFileInfo& folder) {
        if (!runningFrom)
            runningFrom = Platform::ownProcessPaths();
        // A program started from it before a restart still needs it.
        return Platform::anyInside(*runningFrom, folder.canonicalFilePath());
    };
    const QFileInfoList apps = QDir(base).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& app : apps) {
        if (app.fileName().startsWith(appFolderPrefix) && isOwnFolder(app))
            trimApplication(app.filePath(), usedByAProgram);
    }
}

} // namespace VelHelper
