#pragma once

#include <QByteArray>
#include <QProcessEnvironment>

namespace VelHelper {

// Sets `name` for the agent's own use: the programs of its tasks get the
// value it had when the agent started, or none. Main thread, before any task.
void setAgentOnlyVariable(const char* name, const QByteArray& value);

// The environment a task's program starts with: the agent's own, but for the
// variables set for the agent alone.
QProcessEnvironment programEnvironment();

} // namespace VelHelper
