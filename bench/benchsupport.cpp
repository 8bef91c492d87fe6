/*
 * Helpers the bench programs share: a one-target launch manifest whose checksum and signature
 * match the given package bytes, an agent start that keeps the agent's files in its own home and
 * trusts the development CA, and memory figures read from a process's /proc status file.
 */
#include "benchsupport.h"

#include "agentprocess.h"
#include "signing.h"
#include "testsupport.h"

#include "osdetection.h"

#include <QCryptographicHash>

#include <cstdio>

namespace VelBench {

QByteArray oneTargetManifest(const QByteArray& appName, const QByteArray& url, const QByteArray& package,
                             const QByteArray& archiveType, const QByteArray& executableName)
{
    // The md5 and signature are computed over the same package bytes that are served, and the
    // target os comes from OSDetection so the manifest fits the running platform.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<helper version=\"1.0\">\n  <app name=\"" + appName
        + "\">\n    <target os=\"" + VelHelper::OSDetection::getOS().toUtf8() + "\">\n      <url>" + url
        + "</url>\n      <md5>" + QCryptographicHash::hash(package, QCryptographicHash::Md5).toHex()
        + "</md5>\n      <signature>" + VelTest::signHex(package) + "</signature>\n      <archiveType>" + archiveType
        + "</archiveType>\n      <executableName>" + executableName
        + "</executableName>\n    </target>\n  </app>\n</helper>\n";
}

bool startAgent(VelTest::AgentProcess& agent)
{
    // Both temp locations point into the agent's own home directory, keeping each started agent's
    // files apart from other agents'.
    agent.setVariable("TMPDIR", agent.home.path());
    agent.setVariable("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX", agent.home.path() + "/cache");
    agent.trustOnly(VelTest::devKeysDir() + "/ca.pem");
    if (agent.start())
        return true;
    std::fprintf(stderr, "the agent did not start\n");
    return false;
}

long statusKiB(qint64 pid, const char* field)
{
    // A pid of 0 reads this process through /proc/self.
    const QString path = pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status");
    // The first token after the field is the number: "VmRSS:\t  12345 kB" trims to "12345 kB" and
    // yields 12345.
    for (const QByteArray& line : VelTest::readBytes(path).split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    }
    // Reached when the status file could not be read, as once the process has exited, or lacks the
    // field.
    return -1;
}

} // namespace VelBench
