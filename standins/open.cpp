// velmarion-open <bundle.app> [--args argument...]
// Starts the bundle's program with the arguments after --args, detached from
// the caller as a desktop launch would, and returns at once.
#include "detach.h"
#include "platformpaths.h"
#include "plist.h"

#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// CFBundleExecutable names the program; without it the bundle's own name does.
QString programName(const QString& bundle)
{
    QVariantMap info;
    QString ignored;
    if (Standin::readPlist(bundle + QStringLiteral("/Contents/Info.plist"), &info, &ignored)) {
        const QString name = info.value(QStringLiteral("CFBundleExecutable")).toString();
        if (!name.isEmpty())
            return name;
    }
    return QFileInfo(bundle).completeBaseName();
}

} // namespace

int main(int argc, char** argv)
{
    // A caller that stops reading our error output must not end us half-way.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2 || (argc > 2 && std::strcmp(argv[2], "--args") != 0)) {
        std::fprintf(stderr, "usage: velmarion-open <bundle.app> [--args argument...]\n");
        return 1;
    }
    const QString bundle = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    if (!VelHelper::Platform::isBundle(bundle)) {
        std::fprintf(stderr, "%s: not an application bundle\n", argv[1]);
        return 1;
    }
    const QString name = programName(bundle);
    if (name.contains(QLatin1Char('/')) || name == QLatin1String("..") || name == QLatin1String(".")) {
        std::fprintf(stderr, "%s: invalid CFBundleExecutable\n", argv[1]);
        return 1;
    }
    const QString program = bundle + QStringLiteral("/Contents/MacOS/") + name;
    std::vector<std::string> args{QFile::encodeName(program).toStdString()};
    for (int i = 3; i < argc; ++i)
        args.emplace_back(argv[i]);

    const int error = Standin::runDetached([&args](int reportFd) { Standin::execOrExit(args, reportFd); });
    if (error != 0) {
        std::fprintf(stderr, "%s: %s\n", args[0].c_str(), std::strerror(error));
        return 1;
    }
    return 0;
}
