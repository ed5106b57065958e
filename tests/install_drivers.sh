#!/usr/bin/env bash
# Unpacks NVIDIA's user-space driver library, Debian's libcuda1 from the
# non-free component, into DIR/VERSION for each VERSION:SUITE given, without
# installing it. Without a GPU and its kernel module it loads, reports its
# version and finds no device.
#   install_drivers.sh DIR 535.261.03-1:bookworm ...
set -euo pipefail
dir=$1
shift
for driver in "$@"; do
  version=${driver%%:*} suite=${driver#*:}
  dest=$dir/$version
  if [ ! -e "$dest/.complete" ]; then
    rm -rf "$dest"
    mkdir -p "$dest"
    "$(dirname "$0")/../scripts/debian-fetch.sh" "$dest" "$suite" non-free "libcuda1=$version"
    dpkg-deb -x "$dest"/libcuda1_*.deb "$dest"
    rm -rf "$dest/.apt" "$dest"/*.deb
    touch "$dest/.complete"
  fi
  ls "$dest"/usr/lib/x86_64-linux-gnu/nvidia/current/libcuda.so.*.*
done
