#include "packagecache.h"

#include "helper.h"
#include "logging.h"
#include "platformpaths.h"
#include "security.h"
#include "settings.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <unistd.h>

namespace VelHelper {

namespace {

const QString appFolderPrefix = QStringLiteral("VelmarionHelper_");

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
                            const QString& signature)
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
            Logging(LogDebug) << "(" << requestId << ") Going to verify signature of cached package: " << candidate;
            if (HelperApp::verifySignature(QFile(candidate), signature)) {
                Logging(LogDebug) << "(" << requestId << ") Cached package found: " << candidate;
                return PackageLookup{PackageLookup::Hit, candidate};
            }
            Logging(LogDebug) << "(" << requestId << ") Verify signature finished, negative";
        }
        if (name == chosen) {
            Logging(LogWarn) << "(" << requestId << ") Cannot use previous app dir, going to make a new folder";
            chosen = prefix + QLatin1Char('_') + QString::number(++highestSuffix);
        }
    }

    if (!QDir(appFolder).mkdir(chosen))
        return PackageLookup();
    return PackageLookup{PackageLookup::Miss, appFolder + chosen + QLatin1Char('/') + fileName};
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

    const QFileInfoList apps = QDir(base).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& app : apps) {
        if (!app.fileName().startsWith(appFolderPrefix) || !isOwnFolder(app))
            continue;
        QFileInfoList packages = QDir(app.filePath()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Time);
        packages.erase(std::remove_if(packages.begin(), packages.end(),
                                      [](const QFileInfo& folder) { return !isOwnFolder(folder); }),
                       packages.end());
        for (int i = 2; i < packages.size(); ++i) {
            const QString path = packages[i].absoluteFilePath();
            Logging(LogDebug) << "Going to cleanup " << path << packages[i].lastModified().toString(Qt::TextDate);
            if (QDir(path).removeRecursively())
                Logging(LogDebug) << "Cleaned up old app folder:" << path;
            else
                Logging(LogError) << "Failed to cleanup old app folder:" << path;
        }
    }
}

} // namespace VelHelper
