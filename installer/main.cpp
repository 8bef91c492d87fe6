#include "installerapp.h"
#include "platformpaths.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // The staging folder lies in the temporary folder; the shared /tmp would
    // let another local user plant it in advance.
    QString error;
    if (!VelHelper::Platform::setupPrivateTempDir(&error)) {
        std::fprintf(stderr, "Install Velmarion Helper: refusing to start: %s\n", qPrintable(error));
        return 1;
    }

    InstallerApp app(argc, argv);
    int result = 0;
    if (app.Init()) {
        result = app.exec();
        app.UnInit();
    }
    return result;
}
