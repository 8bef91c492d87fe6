# libFuzzer targets for the manifest and feed parser, the web server and the
# zip extraction, built with clang when it and its fuzzer runtime are present,
# and a short fixed-count run of each under ctest. Without clang nothing here
# is built, nor in the sanitizer build: the targets carry the sanitizers
# already and the plain build runs them.
if(VELMARION_SANITIZE)
  return()
endif()
find_program(VEL_CLANGXX NAMES clang++)
if(NOT VEL_CLANGXX)
  message(STATUS "clang++ not found: fuzz targets are not built")
  return()
endif()

set(probe "${CMAKE_BINARY_DIR}/fuzz-probe")
file(WRITE "${probe}.cpp"
  "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
execute_process(COMMAND "${VEL_CLANGXX}" -fsanitize=fuzzer,address,undefined "${probe}.cpp" -o "${probe}"
  RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
if(NOT probe_result EQUAL 0)
  message(STATUS "clang++ cannot link libFuzzer targets: fuzz targets are not built")
  return()
endif()

include(ExternalProject)
set(VEL_FUZZ_DIR "${CMAKE_BINARY_DIR}/fuzz")
ExternalProject_Add(fuzzers
  SOURCE_DIR "${CMAKE_SOURCE_DIR}/fuzz"
  BINARY_DIR "${VEL_FUZZ_DIR}"
  CMAKE_ARGS "-DCMAKE_CXX_COMPILER=${VEL_CLANGXX}" "-DVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
             "-DVEL_TLS_IDENTITY_FILE=${VEL_TLS_IDENTITY_FILE}"
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

# Seeds come from the test fixtures; -seed_inputs keeps the source tree free of
# the inputs the fuzzer generates. A crash leaves its input in the build tree.
# Each server input costs a TLS connection, so it gets fewer runs, and fewer
# still where its silences let the server's deadlines pass. Each archive is
# extracted twice, into real folders on disk.
foreach(kind manifest:manifests:20000 feed:feeds:20000 server:requests:3000 server_timed:requests:300
        unzip:zips:2000)
  string(REPLACE ":" ";" kind "${kind}")
  list(GET kind 0 name)
  list(GET kind 1 folder)
  list(GET kind 2 runs)
  file(GLOB seeds CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/${folder}/*")
  string(REPLACE ";" "," seeds "${seeds}")
  add_test(NAME fuzz_${name}
    COMMAND "${CMAKE_SOURCE_DIR}/tests/run-isolated.sh" "${VEL_FUZZ_DIR}/fuzz_${name}"
            -runs=${runs} -seed=1 -max_len=8192 "-artifact_prefix=${VEL_FUZZ_DIR}/" "-seed_inputs=${seeds}")
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 120)
endforeach()
