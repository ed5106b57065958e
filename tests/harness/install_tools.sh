#!/usr/bin/env bash
# Installs NVIDIA's cuobjdump and the compute-sanitizer of CUDA major version
# MAJOR (12 or 13), which the CUDA toolkits here lack, from NVIDIA's wheels on
# the Python package index into DIR, and links them into DIR/bin.
#   install_tools.sh DIR MAJOR
set -euo pipefail
dir=$1 major=$2
cuobjdump=nvidia-cuda-cuobjdump==13.5.76  # reads the fat binaries of 12.x and 13.x
case $major in
12) sanitizer=nvidia-cuda-sanitizer-api-cu12==12.9.79 sanitizer_bin=cuda_sanitizer_api/bin ;;
13) sanitizer=nvidia-cuda-sanitizer-api==13.0.85 sanitizer_bin=cu13/bin ;;
*) echo "install_tools.sh: no compute-sanitizer is chosen for CUDA $major" >&2; exit 1 ;;
esac

stamp=$dir/installed-${cuobjdump#*==}-${sanitizer#*==}
if [ ! -e "$stamp" ]; then
  rm -rf "$dir"
  PIP_ROOT_USER_ACTION=ignore python3 -m pip install --quiet --disable-pip-version-check --no-deps \
    --target "$dir/wheels" "$cuobjdump" "$sanitizer"
  # Not every wheel keeps the programs' execute bits.
  chmod +x "$dir"/wheels/nvidia/cu13/bin/cuobjdump "$dir/wheels/nvidia/$sanitizer_bin/compute-sanitizer"
  mkdir -p "$dir/bin"
  ln -s ../wheels/nvidia/cu13/bin/cuobjdump ../wheels/nvidia/$sanitizer_bin/compute-sanitizer "$dir/bin/"
  touch "$stamp"
fi
"$dir/bin/cuobjdump" --version | tail -n 1
# Runs without a GPU: proves that the sanitizer starts at all.
"$dir/bin/compute-sanitizer" --version | grep Version
