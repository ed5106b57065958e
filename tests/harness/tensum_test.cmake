# The declaring function of tensum's tests. Each area's CMakeLists.txt states
# its cases as calls of it, one a row.
set(harness ${CMAKE_CURRENT_LIST_DIR})
# Arguments that tensum must ignore.
set(odd_args --help -v 42 "a b" -- "%s%n" " ")
# NVIDIA's cuobjdump and compute-sanitizer, which the test `tools` installs.
set(tools ${work}/tools)
# Runs a program on a node of the test's own (driver/node.sh).
set(node ${CMAKE_CURRENT_LIST_DIR}/../driver/node.sh)

# tensum_program(VAR TARGET): VAR is what runs the program TARGET in a test.
# A cross build's programs run under the toolchain's emulator (qemu-user),
# which CTest puts only before a test command that is itself a target, and
# tensum's tests run theirs through harnesses: VAR is then a script beside
# the tests that runs TARGET under it.
function(tensum_program var target)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
    return()
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
  file(GENERATE OUTPUT ${work}/emulated/${target}
       CONTENT "#!/bin/sh\nexec \"${emulator}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(${var} ${work}/emulated/${target} PARENT_SCOPE)
endfunction()
# A cross build's programs run under the emulator, which reads the target's
# sysroot: on a node of a test's own, a user besides root needs both too.
set(node_needs "")
foreach(part IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
  if(IS_ABSOLUTE "${part}")
    list(APPEND node_needs --needs ${part})
  endif()
endforeach()
# run_tensum, run_tensum_host, ...: what runs each program of the tests.
foreach(program tensum tensum_host tensum_inject tensum_oldest tensum_newest tensum_floor
                holds_nothing driver_version tensum_healthcheck healthcheck_parts)
  tensum_program(run_${program} ${program})
endforeach()
# The GPU probe, which tells the harnesses whether there is a GPU
# (has_gpu in harness.sh): the benchmark's floor program.
set(gpu_probe TENSUM_GPU_PROBE=${run_tensum_floor})

# A test that cannot run in this build or on this machine, reported as
# skipped, with the reason.
function(tensum_skipped_test name reason)
  add_test(NAME ${name} COMMAND sh -c "echo \"SKIP: $0\"; exit 77" ${reason})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# tensum_once_test(NAME KEY COMMAND...): a test whose answer depends on
# nothing of this tree but KEY: "sources" (it reads only the source tree) or
# a toolkit's version. A run of several trees (.ci/run) proves it in one
# (harness/once.sh). A tree configured to reuse the answers of another
# (TENSUM_REUSE_ANSWERS, as in .ci/run's later lanes) runs these tests last
# and any other runs them first, so that the tree that records them has most
# often passed them when another comes to them.
function(tensum_once_test name key)
  add_test(NAME ${name} COMMAND ${harness}/once.sh ${name} ${key} ${PROJECT_BINARY_DIR} -- ${ARGN})
  set(cost 1000)
  if(DEFINED ENV{TENSUM_REUSE_ANSWERS})
    set(cost -1)
  endif()
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 COST ${cost})
endfunction()

# tensum_test(NAME name [PROGRAM command...] [REQUIRES what...] [ENV var=value...]
#             [UNSET var...] [FIXTURES fixture...] [NODE option...] [STDIN closed]
#             [STDOUT file|pipe|full|closed] [STDERR file|closed] [WATCH var]
#             (SUCCESS | FAILURE [EXPECTED | regex...] [MATCHING regex...]) [ABSENT regex])
#
# Runs PROGRAM (the built tensum, ${run_tensum}, by default) through
# expect.sh, and again with odd arguments as NAME.args. SUCCESS: exit 0,
# exactly "30\n" and nothing on standard error. FAILURE: exit 1, nothing on
# standard output, and standard error exactly one line for each regex, in
# order, matching it (the whole diagnostic, so that no misleading line
# passes); EXPECTED: standard error is exactly the lines of the file
# expected/NAME.stderr beside the calling CMakeLists.txt, as they are printed
# but for {NAME}, which stands for a value that the list expected_values
# (NAME=VALUE...) gives; MATCHING: some line matching each regex, for a diagnostic whose
# every line is not known; ABSENT: no line matching it. WATCH: the variable
# names a file to the program, which must stay empty. REQUIRES: gpu, no_gpu,
# no_driver, gpu_of_other_major=ARCH or built=PATH; the test is skipped
# elsewhere. NODE: the program runs on a node of the test's own, which the
# options of driver/node.sh describe (none: a node without NVIDIA's modules
# and GPUs), whatever this machine has; skipped without root.
function(tensum_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "SUCCESS;EXPECTED" "NAME;STDIN;STDOUT;STDERR;WATCH;ABSENT"
                        "PROGRAM;REQUIRES;ENV;UNSET;FIXTURES;FAILURE;MATCHING;NODE")
  if("FAILURE" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    set(arg_FAILURE_GIVEN ON)
  endif()
  if("NODE" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    set(arg_NODE_GIVEN ON)
  endif()
  if(NOT arg_NAME OR arg_UNPARSED_ARGUMENTS OR NOT (arg_SUCCESS OR arg_FAILURE OR arg_FAILURE_GIVEN))
    message(FATAL_ERROR "tensum_test(${ARGV}): a NAME and SUCCESS or FAILURE are needed")
  endif()
  set(run ${harness}/expect.sh)
  foreach(what IN LISTS arg_REQUIRES)
    list(APPEND run --require=${what})
  endforeach()
  foreach(option STDIN STDOUT STDERR WATCH)
    if(arg_${option})
      string(TOLOWER ${option} flag)
      list(APPEND run --${flag}=${arg_${option}})
    endif()
  endforeach()
  if(arg_SUCCESS)
    list(APPEND run --success)
  else()
    list(APPEND run --failure)
  endif()
  if(arg_EXPECTED)
    set(file ${CMAKE_CURRENT_SOURCE_DIR}/expected/${arg_NAME}.stderr)
    if(NOT EXISTS ${file} OR arg_FAILURE)
      message(FATAL_ERROR "tensum_test(${arg_NAME}): EXPECTED needs ${file}, and no regex")
    endif()
    list(APPEND run --expected ${file})
    foreach(value IN LISTS expected_values)
      list(APPEND run --value ${value})
    endforeach()
  endif()
  foreach(regex IN LISTS arg_FAILURE)
    list(APPEND run --line ${regex})
  endforeach()
  foreach(regex IN LISTS arg_MATCHING)
    list(APPEND run --match ${regex})
  endforeach()
  if(arg_ABSENT)
    list(APPEND run --absent ${arg_ABSENT})
  endif()
  if(NOT arg_PROGRAM)
    set(arg_PROGRAM ${run_tensum})
  endif()
  if(arg_NODE OR arg_NODE_GIVEN)
    list(INSERT run 1 --require=root)
    set(arg_PROGRAM ${node} ${arg_NODE} ${node_needs} -- ${arg_PROGRAM})
  endif()
  add_test(NAME ${arg_NAME} COMMAND ${run} -- ${arg_PROGRAM})
  add_test(NAME ${arg_NAME}.args COMMAND ${run} -- ${arg_PROGRAM} ${odd_args})
  set(env ${gpu_probe} ${arg_ENV})
  list(TRANSFORM arg_UNSET APPEND "=unset:")
  set_tests_properties(${arg_NAME} ${arg_NAME}.args PROPERTIES
    SKIP_RETURN_CODE 77 ENVIRONMENT "${env}" ENVIRONMENT_MODIFICATION "${arg_UNSET}")
  if(arg_FIXTURES)
    set_tests_properties(${arg_NAME} ${arg_NAME}.args PROPERTIES FIXTURES_REQUIRED "${arg_FIXTURES}")
  endif()
endfunction()

# Every test of the calling area takes one core (tests/CMakeLists.txt).
function(tensum_take_cores)
  get_property(area_tests DIRECTORY PROPERTY TESTS)
  set_tests_properties(${area_tests} PROPERTIES RESOURCE_GROUPS cores:1)
endfunction()
