#!/usr/bin/env bash
# Lays out in DIR a CUDA toolkit that compiles for aarch64 GPU nodes (CUDA's
# target "sbsa": Grace Hopper, Grace Blackwell and other Arm servers) on this
# x86-64 machine: the programs and headers of an installed toolkit, by links,
# and the target's runtime libraries from NVIDIA's aarch64 wheel on the
# Python package index. Nothing of the installed toolkit is written.
#   arm64-toolkit.sh [DIR] [--cuda12]
#     CUDA 13.0: the toolkit of nvcc on PATH or /usr/local/cuda, with the
#       runtime of the wheel nvidia-cuda-runtime 13.0.96; DIR by default a
#       folder of the download cache that toolkits/cuda-13.0-arm64 beside
#       this script's folder links to (layout.sh)
#     --cuda12: the CUDA 12.4 toolkit that cuda12-toolkit.sh lays out in
#       toolkits/cuda-12.4, with the 12.9 runtime of nvidia-cuda-runtime-cu12
#       (12.4's wheel has no static runtime); toolkits/cuda-12.4-arm64
# Then: cmake --workflow --preset portable-arm64 (or portable-arm64-cuda12),
# after portable-sysroot.sh --arm64.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cuda=13.0 dir=''
for arg; do
  case $arg in
  --cuda12) cuda=12.4 ;;
  -*) echo "arm64-toolkit.sh: unknown option $arg" >&2; exit 2 ;;
  *) dir=$arg ;;
  esac
done
if [ $cuda = 13.0 ]; then
  nvcc=$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)
  wheel=nvidia-cuda-runtime==13.0.96 libraries=nvidia/cu13/lib
else
  nvcc=$here/../toolkits/cuda-12.4/bin/nvcc
  wheel=nvidia-cuda-runtime-cu12==12.9.79 libraries=nvidia/cuda_runtime/lib
fi

# shellcheck source=layout.sh
. "$here/layout.sh"
require_debian
# The toolkit that nvcc belongs to, as nvcc itself tells it: the nvcc on PATH
# may be a script that execs the toolkit's own, so its path says nothing.
source='' version=''
if [ -x "$nvcc" ]; then
  top=$("$nvcc" --dryrun -x cu -E /dev/null 2>&1 | sed -n 's/^#\$ TOP=//p')
  source=$(cd "${top:-/nonexistent}" 2>/dev/null && pwd -P) || source=''
  version=$("$nvcc" --version | sed -n 's/.*release \([0-9]*\.[0-9]*\).*/\1/p')
fi
layout="$source $wheel"
shared_layout "cuda-$cuda-arm64" "$layout"
if [ -n "$source" ] && layout_is "$dir" "$layout"; then
  echo "CUDA $cuda for aarch64 in $dir"
  exit 0
fi
claim_folder "$dir"
if [ -z "$source" ]; then
  echo "arm64-toolkit.sh: no CUDA $cuda compiler at $nvcc$([ $cuda = 13.0 ] || echo ': run cuda12-toolkit.sh first')" >&2
  exit 1
fi
if [ "$version" != $cuda ]; then
  echo "arm64-toolkit.sh: $nvcc is CUDA $version, and this script lays out the aarch64 files of CUDA $cuda" >&2
  exit 1
fi
fetch_wheels "$dir/.downloads" --no-deps --platform manylinux2014_aarch64 --only-binary=:all: -- "$wheel" || {
  status=$?
  [ $status -eq "$offline" ] && exit $status
  echo "arm64-toolkit.sh: pin a version of $wheel that the index serves for aarch64 in this script" >&2
  exit 1
}
unzip -qo "$dir"/.downloads/*.whl "$libraries/*" -d "$dir/.downloads"

# nvcc takes its tools, headers and libraries from the folder above its own
# path (nvcc.profile), links left as they are: bin/ links to the toolkit's
# programs, beside a copy of its profile.
mkdir -p "$dir/bin" "$dir/targets/sbsa-linux/lib"
# nvcc itself is the real program, not the script of a toolkit that
# cuda12-toolkit.sh laid out, which would start it by that toolkit's path.
for program in "$source"/bin/*; do
  case $(basename "$program") in
  nvcc.profile | nvcc | nvcc.real) ;;
  *) ln -s "$program" "$dir/bin/" ;;
  esac
done
if [ -e "$source/bin/nvcc.real" ]; then
  ln -s "$source/bin/nvcc.real" "$dir/bin/nvcc"
else
  ln -s "$source/bin/nvcc" "$dir/bin/nvcc"
fi
cp "$source/bin/nvcc.profile" "$dir/bin/"
nvcc_by_own_path "$dir"
ln -s "$source/nvvm" "$dir/nvvm"
# The headers are the same for both targets.
ln -s "$source/include" "$dir/include"
ln -s ../../include "$dir/targets/sbsa-linux/include"
cp "$dir/.downloads/$libraries"/lib*.a "$dir/.downloads/$libraries"/libcudart.so.* "$dir/targets/sbsa-linux/lib/"
(cd "$dir/targets/sbsa-linux/lib" && ln -s libcudart.so.* libcudart.so)
if [ $cuda = 12.4 ]; then
  # As in cuda12-toolkit.sh: 12.9's device runtime is newer than nvlink 12.4
  # takes, and tensum has no relocatable device code that would use it.
  rm "$dir/targets/sbsa-linux/lib/libcudadevrt.a"
  ar rc "$dir/targets/sbsa-linux/lib/libcudadevrt.a"
fi
# nvcc links from lib64 (or lib); CMake 3.25 looks for the target's files
# under Jetson's name, aarch64-linux.
ln -s targets/sbsa-linux/lib "$dir/lib"
ln -s lib "$dir/lib64"
ln -s sbsa-linux "$dir/targets/aarch64-linux"
rm -rf "$dir/.downloads"
complete_folder "$layout"
echo "CUDA $cuda for aarch64 in $dir"
