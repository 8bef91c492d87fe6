#pragma once

namespace VelHelper {

// Organisation, name and version of the application, which place the settings
// and the log; set before the application object is made, by the agent and by
// every program of ours that writes to the agent's log.
void setApplicationIdentity();

} // namespace VelHelper
