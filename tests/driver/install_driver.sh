#!/usr/bin/env bash
# Unpacks NVIDIA's user-space driver library, the newest Debian libcuda1 of
# BRANCH (535.*) in the non-free component of SUITE, into DIR (libcuda.so.1
# and the library it names), without installing it, and writes the CUDA
# version it reports (DRIVER_VERSION, a program) to DIR/cuda-version.
# Without a GPU and its kernel module it loads, reports its version and finds
# no device. Exits 77 where the archive cannot be reached.
#   install_driver.sh DIR BRANCH SUITE DRIVER_VERSION
set -euo pipefail
# shellcheck source=../../scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
dir=$1 branch=$2 suite=$3 driver_version=$4
arch=$(uname -m)-linux-gnu

if ! layout_is "$dir" "$suite libcuda1=$branch"; then
  claim_folder "$dir"
  fetch_or_skip fetch_debs "$dir/unpacked" "$suite" non-free "libcuda1=$branch"
  dpkg-deb -x "$dir"/unpacked/libcuda1_*.deb "$dir/unpacked"
  mv "$dir/unpacked/usr/lib/$arch/nvidia/current"/libcuda.so.* "$dir/"
  rm -rf "$dir/unpacked"
  "$driver_version" "$dir/libcuda.so.1" >"$dir/cuda-version"
  complete_folder "$suite libcuda1=$branch"
fi
echo "$(cd "$dir" && ls libcuda.so.*.*): CUDA $(cat "$dir/cuda-version")"
