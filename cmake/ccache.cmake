# Where ccache is installed, every compile goes through it, with its cache in
# the download cache's folder (TENSUM_CACHE, else tensum/ in the XDG cache folder),
# so that every clone and build tree of the user's shares it: a fresh clone
# rebuilds the device code in seconds. Paths below the source tree are
# hashed relative to it. A launcher the user chose (CMAKE_<LANG>_COMPILER_LAUNCHER)
# is used instead; -DTENSUM_CCACHE=OFF turns it off.
find_program(TENSUM_CCACHE ccache DOC "The compiler cache that the builds go through (OFF: none)")
if(NOT TENSUM_CCACHE)
  return()
endif()
# The download cache's folder, as the scripts find it.
execute_process(COMMAND bash -c ". \"$1\" && printf %s \"$cache_root\"" bash ${PROJECT_SOURCE_DIR}/scripts/layout.sh
                OUTPUT_VARIABLE tensum_cache RESULT_VARIABLE failed)
if(failed OR NOT tensum_cache)
  message(WARNING "scripts/layout.sh names no cache folder: builds go without the compiler cache")
  return()
endif()
foreach(lang C CXX CUDA)
  if(NOT DEFINED CMAKE_${lang}_COMPILER_LAUNCHER)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_DIR=${tensum_cache}/ccache
        CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} ${TENSUM_CCACHE})
  endif()
endforeach()
