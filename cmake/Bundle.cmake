# The agent is laid out as an application bundle folder in the build tree.
set(VEL_BUNDLE_DIR "${CMAKE_BINARY_DIR}/Velmarion Helper.app")
set(VEL_BUNDLE_EXECUTABLE "${VEL_BUNDLE_DIR}/Contents/MacOS/Velmarion Helper")
