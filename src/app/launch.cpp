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

namespace VelHelper {

namespace {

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

// Only what the signature covers may be started: the package file or an entry
// of its archive. Other files in its folder, such as a task's output file,
// hold what a web page chose.
bool belongsToPackage(const QString& packageFile, const QString& executableName)
{
    return executableName.isEmpty() || executableName == QFileInfo(packageFile).fileName()
        || zipHasEntry(packageFile, executableName);
}

} // namespace

void HelperApp::answerLaunch(int requestId, int resultCode, const QString& resultText, bool withRequestPrefix)
{
    if (withRequestPrefix)
        Logging(LogDebug) << "(" << requestId << ") Going to emit launchResponse with resultText:" << resultText;
    else
        Logging(LogDebug) << "Going to emit launchResponse with resultText:" << resultText;
    emit launchResponse(requestId, resultCode, resultText);
}

void HelperApp::launchRequest(int requestId, const QString& manifestUrl, const QString& app, const QString& args,
                              const QString& taskId, int heartbeat)
{
    const QUrl url(manifestUrl, QUrl::TolerantMode);
    Logging(LogDebug) << "(" << requestId << ") launchRequest on threadId(" << logThreadId()
                      << ") with manifestUrl v1: " << shownUrl(url);
    if (manifestUrl.isEmpty()) {
        Logging(LogError) << "Invalid manifest URL";
        answerLaunch(requestId, 1000, QStringLiteral("Invalid manifest URL"));
        return;
    }
    Logging(LogDebug) << "(" << requestId << ") Going to download manifest package: " << shownUrl(url);
    auto* watcher = new VelHelperManifestWatcher(this, requestId, manifestUrl, app, args, taskId, heartbeat);
    connect(&launchDownloader, &Downloader::downloadComplete, watcher, &DownloadClient::downloadComplete);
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

    const PackageLookup lookup = lookupPackage(requestId, app, target->md5, target->fileName, target->signature);
    switch (lookup.outcome) {
    case PackageLookup::Hit: {
        // Its folder holds what was unpacked when it was first accepted,
        // unless the program has gone since.
        const bool unpackAgain = isZip(target->archiveType)
            && !QFileInfo::exists(executablePath(lookup.packagePath, target->executableName));
        launchRequestProceedWithApp(lookup.packagePath, target->executableName, target->signature, args, requestId,
                                    taskId, heartbeat, unpackAgain ? target->archiveType : QString());
        return;
    }
    case PackageLookup::Miss: {
        Logging(LogDebug) << "(" << requestId << ") Going to download package: " << target->fileName;
        auto* watcher = new VelHelperDownloadWatcher(this, requestId, target->executableName, target->signature, args,
                                                     taskId, heartbeat, target->archiveType);
        connect(&launchDownloader, &Downloader::downloadComplete, watcher, &DownloadClient::downloadComplete);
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

void HelperApp::launchRequestProceedWithApp(QString packageFile, const QString& executableName,
                                            const QString& signature, const QString& args, int requestId,
                                            const QString& taskId, int heartbeat, const QString& archiveType)
{
    const QString rejected = QStringLiteral("Could not validate app signature");
    Logging(LogDebug) << "(" << requestId << ") Verifying sig of" << packageFile;
    if (!verifySignature(QFile(packageFile), signature)) {
        Logging(LogError) << "Could not validate app signature: " << packageFile;
        // The next launch must fetch it anew, not get a copy of this file.
        launchDownloader.forgetPackage(packageFile);
        answerLaunch(requestId, 7000, rejected);
        return;
    }
    Logging(LogDebug) << "(" << requestId << ") Signature OK";
    if (!belongsToPackage(packageFile, executableName)) {
        Logging(LogError) << "(" << requestId << ") Executable is not part of the package: " << executableName;
        answerLaunch(requestId, 7000, rejected);
        return;
    }

    if (isZip(archiveType)) {
        const QString folder = QFileInfo(packageFile).absolutePath();
        Logging(LogDebug) << "Going to unzip package: " << packageFile << " at path: " << folder;
        zLibUnzip(packageFile, folder);
        Logging(LogDebug) << "Package unzipped:" << packageFile;
    }
    QString executable = executablePath(packageFile, executableName);
    QFile::setPermissions(executable, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    executable = QDir::toNativeSeparators(executable);

    Logging(LogTrace) << "(" << requestId << ") HelperApp::launchRequest() threadId :" << logThreadId();
    VelProcess* task = runners.addTask(taskId, requestId);
    if (!task) {
        Logging(LogError) << "(" << requestId << ") Failed to start process, no more free runner";
        answerLaunch(requestId, 8000, QStringLiteral("Failed to start process, no more free runner"));
        return;
    }
    // A launcher thread that could not start leaves the task over at once; the
    // page sees that in its status, as for a program that could not start.
    task->launch(executable, QFileInfo(executable).absolutePath() + QLatin1Char('/'), args, heartbeat);
    Logging(LogDebug) << "(" << requestId << ") HelperApp::launchRequest() After launching...";
    answerLaunch(requestId, 0, taskId);
}

} // namespace VelHelper
