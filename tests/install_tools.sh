#!/usr/bin/env bash
# Installs NVIDIA's cuobjdump and compute-sanitizer, which the CUDA toolkits
# here lack, from NVIDIA's wheels on the Python package index into DIR, and
# links them into DIR/bin.
set -euo pipefail
dir=$1
cuobjdump=13.5.76  # reads the fat binaries of the 12.x and 13.x toolkits
sanitizer=13.0.85

stamp=$dir/installed-$cuobjdump-$sanitizer
if [ ! -e "$stamp" ]; then
  PIP_ROOT_USER_ACTION=ignore python3 -m pip install --quiet --disable-pip-version-check --no-deps --upgrade \
    --target "$dir/wheels" "nvidia-cuda-cuobjdump==$cuobjdump" "nvidia-cuda-sanitizer-api==$sanitizer"
  mkdir -p "$dir/bin"
  ln -sf ../wheels/nvidia/cu13/bin/cuobjdump ../wheels/nvidia/cu13/bin/compute-sanitizer "$dir/bin/"
  touch "$stamp"
fi
"$dir/bin/cuobjdump" --version | tail -n 1
# Runs without a GPU: proves that the sanitizer starts at all.
"$dir/bin/compute-sanitizer" --version | grep Version
