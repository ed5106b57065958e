#!/usr/bin/env bash
# Runs a tensum program and checks its exit status and both output streams.
#
#   expect.sh [--gpu | --no-gpu] [--no-driver] [--stdout=file|pipe|full|closed]
#             [--gpu-not=ARCH] (--success | --failure REGEX... [--absent REGEX])
#             -- PROGRAM [ARG...]
#
# --success: exit 0, standard output exactly "30\n", standard error empty.
# --failure: exit 1 (not a signal), standard output empty, every line of
#   standard error starting with "tensum: ", and a line matching each REGEX
#   (grep -E) of the --failure options given, and none matching --absent.
# --stdout: where standard output goes: a file (the default), a pipe,
#   /dev/full, or nowhere (closed). On full or closed, a success is an exit 1
#   with a message instead.
# --gpu: skip (exit 77) where there is no GPU; --gpu-not=75 also where the
#   GPU is of compute capability 7.5; --no-gpu skip where there is a GPU.
# --no-driver: skip where an NVIDIA driver library can be found, since that
#   state cannot be made there.
set -uo pipefail
here=$(dirname "$0")
stdout=file expect= regexes=() absent=
while [ $# -gt 0 ]; do
  case $1 in
  --gpu) . "$here/gpu.sh"; require_gpu ;;
  --no-gpu) . "$here/gpu.sh"; require_no_gpu ;;
  --gpu-not=*) . "$here/gpu.sh"; require_gpu_not "${1#--gpu-not=}" ;;
  --no-driver)
    if grep -q 'libcuda\.so\.1 ' <<<"$(ldconfig -p)"; then
      echo "SKIP: an NVIDIA driver library is installed here"
      exit 77
    fi ;;
  --stdout=*) stdout=${1#--stdout=} ;;
  --success) expect=success ;;
  --failure) expect=failure regexes+=("$2"); shift ;;
  --absent) absent=$2; shift ;;
  --) shift; break ;;
  *) echo "expect.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$expect" ] && [ $# -gt 0 ] || { echo "expect.sh: nothing to run" >&2; exit 2; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
out=$dir/out err=$dir/err
: >"$out"
case $stdout in
file) "$@" >"$out" 2>"$err"; status=$? ;;
pipe) "$@" 2>"$err" | cat >"$out"; status=${PIPESTATUS[0]} ;;
full) "$@" >/dev/full 2>"$err"; status=$? ;;
closed) "$@" >&- 2>"$err"; status=$? ;;
*) echo "expect.sh: unknown --stdout=$stdout" >&2; exit 2 ;;
esac

echo "exit status: $status"
echo "--- standard output:"; cat "$out"
echo "--- standard error:"; cat "$err"
echo "---"
fail() { echo "FAIL: $*"; exit 1; }

if [ "$expect" = success ] && [ "$stdout" != full ] && [ "$stdout" != closed ]; then
  [ "$status" -eq 0 ] || fail "exit status $status, expected 0"
  [ "$(od -An -c "$out" | tr -s ' ')" = " 3 0 \n" ] || fail 'standard output is not exactly "30\n"'
  [ ! -s "$err" ] || fail "standard error is not empty"
  exit 0
fi

[ "$status" -ne 0 ] || fail "exit status 0 on a failure"
[ "$status" -lt 128 ] || fail "ended by signal $((status - 128))"
[ "$status" -eq 1 ] || fail "exit status $status, expected 1"
[ ! -s "$out" ] || fail "standard output is not empty"
[ -s "$err" ] || fail "no diagnostic on standard error"
! grep -v '^tensum: ' "$err" >/dev/null || fail 'a line of standard error does not start with "tensum: "'
[ "$expect" = failure ] || regexes=('^tensum: cannot write the result: ')
for regex in "${regexes[@]}"; do
  grep -Eq -- "$regex" "$err" || fail "no line of standard error matches: $regex"
done
[ -z "$absent" ] || ! grep -Eq -- "$absent" "$err" || fail "standard error matches: $absent"
