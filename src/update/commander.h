#pragma once

#include <QObject>
#include <QProcess>

#include <memory>

namespace VelHelper {

class AppcastUpdate;
namespace Platform {
class TemporaryFolder;
}

// Turns a downloaded update package into a running installer: checks the
// signature, unpacks the package into a fresh folder and starts the installer
// bundle found there. The installer then replaces this agent.
class Commander : public QObject
{
    Q_OBJECT

public:
    explicit Commander(QObject* parent = nullptr);
    ~Commander() override;

    // Blocks for the signature check and up to 10 s per command. True when the
    // installer was started. updateExit, where emitted, comes before it returns.
    bool run(const AppcastUpdate& update);

    // The folders earlier runs unpacked their installers into: kept while an
    // installer could still run from them, removed at the agent's next start.
    static void removeUnpackedInstallers();

signals:
    // 0 installer started; -1 not started (a command failed, exited with an
    // error or timed out);
    // -2000 signature rejected, package deleted.
    void updateExit(int aExitCode, QProcess::ExitStatus aExitStatus);

private:
    bool unpack(QProcess& process, const QString& package, const QString& version);
    static QString commandFailure(QProcess& process, bool finished);

    // The folder the installer runs from; kept as long as the agent lives.
    std::unique_ptr<Platform::TemporaryFolder> m_tempDir;
};

} // namespace VelHelper
