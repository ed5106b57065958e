#!/usr/bin/env bash
# Runs PROGRAM under compute-sanitizer's TOOL on a GPU: it must report no
# error, and the program must still print exactly "30\n".
#   sanitize.sh COMPUTE_SANITIZER TOOL PROGRAM
set -uo pipefail
. "$(dirname "$0")/gpu.sh"
require_gpu
sanitizer=$1 tool=$2 program=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$sanitizer" --tool "$tool" --error-exitcode 99 --log-file "$dir/log" "$program" >"$dir/out"
status=$?
cat "$dir/log" "$dir/out"
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; exit 1; }
grep -q 'ERROR SUMMARY: 0 errors' "$dir/log" || { echo "FAIL: $tool reported errors"; exit 1; }
[ "$(cat "$dir/out")" = 30 ] || { echo "FAIL: the output is not 30"; exit 1; }
