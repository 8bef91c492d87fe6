#pragma once

#include <QProcess>
#include <QTemporaryDir>

namespace VelTest {

// The test's environment made over to an agent whose home, and so whose
// settings, log, caches and launch agents, is `home`; crash reports off.
QProcessEnvironment agentEnvironment(const QString& home);

// Prefixes `command` so that it runs in a user and mount namespace of its own
// whose system certificate folder holds only `caFile` (copied into
// `folder`): it then trusts a test server the way it trusts any server, and
// every process it starts keeps that view. Empty on failure.
QStringList trustingOnly(const QString& caFile, const QString& folder, const QStringList& command);

// The real agent program in a home of its own, with crash reports off; its
// API port is read from its log. Ended when the object goes.
struct AgentProcess
{
    QTemporaryDir home;
    QProcess process;
    quint16 port = 0;
    // Set when the environment names a log folder that the agent refuses;
    // its log is then in the default folder.
    bool logFolderRefused = false;

    AgentProcess();
    ~AgentProcess();

    // Adds to the agent's environment; takes effect at start().
    void setVariable(const QString& name, const QString& value);
    // Runs the agent in a user and mount namespace of its own, where the
    // system certificate folder holds only `caFile`: the agent then trusts a
    // test server the way it trusts any server, with no seam of its own.
    void trustOnly(const QString& caFile);
    // Starts the agent with soft and hard open-file limits of `count`.
    void limitOpenFiles(int count);
    // Keeps what the agent writes to stderr for errorOutput() instead of
    // passing it on.
    void keepErrorOutput();
    QByteArray errorOutput();
    // False when the agent does not listen within 20 seconds.
    bool start();
    QString logFile() const;
    QString log() const;

private:
    QProcessEnvironment environment;
    QString trustedCa;
    int openFileLimit = 0;
    bool keepErrors = false;
    QByteArray errors;
};

} // namespace VelTest
