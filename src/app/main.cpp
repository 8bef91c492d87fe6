#include "helper.h"
#include "identity.h"
#include "platformpaths.h"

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

int main(int argc, char** argv)
{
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

    VelHelper::setApplicationIdentity();
    QCoreApplication::setSetuidAllowed(true);
    qputenv("QT_LOGGING_RULES", "qt.network.ssl.warning=false");
    qputenv("QT_MAC_DISABLE_FOREGROUND_APPLICATION_TRANSFORM", "1");
    // A background agent started without a desktop session still needs a
    // Qt platform for its dialogs; without a display it runs off screen.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    VelHelper::HelperApp app(argc, argv);
    if (!app.Init())
        return 0;
    const int result = app.exec();
    app.UnInit();
    return result;
}
