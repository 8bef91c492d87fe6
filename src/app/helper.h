#pragma once

#include "downloader.h"
#include "taskregistry.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QTimer>
#include <QTranslator>

#include "longtimer.h"
#include "packagecache.h"
#include "workspacewatcher.h"

class UpdateDialog;

namespace VelHelper {

class UpdateService;
class ApiController;

// The agent's application object and hub: owns the long-lived objects and
// carries the signal and slot surface between the local API and the core.
class HelperApp : public QApplication
{
    Q_OBJECT

public:
    HelperApp(int& argc, char** argv);
    ~HelperApp() override;

    bool Init();
    void UnInit();

    bool isBundle() const { return bundle; }
    // Shared with the API, which notes there the keep-alives it receives.
    std::shared_ptr<KeepAliveBoard> keepAlives() const { return runners.keepAlives(); }
    // Set when no display shows the agent's windows: a prompt is then never offered.
    void setOffScreen(bool on) { offScreen = on; }
    bool installTranslations();

    static QString versionText();

    // Package cache (packagecache.cpp): the signature check of a package file,
    // and the start-up removal of all but the two newest package folders of
    // every application.
    static bool verifySignature(const QFile& file, const QString& signature);
    static void cleanupOldApps();

    void setupCheckForUpdates();

    // The launch pipeline (launch.cpp): the steps after the manifest and
    // after the package download, and the one answer of every launch, which
    // gives its runner slot back.
    void launchRequestProceedWithManifest(int requestId, const QString& manifestUrl, const QByteArray& data,
                                          const QString& app, const QString& args, const QString& taskId,
                                          int heartbeat);
    void launchRequestProceedWithApp(QString packageFile, const QString& executableName, const QString& signature,
                                     const QString& args, int requestId, const QString& taskId, int heartbeat,
                                     const QString& archiveType, PackageOrigin origin = PackageOrigin::Cache);
    void answerLaunch(int requestId, int resultCode, const QString& resultText, bool withRequestPrefix = false);
    // Gives up the package a launch downloaded or copied and ends without,
    // or the folder of its download that failed (PackageCache::discard).
    // Launches answered from one transfer with one file each judge it by
    // their own manifest: it stays while any of them is still to.
    void dropPackage(int requestId, const QString& packageFile);

public slots:
    void afterCheckForUpdates();
    void heartbeat();
    void launchRequest(int requestId, const QString& manifestUrl, const QString& app, const QString& args,
                       const QString& taskId, int heartbeat);
    void heartbeatRequest(int requestId, const QString& taskId);
    void taskStatusRequest(int requestId, const QString& taskId, bool heartbeatRequested);
    void settingsModified();
    // The page of the launch `requestId` has gone before its answer. The
    // launch goes on, but gives its runner slot to a launch that finds none.
    void launchAbandoned(int requestId);

signals:
    void launchResponse(int requestId, int resultCode, QString resultText);
    void heartbeatResponse(int requestId, int resultCode, QString resultText);
    void taskStatusResponse(int requestId, int resultCode, QString jsonTasksResult);

private slots:
    void updateDone();
    void sessionActivated();
    void sessionDeactivated();
    void apiStarted(const QString& failure);

private:
    void armServiceTimer(int seconds);
    // Whether a launch for `taskId` finds a runner slot beside those the
    // launches under way hold; `holding`: the asking launch holds one itself.
    bool hasFreeSlot(const QString& taskId, bool holding) const;
    // hasFreeSlot(), where need be after ending launches whose page has gone,
    // the first gone first; false when that frees none.
    bool claimSlot(int requestId, const QString& taskId, bool holding);
    // The task identifiers of the launches that hold a slot, but for the
    // launch of the request `leftOut` (request identifiers start at 1).
    QStringList slotHolderTasks(int leftOut = 0) const;
    void emitLaunchResponse(int requestId, int resultCode, const QString& resultText, bool withRequestPrefix);
    // Makes `watcher` the one that waits for the launch's next download.
    void waitForDownload(DownloadClient* watcher, int requestId);

    UpdateDialog* updateDialog = nullptr;
    QTranslator translator;
    TaskRegistry runners;
    // Supervises the tasks held, once a second; idle while there are none.
    QTimer heartbeatTimer{this};
    // The request and task identifiers of each launch under way that passed
    // the check for a runner slot: it holds one until it is answered, so a
    // launch refused for want of a slot downloads and unpacks nothing.
    QMap<int, QString> slotHolders;
    // Those of them whose page has gone, in the order they went.
    QList<int> abandonedHolders;
    // What each of them waits for: a launch holds its slot only while it
    // waits for a download, all its other steps run at once.
    QHash<int, QPointer<DownloadClient>> downloadWaits;
    bool bundle = false;
    UpdateService* updateService = nullptr;
    LongTimer serviceTimer;
    // From the service timer's firing until the attempt's updateDone(): a
    // check is in flight or its update is offered, downloaded or installed.
    bool updateAttempt = false;
    bool offScreen = false;
    ApiController* apiController = nullptr;
    // Whether the start-up's start of the API has reported back.
    bool startListened = false;
    Downloader launchDownloader;
    PackageCache packageCache{[this] { return runners.programs() + launchDownloader.pendingPackages(); }};
    WorkspaceWatcher workspaceWatcher;
};

} // namespace VelHelper
