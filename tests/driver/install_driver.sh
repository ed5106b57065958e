#!/usr/bin/env bash
# Unpacks NVIDIA's user-space driver library, Debian's libcuda1 of VERSION
# from the non-free component of SUITE, into DIR (libcuda.so.1 and the
# library it names), without installing it. Without a GPU and its kernel
# module it loads, reports its version and finds no device.
#   install_driver.sh DIR VERSION SUITE
set -euo pipefail
dir=$1 version=$2 suite=$3
if [ ! -e "$dir/.complete" ]; then
  rm -rf "$dir"
  mkdir -p "$dir/unpacked"
  "$(dirname "$0")/../../scripts/debian-fetch.sh" "$dir/unpacked" "$suite" non-free "libcuda1=$version"
  dpkg-deb -x "$dir"/unpacked/libcuda1_*.deb "$dir/unpacked"
  mv "$dir"/unpacked/usr/lib/x86_64-linux-gnu/nvidia/current/libcuda.so.* "$dir/"
  rm -rf "$dir/unpacked"
  touch "$dir/.complete"
fi
ls "$dir"/libcuda.so.*.*
