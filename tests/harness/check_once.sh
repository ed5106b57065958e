#!/usr/bin/env bash
# Runs once.sh STEP by STEP, each as another tree of one run would, with one
# folder of answers, and exits as the last step did, with its output: a
# step's command prints "ran" and exits with its STATUS.
#   check_once.sh "MODE KEY STATUS"...
# MODE: alone (no TENSUM_ANSWERS), record (TENSUM_ANSWERS) or reuse (with
# TENSUM_REUSE_ANSWERS too).
# shellcheck source=harness.sh
. "$(dirname "$0")/harness.sh"
once=$(dirname "$0")/once.sh
mkdir "$tmp/answers" || fail "cannot make the answers' folder"
step=0
for step_words in "$@"; do
  read -r mode key status <<<"$step_words"
  step=$((step + 1))
  case $mode in
  alone) env=(-u TENSUM_ANSWERS -u TENSUM_REUSE_ANSWERS) ;;
  record) env=(-u TENSUM_REUSE_ANSWERS TENSUM_ANSWERS="$tmp/answers") ;;
  reuse) env=(TENSUM_ANSWERS="$tmp/answers" TENSUM_REUSE_ANSWERS=1) ;;
  *) fail "unknown mode $mode" ;;
  esac
  env "${env[@]}" "$once" a.test "$key" "tree-$step" -- sh -c "echo ran; exit $status" >"$tmp/out" 2>&1
  got=$?
  [ "$step" -lt $# ] || { cat "$tmp/out"; exit "$got"; }
done
