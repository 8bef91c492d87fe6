#pragma once

#include <QString>

namespace VelTest {

// The identity main() gives the agent, so settings land where the agent's do.
void setAgentIdentity();

QString devKeysDir();
QString agentExecutable();
QString bundleDir();
QString readFile(const QString& path);
// A file below tests/fixtures.
QString fixturePath(const QString& relative);

} // namespace VelTest
