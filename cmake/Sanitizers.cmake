# VELMARION_SANITIZE builds every program with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang). Any report ends the program and leaves a
# file in <build>/sanitizer-reports, which tools/test-sanitized.sh checks
# after the suite: a report from a child program (the agent a test starts, a
# stand-in, the installer) fails the run even when its parent carries on.
option(VELMARION_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(NOT VELMARION_SANITIZE)
  return()
endif()

set(VEL_SANITIZER_REPORTS "${CMAKE_BINARY_DIR}/sanitizer-reports")
file(MAKE_DIRECTORY "${VEL_SANITIZER_REPORTS}")
set(VEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${VEL_SANITIZER_FLAGS})
add_link_options(${VEL_SANITIZER_FLAGS})

# The report settings are compiled into every program rather than passed in
# the environment, which a program may hand on to its children or not.
add_library(velsanitizeroptions OBJECT cmake/sanitizer-options.c)
target_compile_definitions(velsanitizeroptions PRIVATE
  VEL_SANITIZER_REPORTS="${VEL_SANITIZER_REPORTS}/report" VEL_SANITIZER_SUPPRESSIONS="${CMAKE_SOURCE_DIR}/cmake")
link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:velsanitizeroptions>")
