#include "helper.h"
#include "identity.h"
#include "logging.h"
#include "platformpaths.h"
#include "programenvironment.h"
#include "stopsignals.h"

#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

namespace {

// Every connection of the local API holds a descriptor, and the soft limit a
// session hands down is often far below what the system allows.
void raiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

namespace {

const char* const offscreen = "offscreen";

// A background agent still needs a Qt platform for its dialogs: without a
// display it runs off screen, and off screen ends every list, since the
// display it was started with may be gone (its session ended) and Qt then
// takes the next platform instead of aborting.
QByteArray platformList(const QByteArray& asked)
{
    if (!asked.isEmpty())
        return asked.split(';').contains(offscreen) ? asked : asked + ';' + offscreen;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return offscreen;
    // Qt's own choice on Linux first.
    return QByteArray("xcb;") + offscreen;
}

// Programs the agent starts see the platform that was asked for, or off
// screen where the agent runs so: a list would stop one built on an older Qt.
void settlePlatformVariable(const QByteArray& asked)
{
    if (QGuiApplication::platformName() == offscreen)
        qputenv("QT_QPA_PLATFORM", offscreen);
    else if (asked.isEmpty())
        qunsetenv("QT_QPA_PLATFORM");
    else
        qputenv("QT_QPA_PLATFORM", asked);
}

} // namespace

int main(int argc, char** argv)
{
    // First of all OpenSSL calls, and without its exit handler: that handler
    // frees OpenSSL's state while other threads may still use it or be
    // ending. QThread::wait() returns before the thread's own OpenSSL state
    // is freed (the API thread, a network manager's thread), and a network
    // manager's thread that outlives its wait, or the update dialog's, runs
    // on through exit. Each thread now frees its own state as it ends, and
    // the shared state goes with the process.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

    // A client that hangs up before its answer is written must only end its
    // own connection, not the agent; whoever started us may have left
    // SIGPIPE at its default.
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();

    QString error;
    if (!VelHelper::Platform::setupPrivateTempDir(&error)) {
        std::fprintf(stderr, "Velmarion Helper: refusing to start: %s\n", qPrintable(error));
        return 1;
    }

    // Before the application object, whose platform start reads it; the
    // programs the agent starts get the same folder.
    VelHelper::Platform::setupRuntimeDir();

    VelHelper::setApplicationIdentity();
    QCoreApplication::setSetuidAllowed(true);
    // For the agent's own Qt only: programs it launches get what it was started with.
    VelHelper::setAgentOnlyVariable("QT_LOGGING_RULES", "qt.network.ssl.warning=false");
    VelHelper::setAgentOnlyVariable("QT_MAC_DISABLE_FOREGROUND_APPLICATION_TRANSFORM", "1");
    // Qt's network manager has a thread poll the network interfaces every 10
    // seconds, for answers the agent never asks for. The longest interval its
    // timer takes, about 24.8 days, puts the poll off for good; a negative one
    // would too, but with a warning on standard error at every start.
    if (!qEnvironmentVariableIsSet("QT_BEARER_POLL_TIMEOUT"))
        VelHelper::setAgentOnlyVariable("QT_BEARER_POLL_TIMEOUT", "2147483647");
    const QByteArray askedPlatform = qgetenv("QT_QPA_PLATFORM");
    const QByteArray platforms = platformList(askedPlatform);
    qputenv("QT_QPA_PLATFORM", platforms);

    VelHelper::HelperApp app(argc, argv);
    // Ended from outside, the agent leaves through its normal shut-down; the
    // programs it started run on.
    VelHelper::Platform::StopSignals stopSignals;
    QObject::connect(&stopSignals, &VelHelper::Platform::StopSignals::received, &app, [](const QString& name) {
        VelHelper::Logging(VelHelper::LogInfo) << "Shutting down on signal" << name;
        QCoreApplication::quit();
    });
    const bool offScreen = QGuiApplication::platformName() == offscreen;
    if (offScreen && !platforms.startsWith(offscreen))
        VelHelper::Logging(VelHelper::LogWarn) << "No display reachable, running off screen; DISPLAY:"
                                               << qEnvironmentVariable("DISPLAY");
    app.setOffScreen(offScreen);
    settlePlatformVariable(askedPlatform);
    if (!app.Init())
        return 0;
    const int result = app.exec();
    app.UnInit();
    return result;
}
