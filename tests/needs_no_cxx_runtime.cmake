# Fails when the launcher's binary needs the C++ runtime library: mapping it
# costs a long-running supervisor more than a megabyte of resident memory, and
# a single function-level static with a guard is enough to pull it in.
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
