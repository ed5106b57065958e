#!/usr/bin/env bash
# Installs NVIDIA's cuobjdump and the compute-sanitizer of CUDA VERSION
# (major.minor), which the CUDA toolkits here lack, from NVIDIA's wheels on
# the Python package index into DIR, and links them into DIR/bin. The
# sanitizer is the newest that scripts/wheels.lock pins of the toolkit's minor
# version whose wheel holds the program (12.4's has only the library), else
# the newest of its major version. Exits 77 where the index cannot be reached.
#   install_tools.sh DIR VERSION
set -euo pipefail
# shellcheck source=../../scripts/layout.sh
. "$(dirname "$0")/../../scripts/layout.sh"
dir=$1 version=$2 major=${2%%.*}
cuobjdump=nvidia-cuda-cuobjdump==13.5.76  # reads the fat binaries of 12.x and 13.x
case $major in
12) sanitizer=nvidia-cuda-sanitizer-api-cu12 ;;
13) sanitizer=nvidia-cuda-sanitizer-api ;;
*) echo "install_tools.sh: no compute-sanitizer is known for CUDA $major" >&2; exit 1 ;;
esac

# Unpacks the wheels of REQUIREMENT into DIR/wheels; fails where they hold no
# program TOOL.
unpack() {
  local requirement=$1 tool=$2 wheel
  rm -rf "$dir/downloads"
  fetch_or_skip fetch_wheels "$dir/downloads" --no-deps -- "$requirement" ||
    { echo "install_tools.sh: the index serves no $requirement"; return 1; }
  mkdir -p "$dir/wheels/$tool"
  for wheel in "$dir"/downloads/*.whl; do
    unzip -qo "$wheel" -d "$dir/wheels/$tool"
    echo "install_tools.sh: $tool from $(basename "$wheel")"
  done
  found=$(find "$dir/wheels/$tool" -path '*/bin/*' -name "$tool" -type f | head -n 1)
  if [ -z "$found" ]; then
    echo "install_tools.sh: $requirement holds no $tool"
    rm -rf "$dir/wheels/$tool"
    return 1
  fi
  # Not every wheel keeps the programs' execute bits.
  chmod +x "$found"
  mkdir -p "$dir/bin"
  ln -s "$found" "$dir/bin/$tool"
}

layout="$cuobjdump $sanitizer $version"
if ! layout_is "$dir" "$layout"; then
  claim_folder "$dir"
  unpack "$cuobjdump" cuobjdump
  if ! same_minor=$(locked_requirement "$sanitizer" "$version.") ||
    ! unpack "$same_minor" compute-sanitizer 2>/dev/null; then
    unpack "$(locked_requirement "$sanitizer" "$major.")" compute-sanitizer
  fi
  rm -rf "$dir/downloads"
  complete_folder "$layout"
fi
"$dir/bin/cuobjdump" --version | tail -n 1
# Runs without a GPU: proves that the sanitizer starts at all.
"$dir/bin/compute-sanitizer" --version | grep Version
