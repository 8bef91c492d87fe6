#pragma once

#include <QString>

namespace VelTest {

// The identity main() gives the agent, so settings land where the agent's do.
void setAgentIdentity();

QString devKeysDir();
QString agentExecutable();
QString bundleDir();
QString readFile(const QString& path);
// A child program built for the task tests: child_echo, child_sleep, child_stubborn.
QString childProgram(const QString& name);

} // namespace VelTest
