#!/usr/bin/env bash
# Lays out a CUDA 12.4 toolkit in DIR (default: a folder of the download
# cache that toolkits/cuda-12.4 beside this script's folder links to,
# layout.sh) from packages, installing nothing system-wide:
#   - Debian 13's nvidia-cuda-toolkit (non-free): nvcc, cicc, cudafe++,
#     fatbinary, nvlink, ptxas, bin2c and libdevice;
#   - NVIDIA's wheels on the Python package index: the runtime headers and the
#     shared runtime of 12.4 (through which CMake finds the library folder),
#     the crt headers, Thrust/CUB/libcu++ of 12.4, and the static runtime of
#     12.9, the only 12.x wheel that ships it (minor-version compatibility
#     lets 12.4's generated code use it).
# Then: cmake -S . -B build-cuda12 -DCMAKE_CUDA_COMPILER=DIR/bin/nvcc
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:-}

toolkit_deb=nvidia-cuda-toolkit=12.4.131~12.4.1-2
wheels=(nvidia-cuda-runtime-cu12==12.4.127 nvidia-cuda-nvcc-cu12==12.4.131
        nvidia-cuda-cccl-cu12==12.4.127.post1)
static_runtime=nvidia-cuda-runtime-cu12==12.9.79

# shellcheck source=layout.sh
. "$here/layout.sh"
require_debian
layout="$toolkit_deb ${wheels[*]} $static_runtime empty-cudadevrt"
shared_layout cuda-12.4 "$layout"
if layout_is "$dir" "$layout"; then
  "$dir/bin/nvcc" --version | tail -n 1
  exit 0
fi
claim_folder "$dir"
dl=$dir/.downloads
mkdir -p "$dl/deb" "$dl/wheels" "$dl/static" "$dl/x"

# The pins stay exact, so that the toolkit is the same wherever it is laid out.
unserved() {
  [ "$1" -eq "$offline" ] && exit "$1"
  echo "cuda12-toolkit.sh: $2 is no longer served; pin the version it has now in this script" >&2
  exit 1
}
fetch_debs "$dl" trixie non-free "$toolkit_deb" ||
  unserved $? "Debian trixie's $toolkit_deb (see 'apt-cache madison nvidia-cuda-toolkit')"
fetch_wheels "$dl/wheels" --no-deps -- "${wheels[@]}" || unserved $? "one of the wheels ${wheels[*]}"
fetch_wheels "$dl/static" --no-deps -- "$static_runtime" || unserved $? "the wheel $static_runtime"

dpkg-deb -x "$dl"/nvidia-cuda-toolkit_*.deb "$dl/deb"
for whl in "$dl"/wheels/*.whl; do unzip -qo "$whl" -d "$dl/x"; done
unzip -qo "$dl"/static/*.whl 'nvidia/cuda_runtime/lib/*.a' -d "$dl/static"

deb=$dl/deb/usr whl=$dl/x/nvidia
mkdir -p "$dir/bin/crt" "$dir/nvvm/bin" "$dir/nvvm/libdevice" "$dir/include" "$dir/lib" "$dir/targets/x86_64-linux"
cp "$deb"/lib/nvidia-cuda-toolkit/bin/nvcc "$deb"/lib/nvidia-cuda-toolkit/bin/crt/*.stub "$dir/bin/"
mv "$dir"/bin/*.stub "$dir/bin/crt/"
cp "$deb"/bin/{cudafe++,fatbinary,nvlink,ptxas,bin2c,cuobjdump} "$dir/bin/"
cp "$deb"/lib/nvidia-cuda-toolkit/bin/cicc "$dir/nvvm/bin/"
cp "$deb"/lib/nvidia-cuda-toolkit/libdevice/libdevice.10.bc "$dir/nvvm/libdevice/"
cp -r "$whl"/cuda_runtime/include/. "$whl"/cuda_nvcc/include/. "$whl"/cuda_cccl/include/. "$dir/include/"
find "$dir/include" -name __init__.py -delete
cp "$whl"/cuda_runtime/lib/libcudart.so.12 "$dir/lib/"
ln -s libcudart.so.12 "$dir/lib/libcudart.so"
cp "$dl"/static/nvidia/cuda_runtime/lib/{libcudart_static.a,libculibos.a} "$dir/lib/"
# nvcc names the device runtime in every link it makes, CMake's compiler check
# among them, but only relocatable device code (-rdc) uses it, and tensum has
# none. No 12.4 package short of the 934 MB nvidia-cuda-dev has it, and 12.9's
# is newer than nvlink 12.4 accepts, so an empty archive stands for it: a
# program that did use it would fail to link, naming the missing functions.
ar rc "$dir/lib/libcudadevrt.a"
ln -s lib "$dir/lib64"
ln -s ../../include "$dir/targets/x86_64-linux/include"
ln -s ../../lib "$dir/targets/x86_64-linux/lib"

cat >"$dir/bin/nvcc.profile" <<'PROFILE'
TOP              = $(_HERE_)/..

CICC_PATH        = $(TOP)/nvvm/bin
NVVMIR_LIBRARY_DIR = $(TOP)/nvvm/libdevice

LD_LIBRARY_PATH += $(TOP)/lib:
PATH            += $(CICC_PATH):$(_HERE_):

INCLUDES        +=  "-I$(TOP)/include" $(_SPACE_)

LIBRARIES        =+ $(_SPACE_) "-L$(TOP)/lib"

CUDAFE_FLAGS    +=
PTXAS_FLAGS     +=
PROFILE

nvcc_by_own_path "$dir"
rm -rf "$dl"
complete_folder "$layout"
"$dir/bin/nvcc" --version | tail -n 1
