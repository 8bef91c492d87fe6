# The agent is laid out as an application bundle folder in the build tree.
set(VEL_BUNDLE_DIR "${CMAKE_BINARY_DIR}/Velmarion Helper.app")
set(VEL_BUNDLE_EXECUTABLE "${VEL_BUNDLE_DIR}/Contents/MacOS/Velmarion Helper")
# Every program of the bundle: the agent and the stand-ins it runs.
# `agent_bundle` builds them alone (tools/run-agent.sh); the installer carries
# them.
set(VEL_BUNDLE_PROGRAMS velmarion-helper velmarion-launchctl velmarion-open velmarion-ditto)
add_custom_target(agent_bundle)
add_dependencies(agent_bundle ${VEL_BUNDLE_PROGRAMS})
