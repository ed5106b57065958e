# Where ccache is installed, every compile goes through it, with its cache in
# the download cache's folder (TENSUM_CACHE, as scripts/layout.sh has it),
# so that every clone and build tree of the user's shares it: a fresh clone
# rebuilds the device code in seconds. Paths below the source tree are
# hashed relative to it. A launcher the user chose (CMAKE_<LANG>_COMPILER_LAUNCHER)
# is used instead; -DTENSUM_CCACHE=OFF turns it off.
find_program(TENSUM_CCACHE ccache DOC "The compiler cache that the builds go through (OFF: none)")
if(NOT TENSUM_CCACHE)
  return()
endif()
if(DEFINED ENV{TENSUM_CACHE})
  set(tensum_cache $ENV{TENSUM_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(tensum_cache $ENV{XDG_CACHE_HOME}/tensum)
elseif(DEFINED ENV{HOME})
  set(tensum_cache $ENV{HOME}/.cache/tensum)
else()
  set(tensum_cache /root/.cache/tensum)
endif()
foreach(lang C CXX CUDA)
  if(NOT DEFINED CMAKE_${lang}_COMPILER_LAUNCHER)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_DIR=${tensum_cache}/ccache
        CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} ${TENSUM_CCACHE})
  endif()
endforeach()
