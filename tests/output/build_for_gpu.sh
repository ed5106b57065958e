#!/usr/bin/env bash
# Builds the TARGETs of the build tree BUILD where there is a GPU to run
# them: the programs that only the GPU tests run are left out of the build
# elsewhere, where they would cost device compiles for nothing.
#   build_for_gpu.sh BUILD TARGET...
# shellcheck source=../harness/harness.sh
. "$(dirname "$0")/../harness/harness.sh"
build=$1
shift
require_gpu
cmake --build "$build" --target "$@" || fail "cannot build $*"
