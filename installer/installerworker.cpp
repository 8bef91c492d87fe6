#include "installerworker.h"

#include "logging.h"
#include "platformpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

using VelHelper::Logging;

namespace {

const QString bundleName = QStringLiteral("Velmarion Helper.app");
constexpr int commandWaitMs = 300000;

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QByteArray launchAgentPlist(const QString& program)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n"
                          "<dict>\n"
                          " <key>Label</key>\n"
                          " <string>com.velmarion.helper</string>\n"
                          " <key>KeepAlive</key>\n"
                          " <true/>\n"
                          " <key>RunAtLoad</key>\n"
                          " <true/>\n"
                          " <key>Program</key>\n"
                          " <string>%1</string>\n"
                          "</dict>\n"
                          "</plist>\n")
        .arg(program.toHtmlEscaped())
        .toUtf8();
}

// One command at a time through the one runner; a command still running
// when its wait ends is killed, so the runner is free for the next one.
// True when the command ran and exited by itself.
bool runCommand(QProcess& runner, const QString& program, const QStringList& arguments)
{
    runner.start(program, arguments, QIODevice::ReadOnly);
    const bool finished = runner.waitForFinished(commandWaitMs);
    if (!finished && runner.state() != QProcess::NotRunning) {
        runner.kill();
        runner.waitForFinished();
    }
    return finished && runner.exitStatus() == QProcess::NormalExit;
}

} // namespace

void InstallerWorker::doWork()
{
    const QString dataLocation = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).value(0);
    const QString installDir = dataLocation + QStringLiteral("/com.velmarion.helper");
    const QString installedBundle = installDir + QLatin1Char('/') + bundleName;
    const QString carriedBundle =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/") + bundleName);
    const QString launchAgentsDir = QDir::cleanPath(dataLocation + QStringLiteral("/../LaunchAgents"));
    QDir().mkpath(launchAgentsDir);

    const QString plistPath = launchAgentsDir + QStringLiteral("/com.velmarion.helper.plist");
    const QString stagingDir = QDir::tempPath() + QStringLiteral("/com.velmarion.helper.installer");
    QDir().mkpath(stagingDir);
    const QTemporaryDir stagingCopy(stagingDir + QStringLiteral("/XXXXXXXXXXX"));
    const QString stagedBundle = QDir::cleanPath(stagingCopy.path() + QLatin1Char('/') + bundleName);

    QProcess runner(this);
    runCommand(runner, QStringLiteral("/bin/cp"), {QStringLiteral("-a"), native(carriedBundle), native(stagingCopy.path())});
    ::sync();
    emit updateProgress(20, 100);

    const QString launchctl = VelHelper::Platform::launchctlProgram();
    runCommand(runner, launchctl, {QStringLiteral("unload"), QStringLiteral("-w"), plistPath});
    QFile::remove(plistPath);
    ::sync();
    emit updateProgress(40, 100);

    QDir(installDir).removeRecursively();
    QDir().mkpath(installDir);
    ::sync();
    emit updateProgress(60, 100);

    Logging() << QStringLiteral("INSTALLER: Create dest dir(s)");
    runCommand(runner, QStringLiteral("/bin/cp"), {QStringLiteral("-a"), native(stagedBundle), native(installDir)});
    Logging() << QStringLiteral("INSTALLER: Copied app (") << native(stagedBundle) << QStringLiteral(") to:")
              << native(installDir);
    ::sync();
    emit updateProgress(80, 100);

    QFile plist(plistPath);
    if (plist.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        Logging() << QStringLiteral("INSTALLER: Writing launch agent") << native(plistPath);
        plist.write(launchAgentPlist(installedBundle + QStringLiteral("/Contents/MacOS/Velmarion Helper")));
        plist.flush();
        plist.close();
        ::sync();
    }

    Logging() << QStringLiteral("INSTALLER: Launching agent");
    // A load command that never ran, or died, must not read as a success.
    const bool ran = runCommand(runner, launchctl, {QStringLiteral("load"), QStringLiteral("-wF"), plistPath});
    const QByteArray errorOutput = runner.readAllStandardError();
    Logging() << QStringLiteral("INSTALLER: Results (") << (ran ? runner.exitCode() : -1) << QStringLiteral("): ")
              << (ran ? QString::fromUtf8(errorOutput.constData()) : runner.errorString());
    emit updateProgress(100, 100);

    QThread::currentThread()->quit();
}
