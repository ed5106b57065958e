# Fails when the main object calls a CUDA runtime function that the
# fault injector neither answers (WRAPPED) nor leaves to the real runtime on
# purpose (UNWRAPPED): such a call would reach the real runtime, fail for lack
# of a driver, and make a fault-injection test pass for the wrong reason.
#   cmake -DNM=nm -DOBJECT=main.o -DWRAPPED="a b" -DUNWRAPPED="c d" -P check_wrapped.cmake
cmake_minimum_required(VERSION 3.25)
separate_arguments(WRAPPED UNIX_COMMAND "${WRAPPED}")
separate_arguments(UNWRAPPED UNIX_COMMAND "${UNWRAPPED}")
execute_process(COMMAND "${NM}" -u "${OBJECT}" OUTPUT_VARIABLE undefined COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "(^|\n) *U (_*cuda[A-Za-z0-9_]*)" lines "${undefined}")
set(unknown "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE ".* U " "" call "${line}")
  if(NOT call IN_LIST WRAPPED AND NOT call IN_LIST UNWRAPPED)
    list(APPEND unknown ${call})
  endif()
endforeach()
if(unknown)
  list(JOIN unknown " " unknown)
  message(FATAL_ERROR "The main object calls CUDA runtime functions that tests/fault/CMakeLists.txt "
                      "does not list for the fault injector: ${unknown}")
endif()
