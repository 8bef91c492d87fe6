#include "installerworker.h"

#include "logging.h"
#include "placement.h"
#include "platformpaths.h"
#include "temporaryfolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using VelHelper::Logging;

namespace {

const QString bundleName = QStringLiteral("Velmarion Helper.app");
// The folder a new bundle is copied into, beside the installed one.
const QString partialCopyTemplate = QStringLiteral(".installing-XXXXXX");
const QString partialCopies = QStringLiteral(".installing-*");
constexpr int commandWaitMs = 300000;

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// Only the characters that XML itself requires are escaped.
QString xmlEscaped(QString text)
{
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return text;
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
        .arg(xmlEscaped(program))
        .toUtf8();
}

// The outcome of a step: code 0, or the failing command's exit code (-1 when
// it could not run or died, or for a step of our own) and what went wrong.
struct Outcome
{
    int code = 0;
    QString text;
    bool ok() const { return code == 0; }
};

Outcome failure(const QString& path, const QString& reason)
{
    return {-1, native(path) + QStringLiteral(": ") + reason};
}

// One command at a time through the one runner; a command still running
// when its wait ends is killed, so the runner is free for the next one.
Outcome runCommand(QProcess& runner, const QString& program, const QStringList& arguments)
{
    runner.start(program, arguments, QIODevice::ReadOnly);
    const bool finished = runner.waitForFinished(commandWaitMs);
    if (!finished && runner.state() != QProcess::NotRunning) {
        runner.kill();
        runner.waitForFinished();
    }
    if (!finished || runner.exitStatus() != QProcess::NormalExit)
        return failure(program, runner.errorString());
    return {runner.exitCode(), QString::fromUtf8(runner.readAllStandardError().constData())};
}

// Replaced in one step, so a full disk never leaves it truncated or missing.
Outcome writeLaunchAgent(const QString& path, const QString& program)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return failure(path, file.errorString());
    Logging() << QStringLiteral("INSTALLER: Writing launch agent") << native(path);
    file.write(launchAgentPlist(program));
    if (!file.commit())
        return failure(path, file.errorString());
    ::sync();
    return {};
}

// The bundle holds the listener's private key: only this account may enter
// its folder, also one that an earlier version left open.
Outcome makePrivate(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    struct stat info = {};
    if (::stat(path.constData(), &info) != 0 || ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0))
        return failure(folder, QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}

Outcome firstFailure(std::initializer_list<Outcome> outcomes)
{
    for (const Outcome& outcome : outcomes) {
        if (!outcome.ok())
            return outcome;
    }
    return {};
}

// Where the installation goes and what it takes along.
struct Paths
{
    QString dataLocation = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).value(0);
    QString installDir = dataLocation + QStringLiteral("/com.velmarion.helper");
    QString installedBundle = installDir + QLatin1Char('/') + bundleName;
    QString carriedBundle =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/") + bundleName);
    QString launchAgentsDir = QDir::cleanPath(dataLocation + QStringLiteral("/../LaunchAgents"));
    QString plistPath = launchAgentsDir + QStringLiteral("/com.velmarion.helper.plist");
    QString stagingDir = QDir::tempPath() + QStringLiteral("/com.velmarion.helper.installer");
};

Outcome install(InstallerWorker* worker)
{
    const Paths paths;
    QDir().mkpath(paths.launchAgentsDir);
    QDir().mkpath(paths.stagingDir);

    // One run at a time: each clears what an interrupted run left (a whole
    // bundle), and two would replace one installation at once.
    Placement::FolderLock lock(paths.stagingDir);
    if (!lock.acquire(commandWaitMs))
        return failure(paths.stagingDir, QStringLiteral("another installation is still running"));
    Placement::removeEntries(paths.stagingDir, {QStringLiteral("*")});
    Placement::removeEntries(paths.installDir, {partialCopies});

    const VelHelper::Platform::TemporaryFolder stagingCopy(paths.stagingDir + QStringLiteral("/XXXXXXXXXXX"));
    if (!stagingCopy.isValid())
        return failure(paths.stagingDir, stagingCopy.errorString());
    const QString stagedBundle = QDir::cleanPath(stagingCopy.path() + QLatin1Char('/') + bundleName);
    QProcess runner(worker);
    Outcome outcome = runCommand(runner, QStringLiteral("/bin/cp"),
                                 {QStringLiteral("-a"), native(paths.carriedBundle), native(stagingCopy.path())});
    if (!outcome.ok())
        return outcome;
    ::sync();
    emit worker->updateProgress(20, 100);

    // The new bundle is copied beside the installed one and takes its place
    // only when complete: a copy that fails (a full disk, an unwritable
    // folder) leaves the working installation and its agent as they are.
    if (!QDir().mkpath(paths.installDir))
        return failure(paths.installDir, QStringLiteral("cannot create the folder"));
    if (const Outcome own = makePrivate(paths.installDir); !own.ok())
        return own;
    Logging() << QStringLiteral("INSTALLER: Create dest dir(s)");
    const VelHelper::Platform::TemporaryFolder fresh(paths.installDir + QLatin1Char('/') + partialCopyTemplate);
    if (!fresh.isValid())
        return failure(paths.installDir, fresh.errorString());
    outcome = runCommand(runner, QStringLiteral("/bin/cp"),
                         {QStringLiteral("-a"), native(stagedBundle), native(fresh.path())});
    if (!outcome.ok())
        return outcome;
    Logging() << QStringLiteral("INSTALLER: Copied app (") << native(stagedBundle) << QStringLiteral(") to:")
              << native(paths.installDir);
    ::sync();
    emit worker->updateProgress(40, 100);

    // Nothing may be loaded yet, so the unload's outcome does not count.
    // Without -w the job stays enabled and its log-in entry stays: should
    // this run die before the load, the next log-in loads the job again.
    const QString launchctl = VelHelper::Platform::launchctlProgram();
    runCommand(runner, launchctl, {QStringLiteral("unload"), paths.plistPath});
    emit worker->updateProgress(60, 100);

    // The agent is stopped now: whatever fails from here on, the load below
    // starts the installation that is in place.
    QString error;
    const QString freshBundle = fresh.path() + QLatin1Char('/') + bundleName;
    const Outcome placed =
        Placement::moveIntoPlace(freshBundle, paths.installedBundle, &error) ? Outcome() : Outcome{-1, error};
    if (placed.ok())
        Placement::removeEntries(paths.installDir, {QStringLiteral("*")}, bundleName);
    ::sync();
    emit worker->updateProgress(80, 100);

    const Outcome written =
        writeLaunchAgent(paths.plistPath, paths.installedBundle + QStringLiteral("/Contents/MacOS/Velmarion Helper"));
    Logging() << QStringLiteral("INSTALLER: Launching agent");
    const Outcome loaded =
        runCommand(runner, launchctl, {QStringLiteral("load"), QStringLiteral("-wF"), paths.plistPath});
    return firstFailure({placed, written, loaded});
}

} // namespace

void InstallerWorker::doWork()
{
    const Outcome outcome = install(this);
    Logging() << QStringLiteral("INSTALLER: Results (") << outcome.code << QStringLiteral("): ") << outcome.text;
    if (outcome.ok())
        emit updateProgress(100, 100);
    else
        emit failed(QStringLiteral("Results ( %1 ): %2").arg(outcome.code).arg(outcome.text));

    QThread::currentThread()->quit();
}
