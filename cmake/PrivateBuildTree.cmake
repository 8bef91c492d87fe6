# The build tree holds the development keys, and its programs the listener's
# private key: only this account may enter it. Included before project(),
# so a tree another account made is refused before its cache can choose a
# compiler or a toolchain; configuring stops where the tree cannot be made
# private.
execute_process(COMMAND bash "${CMAKE_SOURCE_DIR}/tools/private-build-folder.sh" "${CMAKE_BINARY_DIR}"
                RESULT_VARIABLE private_rc ERROR_VARIABLE private_error)
if(NOT private_rc EQUAL 0)
  string(STRIP "${private_error}" private_error)
  message(FATAL_ERROR "${private_error}")
endif()
