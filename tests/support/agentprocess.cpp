/*
 * Runs the real agent as a child process in a temporary home, for tests. The setters only store
 * options, which start() applies, so they must be called before it. start() picks one way to
 * launch: an open-file limit goes through prlimit and wins over a trusted CA, which goes through
 * the namespace wrapper; otherwise the agent starts directly. start() then polls the agent's log
 * for the listening line to learn the API port. logFile() and log() read the same file that
 * start() polls.
 */
#include "agentprocess.h"

#include "platformpaths.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>

namespace VelTest {

QStringList trustingOnly(const QString& caFile, const QString& folder, const QStringList& command)
{
    // A restart finds the copy of the first start.
    QFile::remove(folder + "/ca.pem");
    // QFile::copy refuses to overwrite, which is why the old copy is removed first. An empty list
    // tells the caller to give up.
    if (!QDir().mkpath(folder) || !QFile::copy(caFile, folder + "/ca.pem"))
        return QStringList();
    // The script's $0 is the folder, its arguments the command, which it execs:
    // the command's process is the one started here.
    return QStringList{"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                       "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"", folder}
        + command;
}

QProcessEnvironment agentEnvironment(const QString& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home);
    // Removing these leaves HOME to decide where folders derived from it go, and keeps the test's
    // own overrides and locale out of the agent.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "TMPDIR",
                             "VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX", "VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX",
                             "LC_ALL", "LC_MESSAGES", "LANGUAGE"})
        environment.remove(name);
    environment.insert("VELMARION_HELPER_DISABLE_CRASH_REPORTS", "1");
    return environment;
}

// home is declared before environment, so it is constructed first and its path is already valid
// here.
AgentProcess::AgentProcess()
    : environment(agentEnvironment(home.path()))
{
}

AgentProcess::~AgentProcess()
{
    // SIGTERM first, with up to 10 seconds for a clean exit.
    process.terminate();
    process.waitForFinished(10000);
}

void AgentProcess::setVariable(const QString& name, const QString& value)
{
    environment.insert(name, value);
}

void AgentProcess::trustOnly(const QString& caFile)
{
    trustedCa = caFile;
}

void AgentProcess::limitOpenFiles(int count)
{
    openFileLimit = count;
}

void AgentProcess::keepErrorOutput()
{
    keepErrors = true;
}

QByteArray AgentProcess::errorOutput()
{
    // Reading drains the channel, so output is accumulated and each call returns everything so
    // far. Without keepErrorOutput() before start(), stderr is forwarded and this stays empty.
    errors += process.readAllStandardError();
    return errors;
}

QString AgentProcess::logFile() const
{
    const QString defaultFolder = home.path() + "/.local/state/Velmarion";
    // The environment's log folder override counts unless the test marked it refused; otherwise
    // the file sits in home's .local/state folder.
    const QString folder = logFolderRefused
        ? defaultFolder
        : environment.value("VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX", defaultFolder);
    return folder + "/" + VelHelper::Platform::logFileName();
}

QString AgentProcess::log() const
{
    return readFile(logFile());
}

bool AgentProcess::start()
{
    process.setProcessEnvironment(environment);
    // ForwardedOutputChannel passes stdout on but keeps stderr readable through the process.
    process.setProcessChannelMode(keepErrors ? QProcess::ForwardedOutputChannel : QProcess::ForwardedChannels);
    if (openFileLimit > 0) {
        // prlimit execs the agent, so the process is the agent itself.
        process.start("prlimit", {QString("--nofile=%1").arg(openFileLimit), "--", agentExecutable()});
    } else if (trustedCa.isEmpty()) {
        process.start(agentExecutable(), QStringList());
    } else {
        const QStringList command = trustingOnly(trustedCa, home.path() + "/certs", {agentExecutable()});
        if (command.isEmpty())
            return false;
        process.start(command.first(), command.mid(1));
    }
    const QRegularExpression listening("Listening on port 127\\.0\\.0\\.1:(\\d+)");
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
        const QRegularExpressionMatch match = listening.match(log());
        if (match.hasMatch()) {
            port = quint16(match.captured(1).toUInt());
            return true;
        }
        // Doubles as a 50 ms pause that ends early when the agent exits, which also ends the loop.
        process.waitForFinished(50);
    }
    return false;
}

} // namespace VelTest
