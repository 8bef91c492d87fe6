#pragma once

#include <QProcess>
#include <QTemporaryDir>

namespace VelTest {

// The real agent program in a home of its own, with crash reports off; its
// API port is read from its log. Ended when the object goes.
struct AgentProcess
{
    QTemporaryDir home;
    QProcess process;
    quint16 port = 0;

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
