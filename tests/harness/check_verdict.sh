#!/usr/bin/env bash
# Runs a harness and checks its verdict: its exit status is STATUS and a line
# of its output holds VERDICT.
#   check_verdict.sh STATUS VERDICT HARNESS [ARG...]
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
status=$1 verdict=$2
shift 2
"$@" >"$tmp/out" 2>&1
got=$?
cat "$tmp/out"
echo "--- the harness exited with $got"
[ "$got" -eq "$status" ] || fail "the harness exited with $got, expected $status"
grep -qF -- "$verdict" "$tmp/out" || fail "no line of the harness's output holds: $verdict"
