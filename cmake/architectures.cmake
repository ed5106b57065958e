# Sets OUT to machine code for the oldest architecture of each major
# generation that the CUDA compiler supports, so that no supported GPU has to
# JIT-compile the device code, and PTX of the oldest of them for GPUs newer than
# the toolkit. With CUDA 13.0: 75-real;80-real;90-real;100-real;110-real;
# 120-real;75-virtual. CMake's own all-major keeps the newest PTX instead, and
# takes its list from a table of its own rather than from the compiler.
function(tensum_default_architectures out)
  execute_process(COMMAND "${CMAKE_CUDA_COMPILER}" --list-gpu-code
                  OUTPUT_VARIABLE listed RESULT_VARIABLE failed)
  string(REGEX MATCHALL "sm_[0-9]+" codes "${listed}")
  if(failed OR NOT codes)
    message(FATAL_ERROR "${CMAKE_CUDA_COMPILER} --list-gpu-code listed no architectures; "
                        "set CMAKE_CUDA_ARCHITECTURES")
  endif()
  string(REPLACE "sm_" "" codes "${codes}")
  list(SORT codes COMPARE NATURAL)
  set(archs "")
  set(majors "")
  foreach(code IN LISTS codes)
    math(EXPR major "${code} / 10")
    if(NOT major IN_LIST majors)
      list(APPEND majors ${major})
      list(APPEND archs ${code}-real)
    endif()
  endforeach()
  list(GET codes 0 oldest)
  list(APPEND archs ${oldest}-virtual)
  set(${out} "${archs}" PARENT_SCOPE)
endfunction()
