#include "installerapp.h"
#include "logging.h"
#include "platformpaths.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Whether Qt has a platform to show the window on. Without one it would
// abort with a message about its plugins that names no way out.
bool hasDisplay(int argc, char** argv)
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    }
    for (int i = 1; i < argc; ++i) {
        // Qt takes -platform with one hyphen or two.
        const char* option = argv[i][0] == '-' && argv[i][1] == '-' ? argv[i] + 1 : argv[i];
        if (std::strcmp(option, "-platform") == 0)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // A command that exits before we read its output must not end us half-way
    // through an installation.
    std::signal(SIGPIPE, SIG_IGN);

    // The staging folder lies in the temporary folder; the shared /tmp would
    // let another local user plant it in advance.
    QString error;
    if (!VelHelper::Platform::setupPrivateTempDir(&error)) {
        std::fprintf(stderr, "Install Velmarion Helper: refusing to start: %s\n", qPrintable(error));
        return 1;
    }

    // A silent run shows nothing, so it must not need a display: the agent
    // that starts it may have none, or one from a session that has ended.
    // The platform goes on the command line, which Qt takes out again, and
    // not into the environment, so the agent loaded here still picks its own.
    char platformOption[] = "-platform";
    char offscreen[] = "offscreen";
    std::vector<char*> arguments(argv, argv + argc);
    if (argc >= 2 && std::strcmp(argv[1], "-s") == 0) {
        arguments.insert(arguments.end(), {platformOption, offscreen});
    } else if (!hasDisplay(argc, argv)) {
        std::fprintf(stderr, "Install Velmarion Helper: no display found (DISPLAY and WAYLAND_DISPLAY are unset); "
                             "run it with -s to install silently\n");
        return 1;
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);

    const bool runtimeDirNamed = VelHelper::Platform::setupRuntimeDir();
    InstallerApp app(count, arguments.data());
    // Only for Qt's start: velmarion-launchctl, run below, looks for the job
    // of an earlier version in the runtime folder of the session as it is.
    if (runtimeDirNamed)
        qunsetenv("XDG_RUNTIME_DIR");
    int result = 0;
    if (app.Init()) {
        result = app.exec();
        app.UnInit();
    }
    // A silent run shows no window: its exit status and one line on the
    // error output tell a failure, and where the installer's steps are logged.
    const QString failure = app.failure();
    if (failure.isEmpty())
        return result;
    std::fprintf(stderr, "Install Velmarion Helper: installation failed: %s; each step is in %s\n",
                 qPrintable(failure.simplified()),
                 qPrintable(VelHelper::Logging::filePath()));
    return 1;
}
