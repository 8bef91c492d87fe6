#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace VelTest {
struct AgentProcess;
}

namespace VelBench {

// A launch manifest with one application whose one target, for this platform,
// is `package` at `url` (relative to the manifest).
QByteArray oneTargetManifest(const QByteArray& appName, const QByteArray& url, const QByteArray& package,
                             const QByteArray& archiveType = QByteArray(),
                             const QByteArray& executableName = QByteArray());
// Starts the real agent with its package cache in its home, trusting the
// development CA; says why on stderr and returns false when it cannot.
bool startAgent(VelTest::AgentProcess& agent);
// A memory figure of a process from /proc (`field` such as "VmRSS:" or
// "VmHWM:"), in KiB; -1 once it has gone. `pid` 0 is this process.
long statusKiB(qint64 pid, const char* field);

} // namespace VelBench
