#pragma once

#include <QByteArray>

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

} // namespace VelBench
