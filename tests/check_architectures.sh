#!/usr/bin/env bash
# Configures the project in a fresh build tree and checks the CUDA
# architectures that it settles on; CUDAARCHS is passed through.
#   check_architectures.sh SOURCE NVCC EXPECTED [--again] [CMAKE ARG...]
# EXPECTED is a CMake list with commas for semicolons: 75-real,75-virtual.
# --again configures the same tree a second time without the arguments, as a
# user who reconfigures does: the first choice must stay.
set -uo pipefail
source=$1 nvcc=$2 expected=${3//,/;}
shift 3
again=
[ "${1:-}" = --again ] && { again=1; shift; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
configure() {
  cmake -S "$source" -B "$dir" -G Ninja -DBUILD_TESTING=OFF "-DCMAKE_CUDA_COMPILER=$nvcc" "$@" >"$dir/log" 2>&1 ||
    { cat "$dir/log"; echo "FAIL: configuring failed"; exit 1; }
}
configure "$@"
[ -z "$again" ] || { unset CUDAARCHS; configure; }

printed=$(sed -n 's/^-- CUDA architectures: //p' "$dir/log")
cached=$(sed -n 's/^CMAKE_CUDA_ARCHITECTURES:[A-Z]*=//p' "$dir/CMakeCache.txt")
echo "printed: $printed"
echo "cached:  $cached"
[ "$printed" = "$expected" ] && [ "$cached" = "$expected" ] || { echo "FAIL: expected $expected"; exit 1; }
