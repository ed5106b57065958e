# CPack's post-build step: packs the .tar.gz packages again, as GNU tar and
# gzip do reproducibly. CPack's own archive carries the builder's user and
# the packaging time; the .deb and .rpm take SOURCE_DATE_EPOCH, set in
# CPackProjectConfig.cmake.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(staged ${package}.unpacked)
  file(REMOVE_RECURSE ${staged})
  file(MAKE_DIRECTORY ${staged})
  execute_process(COMMAND tar -xzf ${package} -C ${staged} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB top RELATIVE ${staged} ${staged}/*)
  execute_process(
    COMMAND tar -c --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
            --mtime=@$ENV{SOURCE_DATE_EPOCH} -C ${staged} ${top}
    COMMAND gzip -9 -n
    OUTPUT_FILE ${package} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${staged})
endforeach()
