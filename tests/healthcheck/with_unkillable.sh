#!/usr/bin/env bash
# Runs PROGRAM (the health check) with PRELOAD (unkillable.c) preloaded, and
# every run it starts marked unkillable; then ends, by their PIDs, the runs
# it left behind, and says how many.
#   with_unkillable.sh PRELOAD -- PROGRAM [ARG...]
# shellcheck source=../harness/lib.sh
. "$(dirname "$0")/../harness/lib.sh"
preload=$1
shift 2
marker=unkillable-$$-$RANDOM
STANDIN_UNKILLABLE=$marker LD_PRELOAD=$preload "$@"
status=$?
left=()
for environ in /proc/[0-9]*/environ; do
  if grep -qasF "STANDIN_UNKILLABLE=$marker" "$environ"; then
    pid=${environ#/proc/} pid=${pid%/environ}
    [ "$pid" = "$$" ] || left+=("$pid")
  fi
done
echo "runs left behind: ${#left[@]}"
[ ${#left[@]} -eq 0 ] || kill -KILL "${left[@]}" 2>/dev/null
exit "$status"
