#!/usr/bin/env bash
# Runs a test whose answer depends on nothing of its build tree but KEY (the
# sources, or the CUDA toolkit's version), so that a run that tests several
# trees of one source tree (.ci/run) need prove it only once:
#   once.sh NAME KEY TREE -- COMMAND [ARG...]
# Without TENSUM_ANSWERS, COMMAND just runs. With it (a folder), a pass is
# recorded there under NAME and KEY; with TENSUM_REUSE_ANSWERS as well, a
# test recorded there is skipped, with the tree that passed it named, and
# one that another tree is running at this moment waits for its answer.
set -uo pipefail
name=$1 key=$2 tree=$3
shift 4
[ -n "${TENSUM_ANSWERS:-}" ] || exec "$@"

answer=$TENSUM_ANSWERS/$(printf '%s\n%s\n' "$name" "$key" | sha256sum | cut -c1-32)
exec 9>>"$answer.lock" || exit 1
if [ -n "${TENSUM_REUSE_ANSWERS:-}" ]; then
  flock 9
  if [ -s "$answer" ]; then
    echo "$tree" >>"$TENSUM_ANSWERS/reused"
    echo "SKIP: $name ($key) passed earlier in this run, in $(cat "$answer")"
    exit 77
  fi
else
  # The tree that records answers runs every test itself: it waits for no one.
  flock -n 9
fi
"$@" 9>&-
status=$?
[ "$status" -ne 0 ] || echo "$tree" >"$answer"
exit "$status"
