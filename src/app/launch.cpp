#include "helper.h"

#include "launchtarget.h"
#include "launchwatchers.h"
#include "logging.h"
#include "networkaccess.h"
#include "packagecache.h"
#include "unzip.h"
#include "velprocess.h"
#include "xmlparser.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>

namespace VelHelper {

namespace {

QString noRunner()
{
    return QStringLiteral("Failed to start process, no more free runner");
}

bool isZip(const QString& archiveType)
{
    return archiveType.compare(QLatin1String("zip"), Qt::CaseInsensitive) == 0;
}

// The package file itself when the manifest names no executable.
QString executablePath(const QString& packageFile, const QString& executableName)
{
    if (executableName.isEmpty())
        return packageFile;
    return QFileInfo(packageFile).absolutePath() + QLatin1Char('/') + executableName;
}

// Only what the signature covers may be started: the package file or a file
// extracted from its archive, however the name is spelled. Other files in its
// folder, such as a task's output file, hold what a web page chose, and
// nothing outside the folder is the package's. Gives the program's path inside
// the package folder without links, so the check holds for what is changed and
// started; empty, with the reason in `why`, when the name names nothing of the
// package.
QString packageExecutable(const QString& packageFile, const QString& executableName, QString* why)
{
    const QFileInfo package(packageFile);
    const QString folder = package.absolutePath();
    const QString realFolder = QFileInfo(folder).canonicalFilePath();
    const QString real
        = QFileInfo(folder + QLatin1Char('/') + (executableName.isEmpty() ? package.fileName() : executableName))
              .canonicalFilePath();
    if (real.isEmpty() || realFolder.isEmpty())
        *why = QStringLiteral("it does not exist");
    else if (!real.startsWith(realFolder + QLatin1Char('/')))
        *why = QStringLiteral("it leads outside the package folder");
    else if (!QFileInfo(real).isFile())
        *why = QStringLiteral("it is not a regular file");
    else if (real != package.canonicalFilePath()
             && !zipHasFileAt(packageFile, folder, QDir(realFolder).relativeFilePath(real)))
        *why = QStringLiteral("it is not a file of the package");
    else
        return folder + QLatin1Char('/') + QDir(realFolder).relativeFilePath(real);
    return QString();
}

// Whether the zip package's folder lacks what the launch needs of it. A
// complete tree is unpacked again only for a program of the archive that has
// gone from it: a name the archive does not hold leaves the tree, and the
// programs running from it, alone.
bool needsUnpacking(const QString& packageFile, const QString& executableName)
{
    if (!isUnpacked(packageFile))
        return true;
    if (QFileInfo::exists(executablePath(packageFile, executableName)))
        return false;
    return zipHasFileAt(packageFile, QFileInfo(packageFile).absolutePath(), executableName);
}

} // namespace

bool HelperApp::hasFreeSlot(const QString& taskId, bool holding) const
{
    QStringList launches = slotHolderTasks();
    if (!holding)
        launches << taskId;
    return runners.hasRoom(launches);
}

QStringList HelperApp::slotHolderTasks(int leftOut) const
{
    QMap<int, QString> holders = slotHolders;
    holders.remove(leftOut);
    return holders.values();
}

// A launch whose page has gone still starts its program, as the page may
// have left on purpose once it asked; but crawling downloads of launches
// nobody waits for must not keep every slot from the pages that do.
bool HelperApp::claimSlot(int requestId, const QString& taskId, bool holding)
{
    while (!hasFreeSlot(taskId, holding)) {
        const auto gone = std::find_if(abandonedHolders.cbegin(), abandonedHolders.cend(),
                                       [requestId](int holder) { return holder != requestId; });
        if (gone == abandonedHolders.cend())
            return false;
        const int holder = *gone;
        Logging(LogInfo) << "(" << holder << ") Ending the launch, whose page has gone, for a runner slot";
        abandonedHolders.removeOne(holder);
        // Its failure answers it, to no one, which gives the slot back.
        if (DownloadClient* wait = downloadWaits.value(holder))
            launchDownloader.withdraw(wait, QStringLiteral("Its runner slot went to a launch whose page waits"));
    }
    return true;
}

void HelperApp::launchAbandoned(int requestId)
{
    if (slotHolders.contains(requestId))
        abandonedHolders << requestId;
}

void HelperApp::answerLaunch(int requestId, int resultCode, const QString& resultText, bool withRequestPrefix)
{
    slotHolders.remove(requestId);
    abandonedHolders.removeOne(requestId);
    downloadWaits.remove(requestId);
    emitLaunchResponse(requestId, resultCode, resultText, withRequestPrefix);
}

// Request identifiers come round again: one that holds no slot must not give
// back the slot of an earlier launch that had the same.
void HelperApp::emitLaunchResponse(int requestId, int resultCode, const QString& resultText, bool withRequestPrefix)
{
    if (withRequestPrefix)
        Logging(LogDebug) << "(" << requestId << ") Going to emit launchResponse with resultText:" << resultText;
    else
        Logging(LogDebug) << "Going to emit launchResponse with resultText:" << resultText;
    emit launchResponse(requestId, resultCode, resultText);
}

void HelperApp::waitForDownload(DownloadClient* watcher, int requestId)
{
    connect(&launchDownloader, &Downloader::downloadComplete, watcher, &DownloadClient::downloadComplete);
    downloadWaits.insert(requestId, watcher);
}

void HelperApp::launchRequest(int requestId, const QString& manifestUrl, const QString& app, const QString& args,
                              const QString& taskId, int heartbeat)
{
    const QUrl url(manifestUrl, QUrl::TolerantMode);
    Logging(LogDebug) << "(" << requestId << ") launchRequest on threadId(" << logThreadId()
                      << ") with manifestUrl v1: " << shownUrl(url);
    if (manifestUrl.isEmpty()) {
        Logging(LogError) << "Invalid manifest URL";
        emitLaunchResponse(requestId, 1000, QStringLiteral("Invalid manifest URL"), false);
        return;
    }
    if (!VelProcess::isUsableTaskId(taskId)) {
        Logging(LogError) << "(" << requestId << ") Invalid task id: " << taskId;
        emitLaunchResponse(requestId, 1000, QStringLiteral("Invalid task id"), false);
        return;
    }
    if (!claimSlot(requestId, taskId, false)) {
        Logging(LogError) << "(" << requestId << ") Failed to start process, no more free runner";
        emitLaunchResponse(requestId, 8000, noRunner(), false);
        return;
    }
    slotHolders.insert(requestId, taskId);
    Logging(LogDebug) << "(" << requestId << ") Going to download manifest package: " << shownUrl(url);
    auto* watcher = new VelHelperManifestWatcher(this, requestId, manifestUrl, app, args, taskId, heartbeat);
    waitForDownload(watcher, requestId);
    launchDownloader.doDownload(url, true, taskId, QStringLiteral("xml::manifest"), QString(), QString(), watcher);
}

void HelperApp::launchRequestProceedWithManifest(int requestId, const QString& manifestUrl, const QByteArray& data,
                                                 const QString& app, const QString& args, const QString& taskId,
                                                 int heartbeat)
{
    Logging(LogDebug) << "(" << requestId << ") Continuing in launchRequestStep2";
    Manifest manifest;
    if (!XmlParser(nullptr, &manifest).parse(XmlParser::textFromDownload(data))) {
        Logging(LogError) << "Could not parse manifest file";
        answerLaunch(requestId, 5000, QStringLiteral("Could not parse manifest file"));
        return;
    }
    Logging(LogDebug) << "(" << requestId << ") HelperApp parsed manifest v1";

    const std::optional<LaunchTarget> target
        = chooseLaunchTarget(manifest, app, QUrl(manifestUrl, QUrl::TolerantMode));
    if (!target) {
        Logging(LogError) << "Unknown application";
        answerLaunch(requestId, 6000, QStringLiteral("Unknown application"));
        return;
    }
    const QString prepareFailed = QStringLiteral("Could not prepare app file");
    // Packages come from the web only; any other address would copy a file of
    // this machine into the cache.
    if (!NetworkAccessManager::isWebUrl(target->url)) {
        Logging(LogError) << "(" << requestId << ") Package address is not http or https: " << shownUrl(target->url);
        answerLaunch(requestId, 2002, prepareFailed);
        return;
    }

    if (!claimSlot(requestId, taskId, true)) {
        Logging(LogError) << "(" << requestId << ") Failed to start process, no more free runner";
        answerLaunch(requestId, 8000, noRunner());
        return;
    }
    // Launches of a package whose download runs share its folder.
    const PackageLookup lookup
        = packageCache.lookup(requestId, app, target->md5, target->fileName, target->signature,
                              launchDownloader.pendingPackage(target->url, target->md5),
                              launchDownloader.pendingPackages());
    // A damaged package is fetched anew, never copied on.
    for (const QString& rejectedPackage : lookup.rejected)
        launchDownloader.forgetPackage(rejectedPackage);
    switch (lookup.outcome) {
    case PackageLookup::Hit:
        // Unpacked again only when its folder does not hold it whole.
        launchRequestProceedWithApp(lookup.packagePath, target->executableName, target->signature, args, requestId,
                                    taskId, heartbeat, target->archiveType);
        return;
    case PackageLookup::Miss: {
        Logging(LogDebug) << "(" << requestId << ") Going to download package: " << target->fileName;
        auto* watcher = new VelHelperDownloadWatcher(
            this, requestId, target->executableName, target->signature, args, taskId, heartbeat, target->archiveType,
            lookup.fresh ? PackageOrigin::DownloadToNewFolder : PackageOrigin::Download);
        waitForDownload(watcher, requestId);
        launchDownloader.doDownload(target->url, false, taskId, target->archiveType, target->md5, lookup.packagePath,
                                    watcher);
        return;
    }
    case PackageLookup::NotCreated:
        Logging(LogError) << "(" << requestId << ") Could not prepare app file";
        answerLaunch(requestId, 2002, prepareFailed);
        return;
    }
}

void HelperApp::dropPackage(int requestId, const QString& packageFile)
{
    if (launchDownloader.isBeingDelivered(packageFile)) {
        Logging(LogDebug) << "(" << requestId << ") Package left to the launches still to check it: " << packageFile;
        return;
    }
    // The next launch must fetch it anew, not get a copy of this file.
    launchDownloader.forgetPackage(packageFile);
    packageCache.discard(packageFile);
}

void HelperApp::launchRequestProceedWithApp(QString packageFile, const QString& executableName,
                                            const QString& signature, const QString& args, int requestId,
                                            const QString& taskId, int heartbeat, const QString& archiveType,
                                            PackageOrigin origin)
{
    // Only what the launch fetched is its to give up: a cached package may
    // be another manifest's.
    const bool ownPackage = origin != PackageOrigin::Cache;
    const bool freshFolder = origin == PackageOrigin::DownloadToNewFolder;
    const QString rejected = QStringLiteral("Could not validate app signature");
    Logging(LogDebug) << "(" << requestId << ") Verifying sig of" << packageFile;
    if (!verifySignature(QFile(packageFile), signature)) {
        Logging(LogError) << "Could not validate app signature: " << packageFile;
        if (ownPackage)
            dropPackage(requestId, packageFile);
        answerLaunch(requestId, 7000, rejected);
        return;
    }
    Logging(LogDebug) << "(" << requestId << ") Signature OK";

    // A launch that waited for another's download finds the package unpacked.
    const bool unpacking = isZip(archiveType) && needsUnpacking(packageFile, executableName);
    // A new package in the cache: the application's old folders go once the
    // launch has its answer, for looking at the processes may take a while.
    QString trimmedFor = unpacking || freshFolder ? packageFile : QString();
    const auto trim = qScopeGuard([this, &trimmedFor] {
        if (!trimmedFor.isEmpty())
            packageCache.trim(trimmedFor);
    });
    if (unpacking) {
        const QString folder = QFileInfo(packageFile).absolutePath();
        Logging(LogDebug) << "Going to unzip package: " << packageFile << " at path: " << folder;
        // Which entry failed and why is in the log.
        const QString unpacked = packageCache.unpack(packageFile, freshFolder);
        if (unpacked.isEmpty()) {
            Logging(LogError) << "(" << requestId << ") Could not unpack app file: " << packageFile;
            // No new package then, and the room it took is needed.
            if (ownPackage) {
                trimmedFor.clear();
                dropPackage(requestId, packageFile);
            }
            answerLaunch(requestId, 2002, QStringLiteral("Could not unpack app file"));
            return;
        }
        packageFile = unpacked;
        trimmedFor = unpacked;
        Logging(LogDebug) << "Package unzipped:" << packageFile;
    }
    QString why;
    QString executable = packageExecutable(packageFile, executableName, &why);
    if (executable.isEmpty()) {
        Logging(LogError) << "(" << requestId << ") Executable is not part of the package: " << executableName
                          << why;
        answerLaunch(requestId, 7000, rejected);
        return;
    }
    QFile::setPermissions(executable, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    executable = QDir::toNativeSeparators(executable);

    Logging(LogTrace) << "(" << requestId << ") HelperApp::launchRequest() threadId :" << logThreadId();
    VelProcess* task = runners.addTask(taskId, requestId, slotHolderTasks(requestId));
    if (!task) {
        Logging(LogError) << "(" << requestId << ") Failed to start process, no more free runner";
        answerLaunch(requestId, 8000, noRunner());
        return;
    }
    // 0 promises a launcher thread that runs the program; without one the
    // task would only show as ended, and its slot is free again.
    if (!task->launch(executable, QFileInfo(executable).absolutePath() + QLatin1Char('/'), args, heartbeat)) {
        runners.removeTask(task);
        Logging(LogError) << "(" << requestId << ") Failed to start process, no launcher thread";
        answerLaunch(requestId, 8000, noRunner());
        return;
    }
    if (!heartbeatTimer.isActive())
        heartbeatTimer.start();
    Logging(LogDebug) << "(" << requestId << ") HelperApp::launchRequest() After launching...";
    answerLaunch(requestId, 0, taskId);
}

} // namespace VelHelper
