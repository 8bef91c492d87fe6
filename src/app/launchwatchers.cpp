/*
 * Carries one launch across the wait for a download: each watcher is connected to every completion
 * the launch Downloader reports and picks out its own. The manifest watcher hands the downloaded
 * manifest to HelperApp::launchRequestProceedWithManifest, and the package watcher hands the saved
 * file to HelperApp::launchRequestProceedWithApp. A failed download is answered through
 * HelperApp::answerLaunch, which gives the launch's runner slot back. Either way, the watcher
 * stops listening and deletes itself once its completion has come.
 */
#include "launchwatchers.h"

#include "helper.h"
#include "logging.h"

namespace VelHelper {

LaunchWatcher::LaunchWatcher(HelperApp* helperApp, int requestId, const QString& args, const QString& taskId,
                             int heartbeat)
    : requestId(requestId)
    , heartbeat(heartbeat)
    , helperApp(helperApp)
    , args(args)
    , taskId(taskId)
{
}

// Because waitForDownload connects each watcher to every downloadComplete, each watcher hears all
// completions under way. isOwnCompletion filters them by uniqueId and the launch's taskId, and a
// completion that is not its own returns false and changes nothing. On a match, the watcher cuts
// every connection from the sender to itself, so a later completion cannot run its step a second
// time.
bool LaunchWatcher::takeCompletion(const QString& uniqueId, const QString& who)
{
    if (!isOwnCompletion(uniqueId, taskId)) {
        Logging(LogDebug) << "(" << requestId << ") " + who
                + "::downloadComplete() ignoring call, not for us because of mismatch of taskId";
        return false;
    }
    disconnect(sender(), nullptr, this, nullptr);
    // Later: the Downloader may still be inside its emission.
    deleteLater();
    return true;
}

// The answer text is chosen by precedence: a followed redirect wins, then an errorString
// containing "timed out", then otherText. For example, with m_redirected false and errorString
// "Operation timed out", the answer is timedOutText. The answer also frees the launch's runner
// slot and download wait.
void LaunchWatcher::answerFailure(int resultCode, const QString& errorString, const QString& redirectedText,
                                  const QString& timedOutText, const QString& otherText)
{
    QString text = otherText;
    if (m_redirected)
        text = redirectedText;
    else if (errorString.contains(QLatin1String("timed out")))
        text = timedOutText;
    Logging(LogError) << "(" << requestId << ") Failed to save downloaded package to disk";
    helperApp->answerLaunch(requestId, resultCode, text, true);
}

VelHelperManifestWatcher::VelHelperManifestWatcher(HelperApp* helperApp, int requestId, const QString& manifestUrl,
                                                   const QString& app, const QString& args, const QString& taskId,
                                                   int heartbeat)
    : LaunchWatcher(helperApp, requestId, args, taskId, heartbeat)
    , app(app)
    , manifestUrl(manifestUrl)
{
}

// m_data holds the body of the completed download; a parse failure in the next step is answered
// there, not here.
void VelHelperManifestWatcher::downloadComplete(bool success, QString errorString, QString uniqueId)
{
    if (!takeCompletion(uniqueId, QStringLiteral("VelHelperManifestWatcher")))
        return;
    if (!success) {
        Logging(LogError) << "(" << requestId
                          << ") VelHelperManifestWatcher::downloadComplete() failed for manifest url:"
                          << shownUrl(QUrl(manifestUrl, QUrl::TolerantMode)) << " with errorString(" << errorString
                          << ")";
        answerFailure(2001, errorString,
                      QStringLiteral("Manifest URL answered with a redirect, which is not followed"),
                      QStringLiteral("Download timed out for manifest file"),
                      QStringLiteral("Could not prepare manifest file"));
        return;
    }
    Logging(LogInfo) << "(" << requestId
                     << ") HelperApp::VelHelperManifestWatcher() proceeding with downloaded manifest";
    helperApp->launchRequestProceedWithManifest(requestId, manifestUrl, m_data, app, args, taskId, heartbeat);
}

VelHelperDownloadWatcher::VelHelperDownloadWatcher(HelperApp* helperApp, int requestId,
                                                   const QString& executableName, const QString& signature,
                                                   const QString& args, const QString& taskId, int heartbeat,
                                                   const QString& archiveType, PackageOrigin origin)
    : LaunchWatcher(helperApp, requestId, args, taskId, heartbeat)
    , signature(signature)
    , executableName(executableName)
    , archiveType(archiveType)
    , origin(origin)
{
}

void VelHelperDownloadWatcher::downloadComplete(bool success, QString errorString, QString uniqueId)
{
    // The tag differs from the class name only in the debug text, which shows who ignored a
    // completion.
    if (!takeCompletion(uniqueId, QStringLiteral("HelperApp")))
        return;
    if (!success) {
        Logging(LogError) << "(" << requestId << ") HelperApp::downloadComplete() failed for file:" << m_filePath
                          << " with errorString(" << errorString << ")";
        // A retry makes a new folder, so an empty one would only pile up.
        if (!m_filePath.isEmpty())
            helperApp->dropPackage(requestId, m_filePath);
        answerFailure(2002, errorString, QStringLiteral("App URL answered with a redirect, which is not followed"),
                      QStringLiteral("Download timed out for app file"),
                      QStringLiteral("Could not prepare app file"));
        return;
    }
    Logging(LogInfo) << "(" << requestId << ") HelperApp::downloadComplete() proceeding with filePath:" << m_filePath;
    // origin travels on, so the next step gives up the package only when this launch fetched it
    // and not when it came from the cache.
    helperApp->launchRequestProceedWithApp(m_filePath, executableName, signature, args, requestId, taskId, heartbeat,
                                           archiveType, origin);
}

} // namespace VelHelper
