# Packages of the installed tree (cpack, or the package presets): a .tar.gz
# for any distribution, a .deb and, where rpmbuild is found, an .rpm. The
# package is named for the CUDA major version it was built with, since that
# decides the drivers it runs on; the 12.x and 13.x packages install the same
# file and so conflict with each other. A build that is not portable (no
# sysroot of an old glibc) needs the build machine's glibc: its packages say
# "native" in their names, so that a repository never holds two different
# files under one name.
include(GNUInstallDirs)
set(TENSUM_PACKAGER "The tensum developers <tensum@packages.invalid>" CACHE STRING
    "Who builds the packages, as \"Name <address>\": their Maintainer and Packager")
set(TENSUM_HOMEPAGE "" CACHE STRING "The packages' homepage (Homepage, URL), if any")

# The compiler's version, and the runtime's where it differs (a 12.4 toolkit
# with the 12.9 static runtime).
set(cuda "${CUDAToolkit_VERSION_MAJOR}.${CUDAToolkit_VERSION_MINOR}")
set(built_with "CUDA ${cuda}")
if(NOT tensum_runtime_version VERSION_EQUAL cuda)
  string(APPEND cuda "-runtime${tensum_runtime_version}")
  string(APPEND built_with " and its ${tensum_runtime_version} runtime")
endif()
set(native "")
if(NOT TENSUM_SYSROOT)
  set(native -native)
endif()
set(CPACK_PACKAGE_NAME tensum-cuda${CUDAToolkit_VERSION_MAJOR}${native})
set(CPACK_PACKAGE_VENDOR "The tensum developers")
set(CPACK_PACKAGE_CONTACT "${TENSUM_PACKAGER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${TENSUM_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "End-to-end check of an NVIDIA driver, GPU and CUDA runtime")
# Lines of at most 79 characters, as Debian and RPM show them.
set(CPACK_PACKAGE_DESCRIPTION
    "tensum sums three integers on the default GPU with Thrust's reduce and\n"
    "prints 30: the driver loads, a context is made, a library kernel runs and\n"
    "its result comes back. Any failure ends with exit status 1 and a\n"
    "diagnostic that names its cause and the fix. tensum-healthcheck, in\n"
    "libexec/tensum, runs it on every GPU of a node for Slurm and Node Problem\n"
    "Detector.\n"
    "Built with ${built_with}.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})

# The documentation folder is the package's, as Debian and RPM have it.
if("$CACHE{CMAKE_INSTALL_DOCDIR}" STREQUAL "")
  set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
endif()
install(FILES LICENSE NOTICE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What of others' code the package carries, as SPDX, beside the NOTICE:
# made once tensum is linked, from what the build used.
find_file(TENSUM_THRUST_VERSION_H thrust/version.h PATHS ${CUDAToolkit_INCLUDE_DIRS}
          PATH_SUFFIXES cccl NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
file(STRINGS ${TENSUM_THRUST_VERSION_H} thrust REGEX "^#define THRUST_VERSION [0-9]+")
string(REGEX MATCH "[0-9]+" thrust "${thrust}")
set(spdx ${PROJECT_BINARY_DIR}/${CPACK_PACKAGE_NAME}.spdx)
add_custom_command(OUTPUT ${spdx}
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${tensum_epoch}
          ${CMAKE_COMMAND} -DOUT=${spdx} -DNAME=${CPACK_PACKAGE_NAME} -DVERSION=${PROJECT_VERSION}
          -DRUNTIME=${tensum_runtime_version} -DTHRUST=${thrust} -DGCC=${CMAKE_CXX_COMPILER_VERSION}
          -DTENSUM=$<TARGET_FILE:tensum> -DREADELF=${CMAKE_READELF} -P ${PROJECT_SOURCE_DIR}/cmake/spdx.cmake
  DEPENDS tensum ${PROJECT_SOURCE_DIR}/cmake/spdx.cmake ${PROJECT_SOURCE_DIR}/cmake/glibc_floor.cmake
          ${PROJECT_BINARY_DIR}/generated/epoch VERBATIM)
add_custom_target(spdx ALL DEPENDS ${spdx})
install(FILES ${spdx} DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME tensum-${PROJECT_VERSION}-cuda${cuda}${native}-linux-${CMAKE_SYSTEM_PROCESSOR})
# CPack stages in PACKAGE_DIRECTORY/_CPack_Packages/TAG/GENERATOR and empties
# that folder first: the presets share packages/, so each build's packages
# stage in a folder of their own, or two trees packed at once would empty
# each other's.
set(CPACK_TOPLEVEL_TAG ${CPACK_PACKAGE_FILE_NAME})
set(CPACK_PACKAGE_CHECKSUM SHA256)

# The target's architecture, not this machine's, which the generators would
# take (a cross build for aarch64).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PROVIDES tensum)
set(CPACK_DEBIAN_PACKAGE_CONFLICTS tensum)
# What Debian asks of a package beyond the others carry: a copyright file and
# a changelog of Debian's format in the documentation folder, and lintian's
# overrides for what is so on purpose (packaging/lintian-overrides). They are
# installed into the .deb alone, by debian/install.cmake of the build tree.
set(debian ${PROJECT_BINARY_DIR}/debian)
file(READ ${PROJECT_SOURCE_DIR}/NOTICE notice)
file(CONFIGURE OUTPUT ${debian}/copyright CONTENT "${notice}
On Debian systems, the Apache License, Version 2.0 is also in
/usr/share/common-licenses/Apache-2.0.
")
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${tensum_epoch})
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
file(CONFIGURE OUTPUT ${debian}/changelog CONTENT "\
${CPACK_PACKAGE_NAME} (${PROJECT_VERSION}) unstable; urgency=medium

  * Version ${PROJECT_VERSION}: CHANGELOG.md, beside this file, says what it changed.

 -- ${TENSUM_PACKAGER}  ${changelog_date}
")
execute_process(COMMAND gzip -9 -n -c INPUT_FILE ${debian}/changelog OUTPUT_FILE ${debian}/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/lintian-overrides ${debian}/lintian-overrides @ONLY)
file(CONFIGURE OUTPUT ${debian}/install.cmake @ONLY CONTENT [==[
# file(INSTALL) puts the files below DESTDIR, the staging folder.
set(usr "${CPACK_PACKAGING_INSTALL_PREFIX}")
file(INSTALL "@debian@/copyright" "@debian@/changelog.gz" DESTINATION "${usr}/@CMAKE_INSTALL_DOCDIR@"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "@debian@/lintian-overrides" DESTINATION "${usr}/share/lintian/overrides"
     RENAME "@CPACK_PACKAGE_NAME@" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]==])

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "Apache-2.0")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_PACKAGER "${TENSUM_PACKAGER}")
if(TENSUM_HOMEPAGE)
  set(CPACK_RPM_PACKAGE_URL "${TENSUM_HOMEPAGE}")
endif()
# The folders that the filesystem package owns are not this package's.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/libexec /usr/share/man /usr/share/man/man1
    /usr/share/man/man8)
set(CPACK_RPM_PACKAGE_AUTOPROV OFF)
set(CPACK_RPM_PACKAGE_PROVIDES tensum)
set(CPACK_RPM_PACKAGE_CONFLICTS tensum)
# rpmbuild would strip tensum of its debug information and add .build-id
# links: the packaged file is the built one.
# Its build time and host are SOURCE_DATE_EPOCH and no host's name, so that
# two builds of one commit give the same package.
set(CPACK_RPM_SPEC_MORE_DEFINE
    "%global __os_install_post %{nil}\n%global debug_package %{nil}\n%global _build_id_links none
%global source_date_epoch_from_changelog 0\n%global use_source_date_epoch_as_buildtime 1
%global clamp_mtime_to_source_date_epoch 1\n%global _buildhost reproducible\n%global packager ${TENSUM_PACKAGER}")

if(NOT DEFINED CPACK_GENERATOR)
  set(CPACK_GENERATOR TGZ DEB)
  find_program(TENSUM_RPMBUILD rpmbuild)
  if(NOT TENSUM_RPMBUILD)
    message(STATUS "rpmbuild was not found: no .rpm package")
  elseif(PROJECT_BINARY_DIR MATCHES " ")
    # rpmbuild refuses such paths.
    message(STATUS "the build folder's path has a space, which rpmbuild refuses: no .rpm package")
  else()
    list(APPEND CPACK_GENERATOR RPM)
  endif()
endif()

# The .deb's glibc floor is read off the built tensum when it is packaged:
# dpkg-shlibdeps would take it from this machine's glibc instead. rpmbuild
# finds the symbol versions itself.
string(CONFIGURE [==[
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} @tensum_epoch@)
endif()
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_SCRIPTS "@debian@/install.cmake")
endif()
include("@PROJECT_SOURCE_DIR@/cmake/glibc_floor.cmake")
tensum_glibc_floor(glibc "@CMAKE_READELF@" "$<TARGET_FILE:tensum>")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${glibc})")
]==] read_floor @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake CONTENT "${read_floor}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_tarball.cmake)
# CPack leaves CPACK_GENERATOR set to its source generators: the tests ask
# this instead.
set(TENSUM_PACKAGE_GENERATORS ${CPACK_GENERATOR})
include(CPack)
