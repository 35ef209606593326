# Fails when the launcher's binary needs the C++ runtime library (why: HACKING.md).
execute_process(COMMAND ${READELF} --dynamic ${BINARY}
                OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${BINARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
message(STATUS "${BINARY} needs: ${needed}")
if(needed MATCHES "libstdc\\+\\+|libc\\+\\+")
  message(FATAL_ERROR "the launcher needs the C++ runtime: ${needed}")
endif()
