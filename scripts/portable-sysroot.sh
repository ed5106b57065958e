#!/usr/bin/env bash
# Lays out in DIR (default: toolkits/portable beside this script's folder) a
# sysroot of Debian 11's gcc 10 and glibc 2.31, unpacked from its packages,
# with gcc/g++ wrappers that compile and link against it and a CMake
# toolchain file that names them. A build made with it needs nothing newer
# than the glibc its symbols name (2.17 for tensum), so it starts on every
# distribution a GPU node runs. Nothing is installed system-wide; gcc 10 runs
# with this machine's own binutils and libraries (libisl, libmpc, libmpfr,
# libgmp, libzstd).
#   portable-sysroot.sh [DIR]
# Then: cmake -S . -B build-portable --toolchain DIR/toolchain.cmake
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:-$here/../toolkits/portable}

gcc=10.2.1-6 glibc=2.31-13+deb11u11
packages=("gcc-10=$gcc" "g++-10=$gcc" "cpp-10=$gcc" "libgcc-10-dev=$gcc" "libstdc++-10-dev=$gcc"
          "libgcc-s1=$gcc" "libstdc++6=$gcc" "libc6=$glibc" "libc6-dev=$glibc"
          linux-libc-dev=5.10.223-1 libcrypt1=1:4.4.18-4 libcrypt-dev=1:4.4.18-4)

# shellcheck source=lib.sh
. "$here/lib.sh"
if ! layout_is "$dir" "${packages[*]}"; then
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
      target=$(readlink "$link")
      ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link"
    done

  mkdir -p "$dir/bin"
  for tool in gcc g++; do
    # The sysroot is passed explicitly, and the variables through which a
    # machine's own libraries and headers would slip into the search are
    # dropped.
    cat >"$dir/bin/$tool" <<WRAPPER
#!/bin/sh
# $tool 10 of the sysroot beside this folder, against its glibc 2.31.
root=\$(dirname "\$(readlink -f "\$0")")/../sysroot
unset LIBRARY_PATH CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH GCC_EXEC_PREFIX COMPILER_PATH
exec "\$root/usr/bin/x86_64-linux-gnu-$tool-10" --sysroot="\$root" "\$@"
WRAPPER
    chmod +x "$dir/bin/$tool"
  done

  # CMAKE_SYSROOT would also re-root the search for the CUDA toolkit, so only
  # the compilers know of the sysroot.
  cat >"$dir/toolchain.cmake" <<'TOOLCHAIN'
# Builds that start on glibc 2.17 and newer: gcc 10 and glibc 2.31 of the
# sysroot beside this file, for the host code and as nvcc's host compiler.
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/bin/gcc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/bin/g++)
set(CMAKE_CUDA_HOST_COMPILER ${CMAKE_CURRENT_LIST_DIR}/bin/g++)
set(TENSUM_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/sysroot)
TOOLCHAIN
  complete_folder "${packages[*]}"
fi
"$dir/bin/g++" --version | head -n 1
