# The man pages, tensum(1) and tensum-healthcheck(8), made from their scdoc
# sources in docs/man where scdoc is installed, and installed by every
# package compressed, as man reads them and Debian and RPM ship them. scdoc
# dates a page SOURCE_DATE_EPOCH.
find_program(TENSUM_SCDOC scdoc)
if(NOT TENSUM_SCDOC)
  message(STATUS "scdoc is not installed: the man pages are not made (apt-get install scdoc)")
  return()
endif()
set(man_pages "")
foreach(page tensum.1 tensum-healthcheck.8)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
  set(out ${PROJECT_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${out} ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${tensum_epoch}
            ${CMAKE_COMMAND} -DIN=${source} -DOUT=${out} -DGUIDE=${PROJECT_SOURCE_DIR}/docs/clusters.md
            -DSCDOC=${TENSUM_SCDOC} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/docs/clusters.md ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
            ${PROJECT_BINARY_DIR}/generated/epoch
    VERBATIM)
  list(APPEND man_pages ${out})
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
