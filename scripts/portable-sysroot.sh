#!/usr/bin/env bash
# Lays out in DIR a sysroot of Debian 11's gcc 10 and glibc 2.31, unpacked
# from its packages, with compiler wrappers that compile and link against it
# and a CMake toolchain file that names them. A build made with it needs
# nothing newer than the glibc its symbols name (2.17 for tensum), so it
# starts on every distribution a GPU node runs. Nothing is installed
# system-wide; gcc 10 runs with this machine's own libraries (libisl,
# libmpc, libmpfr, libgmp, libzstd).
#
# For this machine (x86-64) by default, DIR a folder of the download cache
# that toolkits/portable beside this script's folder links to (layout.sh);
# with --arm64, for aarch64 GPU nodes (Grace), toolkits/portable-arm64:
# Debian 11's cross compiler and binutils for
# aarch64, and qemu-user, through which the toolchain file runs the target's
# programs (CMake's try_run and the tests).
#   portable-sysroot.sh [--arm64] [DIR]
# Then: cmake --workflow --preset portable (portable-arm64, once
# arm64-toolkit.sh has laid out the CUDA toolkit for the target).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
target=x86_64 dir=''
for arg; do
  case $arg in
  --arm64) target=aarch64 ;;
  -*) echo "portable-sysroot.sh: unknown option $arg" >&2; exit 2 ;;
  *) dir=$arg ;;
  esac
done

if [ $target = x86_64 ]; then
  name=portable
  gcc=10.2.1-6 glibc=2.31-13+deb11u11
  packages=("gcc-10=$gcc" "g++-10=$gcc" "cpp-10=$gcc" "libgcc-10-dev=$gcc" "libstdc++-10-dev=$gcc"
            "libgcc-s1=$gcc" "libstdc++6=$gcc" "libc6=$glibc" "libc6-dev=$glibc"
            linux-libc-dev=5.10.223-1 libcrypt1=1:4.4.18-4 libcrypt-dev=1:4.4.18-4)
else
  name=portable-arm64
  gcc=10.2.1-6cross1 glibc=2.31-9cross4
  packages=("gcc-10-aarch64-linux-gnu=$gcc" "g++-10-aarch64-linux-gnu=$gcc" "cpp-10-aarch64-linux-gnu=$gcc"
            "gcc-10-aarch64-linux-gnu-base=$gcc" "libgcc-10-dev-arm64-cross=$gcc"
            "libstdc++-10-dev-arm64-cross=$gcc" "libgcc-s1-arm64-cross=$gcc" "libstdc++6-arm64-cross=$gcc"
            "libc6-arm64-cross=$glibc" "libc6-dev-arm64-cross=$glibc" linux-libc-dev-arm64-cross=5.10.13-1cross4
            binutils-aarch64-linux-gnu=2.35.2-2 qemu-user-static=1:5.2+dfsg-11+deb11u3)
fi

# shellcheck source=layout.sh
. "$here/layout.sh"
require_debian
shared_layout $name "${packages[*]}"
if layout_is "$dir" "${packages[*]}"; then
  "$dir/bin/g++" --version | head -n 1
  exit 0
fi
claim_folder "$dir"
fetch_debs "$dir/downloads" bullseye main "${packages[@]}" || {
  status=$?
  [ $status -eq "$offline" ] && exit $status
  echo "portable-sysroot.sh: the Debian archive does not serve these packages of suite" \
    "bullseye: ${packages[*]}; pin the versions that 'apt-cache madison' lists for it now" \
    "in this script's packages" >&2
  exit 1
}
root=$dir/sysroot
for deb in "$dir"/downloads/*.deb; do dpkg-deb -x "$deb" "$root"; done
rm -rf "$dir/downloads"

# The packages' absolute links (/lib64/ld-linux-x86-64.so.2, the .so links
# of the development packages) would lead out of the sysroot.
find "$root" -type l -lname '/*' -print0 |
  while IFS= read -r -d '' link; do
    target_path=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target_path")" "$link"
  done

# bin/NAME runs the sysroot's PROGRAM. The compilers' wrappers pass the
# sysroot explicitly, and drop the variables through which a machine's own
# libraries and headers would slip into the search.
mkdir -p "$dir/bin"
wrapper() {
  local name=$1 program=$2 flags='' libraries=''
  case $name in gcc | g++) flags=" --sysroot=\"\$root\"" ;; esac
  # Debian's cross binutils, which the cross compiler runs too, load their
  # own libbfd and libopcodes.
  [ $target = x86_64 ] ||
    libraries="export LD_LIBRARY_PATH=\"\$root/usr/lib/x86_64-linux-gnu\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}\""
  cat >"$dir/bin/$name" <<WRAPPER
#!/bin/sh
# $program of the sysroot beside this folder.
root=\$(dirname "\$(readlink -f "\$0")")/../sysroot
unset LIBRARY_PATH CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH GCC_EXEC_PREFIX COMPILER_PATH
$libraries
exec "\$root/usr/bin/$program"$flags "\$@"
WRAPPER
  chmod +x "$dir/bin/$name"
}

if [ $target = x86_64 ]; then
  for tool in gcc g++; do wrapper $tool x86_64-linux-gnu-$tool-10; done
  # CMAKE_SYSROOT would also re-root the search for the CUDA toolkit, so only
  # the compilers know of the sysroot.
  cat >"$dir/toolchain.cmake" <<'TOOLCHAIN'
# Builds that start on glibc 2.17 and newer: gcc 10 and glibc 2.31 of the
# sysroot beside this file, for the host code and as nvcc's host compiler.
# The files are named by their own path, not a link's.
get_filename_component(tensum_toolchain "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
get_filename_component(tensum_toolchain "${tensum_toolchain}" REALPATH)
set(CMAKE_C_COMPILER ${tensum_toolchain}/bin/gcc)
set(CMAKE_CXX_COMPILER ${tensum_toolchain}/bin/g++)
set(CMAKE_CUDA_HOST_COMPILER ${tensum_toolchain}/bin/g++)
set(TENSUM_SYSROOT ${tensum_toolchain}/sysroot)
TOOLCHAIN
else
  # The compiler finds as and ld in its own tree, and the build the other
  # binutils in bin/: the host's x86-64 ones cannot read aarch64 objects.
  for tool in gcc g++; do wrapper $tool aarch64-linux-gnu-$tool-10; done
  for tool in ar ranlib nm objcopy objdump readelf strip; do wrapper $tool aarch64-linux-gnu-$tool; done
  # qemu-user runs aarch64 programs with the target's loader and libraries
  # from the glibc root it is given; of its emulators only aarch64's is kept.
  find "$root/usr/bin" -name 'qemu-*' ! -name qemu-aarch64-static -delete
  rm -rf "$root/usr/share/doc" "$root/usr/share/man"
  # The compiler's programs carry 550 MB of debug information of no use here.
  strip --strip-debug "$root"/usr/lib/gcc-cross/aarch64-linux-gnu/10/{cc1,cc1plus,lto1}
  cat >"$dir/toolchain.cmake" <<'TOOLCHAIN'
# Builds for aarch64 GPU nodes that start on glibc 2.17 and newer: Debian 11's
# cross gcc 10 and glibc 2.31 of the sysroot beside this file, for the host
# code and as nvcc's host compiler, with nvcc of a toolkit that has the
# target's files (scripts/arm64-toolkit.sh). Programs of the target run
# under qemu-user, on the sysroot's glibc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
get_filename_component(tensum_toolchain "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
get_filename_component(tensum_toolchain "${tensum_toolchain}" REALPATH)
set(CMAKE_C_COMPILER ${tensum_toolchain}/bin/gcc)
set(CMAKE_CXX_COMPILER ${tensum_toolchain}/bin/g++)
set(CMAKE_CUDA_HOST_COMPILER ${tensum_toolchain}/bin/g++)
foreach(tool AR RANLIB NM OBJCOPY OBJDUMP READELF STRIP)
  string(TOLOWER ${tool} name)
  set(CMAKE_${tool} ${tensum_toolchain}/bin/${name} CACHE FILEPATH "The target's ${name}")
endforeach()
set(TENSUM_SYSROOT ${tensum_toolchain}/sysroot/usr/aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR ${tensum_toolchain}/sysroot/usr/bin/qemu-aarch64-static -L ${TENSUM_SYSROOT})
# Libraries are the target's: of the sysroot or of the CUDA compiler's own
# toolkit, never this machine's x86-64 ones. Programs are this machine's.
list(APPEND CMAKE_FIND_ROOT_PATH ${TENSUM_SYSROOT})
set(cuda_compiler "${CMAKE_CUDA_COMPILER}")
if(NOT cuda_compiler)
  set(cuda_compiler "$ENV{CUDACXX}")
endif()
if(cuda_compiler)
  # By its own path, as nvcc names it, not that of toolkits/NAME, a link.
  get_filename_component(cuda_toolkit "${cuda_compiler}" REALPATH)
  get_filename_component(cuda_toolkit "${cuda_toolkit}" DIRECTORY)
  get_filename_component(cuda_toolkit "${cuda_toolkit}" DIRECTORY)
  list(APPEND CMAKE_FIND_ROOT_PATH ${cuda_toolkit})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
TOOLCHAIN
fi
complete_folder "${packages[*]}"
"$dir/bin/g++" --version | head -n 1
