#include "commander.h"

#include "appcast.h"
#include "downloader.h"
#include "foldertree.h"
#include "localfile.h"
#include "logging.h"
#include "platformpaths.h"
#include "programenvironment.h"
#include "security.h"
#include "temporaryfolder.h"
#include "updateservice.h"

#include <QDir>
#include <QFile>
#include <QUrl>

namespace VelHelper {

namespace {

constexpr int commandTimeoutMsec = 10000;
constexpr int maxReasonBytes = 500;
const char* const installerBundle = "Install Velmarion Helper.app";

} // namespace

Commander::Commander(QObject* parent)
    : QObject(parent)
{
}

Commander::~Commander() = default;

bool Commander::run(const AppcastUpdate& update)
{
    const AppcastEnclosure enclosure = update.enclosure();
    // Named as the update download saved it, from the tolerant reading of the
    // enclosure URL that the dialog requested.
    const QString package = Downloader::updateFileLocation(QUrl(enclosure.getUrl(), QUrl::TolerantMode));
    QFile file(package);
    file.setPermissions(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);

    Logging(LogDebug) << "Going to do signature verification";
    if (package.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    if (!Security::verifyDeviceSignature(file, enclosure.getSignature().toLatin1(),
                                         Config::Instance()->getPublicKeyFile())) {
        Logging(LogError) << "Signature verification failed!";
        file.close();
        emit updateExit(-2000, QProcess::NormalExit);
        file.remove();
        return false;
    }
    file.close();
    Logging(LogDebug) << "Signature verification passed!";
    if (!package.endsWith(QLatin1String(".zip")))
        return false;

    QProcess process(this);
    // The installer starts the agent anew, which passes on what it was started with.
    process.setProcessEnvironment(programEnvironment());
    if (!unpack(process, package, enclosure.getVersion())) {
        emit updateExit(-1, QProcess::NormalExit);
        return false;
    }

    const QString installer = m_tempDir->path() + QLatin1Char('/') + QLatin1String(installerBundle);
    QStringList arguments{QStringLiteral("--args")};
    if (update.isSilentUpdate())
        arguments << QStringLiteral("-s");
    Logging(LogDebug) << "open:" << installer << arguments.join(QLatin1Char(' '));
    process.start(Platform::openProgram(), QStringList{installer} + arguments, QIODevice::ReadOnly);
    const bool finished = process.waitForFinished(commandTimeoutMsec);
    if (finished)
        Logging(LogDebug) << "open finished" << int(process.exitStatus()) << process.exitCode();
    const QString failure = commandFailure(process, finished);
    if (!failure.isEmpty()) {
        Logging(LogError) << "open failed!" << failure;
        // An open that has ended without success started nothing from the
        // folder; one that hangs may still start the installer from it.
        if (process.state() == QProcess::NotRunning)
            m_tempDir.reset();
        emit updateExit(-1, QProcess::NormalExit);
        return false;
    }
    emit updateExit(0, QProcess::NormalExit);
    return true;
}

void Commander::removeUnpackedInstallers()
{
    // No one else makes folders in the download folder.
    const QDir downloads(LocalFile::getDownloadPath());
    const QDir::Filters folders = QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot;
    for (const QFileInfo& folder : downloads.entryInfoList(folders))
        Platform::removeFolderTree(folder.filePath());
}

// Unpacks the verified package into a new folder and then deletes the package.
// False, with the reason logged, when there is no complete installer to start.
bool Commander::unpack(QProcess& process, const QString& package, const QString& version)
{
    // An earlier run's installer may still be running from its folder.
    if (m_tempDir)
        m_tempDir->keep();
    m_tempDir.reset(new Platform::TemporaryFolder(LocalFile::getRandomTempPath(version)));
    if (!m_tempDir->isValid()) {
        Logging(LogError) << "Cannot create a folder for the update:" << m_tempDir->errorString();
        m_tempDir.reset();
        return false;
    }
    process.start(Platform::dittoProgram(),
                  {QStringLiteral("-x"), QStringLiteral("-k"), package, m_tempDir->path() + QLatin1Char('/')},
                  QIODevice::ReadOnly);
    const bool finished = process.waitForFinished(commandTimeoutMsec);
    QFile::remove(package);
    const QString failure = commandFailure(process, finished);
    if (failure.isEmpty())
        return true;
    Logging(LogError) << "Unpacking the update failed:" << failure;
    // A hung unpacker is stopped before its folder goes, so it writes no more.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(commandTimeoutMsec);
    }
    m_tempDir.reset();
    return false;
}

// Why a command of the hand-off did not succeed; empty when it exited with 0.
QString Commander::commandFailure(QProcess& process, bool finished)
{
    if (!finished && process.state() != QProcess::NotRunning)
        return QStringLiteral("not finished within %1 ms").arg(commandTimeoutMsec);
    // Not started, or ended by a signal.
    if (!finished || process.exitStatus() != QProcess::NormalExit)
        return process.errorString();
    if (process.exitCode() == 0)
        return QString();
    // The stand-ins print their reason on one short line; cap what a
    // misbehaving command could make us log.
    const QByteArray reason = process.readAllStandardError().left(maxReasonBytes).trimmed();
    return QStringLiteral("exit code %1").arg(process.exitCode())
        + (reason.isEmpty() ? QString() : QStringLiteral(": ") + QString::fromLocal8Bit(reason));
}

} // namespace VelHelper
