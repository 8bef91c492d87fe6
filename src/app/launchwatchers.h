#pragma once

#include "downloader.h"
#include "packagecache.h"

namespace VelHelper {

class HelperApp;

// What both launch watchers share: the launch values they carry across a
// download, taking their own completion, and answering a failed download.
class LaunchWatcher : public DownloadClient
{
protected:
    LaunchWatcher(HelperApp* helperApp, int requestId, const QString& args, const QString& taskId, int heartbeat);

    // True when the completion is this launch's own. The watcher then hears
    // no further completions and deletes itself once control is back in the
    // event loop. `who` names the watcher in the log line of a foreign one.
    bool takeCompletion(const QString& uniqueId, const QString& who);
    // Answers `resultCode` with `redirectedText` when the server answered
    // with a redirect, with `timedOutText` when the download's error text says
    // it timed out, else with `otherText`.
    void answerFailure(int resultCode, const QString& errorString, const QString& redirectedText,
                       const QString& timedOutText, const QString& otherText);

    int requestId;
    int heartbeat;
    HelperApp* helperApp;
    QString args;
    QString taskId;
};

// Carries one launch across its manifest download, then hands the manifest to
// the application object.
class VelHelperManifestWatcher : public LaunchWatcher
{
public:
    VelHelperManifestWatcher(HelperApp* helperApp, int requestId, const QString& manifestUrl, const QString& app,
                             const QString& args, const QString& taskId, int heartbeat);

    void downloadComplete(bool success, QString errorString, QString uniqueId) override;

private:
    QString app;
    QString manifestUrl;
};

// Carries one launch across its package download, then hands the package to
// the application object.
class VelHelperDownloadWatcher : public LaunchWatcher
{
public:
    VelHelperDownloadWatcher(HelperApp* helperApp, int requestId, const QString& executableName,
                             const QString& signature, const QString& args, const QString& taskId, int heartbeat,
                             const QString& archiveType, PackageOrigin origin);

    void downloadComplete(bool success, QString errorString, QString uniqueId) override;

private:
    QString signature;
    QString executableName;
    QString archiveType;
    PackageOrigin origin;
};

} // namespace VelHelper
