#!/usr/bin/env bash
# Runs PROGRAM (the health check) with every run it starts marked, and with
# PRELOAD (unkillable.cpp, which makes the marked runs unkillable) preloaded
# where given; then says how many marked processes it left behind and ends
# them, by their PIDs.
#   left_behind.sh [--preload PRELOAD] -- PROGRAM [ARG...]
# shellcheck source=../harness/harness.sh
. "$(dirname "$0")/../harness/harness.sh"
preload=()
if [ "$1" = --preload ]; then
  # LD_PRELOAD parts its list at spaces and colons: a build folder's path
  # with either is reached through a link in the temporary folder.
  library=$2
  if [[ $library == *[\ :]* ]]; then
    ln -s "$library" "$tmp/preload.so" || fail "cannot link $library"
    library=$tmp/preload.so
  fi
  preload=(LD_PRELOAD="$library" STANDIN_UNKILLABLE=1)
  shift 2
fi
shift
marker=left-behind-$$-$RANDOM
env TENSUM_MARK="$marker" "${preload[@]}" "$@"
status=$?
# Not through a process substitution: the made-up node's /dev has no fd/.
read -r -a left <<<"$(marked_processes "$marker" | paste -sd' ')"
echo "runs left behind: ${#left[@]}"
[ ${#left[@]} -eq 0 ] || kill -KILL "${left[@]}" 2>/dev/null
exit "$status"
