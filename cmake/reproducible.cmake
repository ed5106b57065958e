# Two builds of one commit are the same bit for bit, wherever and whenever
# they are made, so that a package can be checked against its source
# (docs/builds.md). What would otherwise differ:
#
# - The time: SOURCE_DATE_EPOCH where it is set, else the commit's time (the
#   changelog's in a tree that is no clone), dates the man pages, the
#   packages' files and the copies below; tensum_epoch holds it.
# - The folders: the host compilers map the source and build folders to "."
#   in what they record.
# - nvcc's device debug information, which no prefix map reaches: it records
#   the folder the compiler ran in, each source's path and its modification
#   time. tensum's CUDA sources are therefore compiled from copies in the
#   build tree dated tensum_epoch, through cmake/relative_paths.sh, which
#   names what is below the build folder relative to it and the folder itself
#   /proc/self/cwd. Its intermediate files are named for the object (-objtemp)
#   rather than for nvcc's process, and its internal symbols' names are
#   seeded with a fixed seed and the source's relative path.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(tensum_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE tensum_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT tensum_epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CHANGELOG.md tensum_epoch %s UTC)
  endif()
endif()
if(NOT tensum_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is no number of seconds: ${tensum_epoch}")
endif()
# Rewritten only when it changes, so that the copies are dated anew then.
file(CONFIGURE OUTPUT generated/epoch CONTENT "${tensum_epoch}\n")

add_library(tensum_reproducible INTERFACE)
target_compile_options(tensum_reproducible INTERFACE
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.;-ffile-prefix-map=${PROJECT_BINARY_DIR}=.>"
  "$<$<COMPILE_LANGUAGE:CUDA>:-objtemp;-frandom-seed=tensum>")

# tensum_copy_sources(TARGET SOURCE...): TARGET compiles the copies of
# SOURCEs (paths in the source tree), made in the build tree with the headers
# beside them.
function(tensum_copy_sources target)
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/*.h)
  set(copies "")
  foreach(file IN LISTS ARGN headers)
    set(copy ${PROJECT_BINARY_DIR}/source/${file})
    add_custom_command(OUTPUT ${copy}
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${file} ${copy}
      COMMAND touch -m -d @${tensum_epoch} ${copy}
      DEPENDS ${PROJECT_SOURCE_DIR}/${file} ${PROJECT_BINARY_DIR}/generated/epoch VERBATIM)
    list(APPEND copies ${copy})
  endforeach()
  # cudafe++ seeds the names of internal symbols with the source's absolute
  # path, which nvcc finds itself.
  foreach(file IN LISTS ARGN)
    set_property(SOURCE ${PROJECT_BINARY_DIR}/source/${file} APPEND PROPERTY COMPILE_OPTIONS
                 -Xcudafe --orig_src_path_name=source/${file})
  endforeach()
  target_sources(${target} PRIVATE ${copies})
  set_property(TARGET ${target} PROPERTY CUDA_COMPILER_LAUNCHER
               ${PROJECT_SOURCE_DIR}/cmake/relative_paths.sh ${PROJECT_BINARY_DIR} ${CMAKE_CUDA_COMPILER_LAUNCHER})
  target_link_libraries(${target} PRIVATE tensum_reproducible)
endfunction()
