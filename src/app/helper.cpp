#include "helper.h"

#include "api.h"
#include "buildconfig.h"
#include "commander.h"
#include "crashreports.h"
#include "logging.h"
#include "platformpaths.h"
#include "settings.h"
#include "updatedialog.h"
#include "updateservice.h"

#include <QDir>
#include <QIcon>
#include <QLocale>
#include <QSslConfiguration>

#include <cstdio>

// Resources live in the static core library, whose initialiser the linker
// would otherwise drop.
static void initResources()
{
    Q_INIT_RESOURCE(velhelper);
}

namespace VelHelper {

HelperApp::HelperApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
    initResources();
    heartbeatTimer.setInterval(1000);
    connect(&heartbeatTimer, &QTimer::timeout, this, &HelperApp::heartbeat);
    Logging(LogInfo) << "HelperApp version" << versionText() << "starting";
}

HelperApp::~HelperApp() = default;

QString HelperApp::versionText()
{
    return QStringLiteral(VEL_DISPLAY_VERSION "-") + QString::number(VEL_BUILD_NUMBER);
}

bool HelperApp::Init()
{
    QGuiApplication::setQuitOnLastWindowClosed(false);
    setAttribute(Qt::AA_UseHighDpiPixmaps);
    QSettings::setDefaultFormat(QSettings::NativeFormat);
    Settings settings;
    QString notPrivate;
    if (!settings.makeStorePrivate(&notPrivate))
        Logging(LogError) << "Settings not private:" << notPrivate;
    settings.uuid();

    updateService = new UpdateService(nullptr);

    setWindowIcon(QIcon(QStringLiteral(":/images/velmarion.png")));

    // Pin the CA list once, so every later TLS connection validates
    // against the same set. Read from the system store: where Qt loads roots
    // on demand, the default list is still empty here.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslConfiguration::systemCaCertificates());
    QSslConfiguration::setDefaultConfiguration(tls);

    bundle = false;
    const QString bundlePath = QDir::cleanPath(QDir(applicationDirPath() + QStringLiteral("/../..")).absolutePath());
    if (Platform::isBundle(bundlePath)) {
        bundle = true;
        QDir::setCurrent(bundlePath);
    }

    if (!settings.crashReportsDisabled())
        setupCrashReports();

    installTranslations();
    cleanupOldApps();
    Commander::removeUnpackedInstallers();

    updateDialog = new UpdateDialog(nullptr);
    updateDialog->init();
    updateDialog->hide();

    // Started whether or not this user's console session is active.
    apiController = new ApiController(this);
    connect(apiController, &ApiController::startResult, this, &HelperApp::apiStarted);
    apiController->start();

    connect(&workspaceWatcher, &WorkspaceWatcher::workspaceActivated, this, &HelperApp::sessionActivated);
    connect(&workspaceWatcher, &WorkspaceWatcher::workspaceDeactivated, this, &HelperApp::sessionDeactivated);

    setupCheckForUpdates();
    return true;
}

void HelperApp::UnInit()
{
    apiController->stop();
    delete apiController;
    apiController = nullptr;
    delete updateService;
    updateService = nullptr;
}

// An agent that is up is one that listens: one that cannot at start ends,
// and its supervisor starts it again later. A start after the session became
// active again only logs why it failed.
void HelperApp::apiStarted(const QString& failure)
{
    if (startListened)
        return;
    startListened = true;
    if (failure.isEmpty())
        return;
    Logging(LogError) << "Ending: the API cannot listen at start:" << failure;
    std::fprintf(stderr, "Velmarion Helper: ending, the API cannot listen: %s\n", qPrintable(failure));
    exit(1);
}

void HelperApp::sessionActivated()
{
    Logging(LogInfo) << "Activating API";
    apiController->start();
}

void HelperApp::sessionDeactivated()
{
    Logging(LogInfo) << "Deactivating API";
    apiController->stop();
}

void HelperApp::setupCheckForUpdates()
{
    connect(updateService, &UpdateService::done, this, &HelperApp::afterCheckForUpdates);
    connect(updateDialog, &UpdateDialog::updateDone, this, &HelperApp::updateDone);
    // An attempt runs from the timer's firing until updateDone().
    connect(&serviceTimer, &LongTimer::timeout, this, [this] { updateAttempt = true; });
    connect(&serviceTimer, &LongTimer::timeout, updateService, &UpdateService::checkForUpdates);

    const int seconds = Settings().updateInterval();
    Logging(LogInfo) << "Setting service timer:" << seconds;
    if (seconds >= 1)
        armServiceTimer(seconds);
}

void HelperApp::afterCheckForUpdates()
{
    const QList<AppcastUpdate> updates = Config::Instance()->updates();
    if (updates.isEmpty()) {
        updateDone();
        return;
    }
    // Nobody would see the prompt, which would hold the attempt open for
    // good: the offer counts as declined for now.
    if (offScreen && !updates.first().isSilentUpdate()) {
        Logging(LogInfo) << "Update not offered: running off screen";
        updateDone();
        return;
    }
    Logging(LogInfo) << "Update queued";
    updateDialog->init();
    updateDialog->serviceDone();
}

void HelperApp::settingsModified()
{
    // Arming now would start a second check beside the one under way and
    // offer its update twice; updateDone() arms with the saved interval.
    if (updateAttempt)
        return;
    const int seconds = Settings().updateInterval();
    if (serviceTimer.interval() == qint64(seconds) * 1000)
        return;
    Logging(LogInfo) << "Resetting service timer:" << seconds;
    if (seconds < 1)
        serviceTimer.stop();
    else
        armServiceTimer(seconds);
}

void HelperApp::updateDone()
{
    updateAttempt = false;
    const int seconds = Settings().updateInterval();
    Logging(LogInfo) << "Resetting service timer:" << seconds;
    if (seconds >= 1) {
        armServiceTimer(seconds);
        return;
    }
    // Checks were turned off during the attempt: forget the interval the
    // timer last ran with, so that saving it again counts as a change.
    serviceTimer.stop();
}

void HelperApp::armServiceTimer(int seconds)
{
    serviceTimer.start(qint64(seconds) * 1000);
}

bool HelperApp::installTranslations()
{
    if (!translator.load(QLocale::system(), QStringLiteral("helper"), QStringLiteral("_"),
                         QStringLiteral(":/translations"), QStringLiteral(".qm")))
        return false;
    return installTranslator(&translator);
}

void HelperApp::heartbeat()
{
    runners.tick();
    // The rules compare clock times, so ticks may pause while no task is held.
    if (runners.isEmpty())
        heartbeatTimer.stop();
}

void HelperApp::heartbeatRequest(int requestId, const QString& taskId)
{
    const TaskRegistry::Answer answer = runners.heartbeat(taskId);
    Logging(LogDebug) << "Going to emit heartbeatResponse with resultText:" << answer.resultText;
    emit heartbeatResponse(requestId, answer.resultCode, answer.resultText);
}

void HelperApp::taskStatusRequest(int requestId, const QString& taskId, bool heartbeatRequested)
{
    const TaskRegistry::Answer answer = runners.taskStatus(taskId, heartbeatRequested);
    Logging(LogDebug) << "Going to emit taskStatusResponse";
    emit taskStatusResponse(requestId, answer.resultCode, answer.resultText);
}

} // namespace VelHelper
