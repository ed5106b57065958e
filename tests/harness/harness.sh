# Sourced by the test harnesses. They run without `set -e`: they run
# programs that are meant to fail and judge every exit status themselves.
# shellcheck shell=bash
set -uo pipefail

fail() {
  echo "FAIL: $*"
  exit 1
}

# CTest reports exit status 77 as skipped (SKIP_RETURN_CODE).
skip() {
  echo "SKIP: $*"
  exit 77
}

# A temporary folder for the harness, removed when it exits, after the
# commands given to at_exit have run, the last given first.
tmp=$(mktemp -d) || fail "cannot make a temporary folder"
exit_commands=()
at_exit() {
  exit_commands=("$1" "${exit_commands[@]}")
}
run_exit_commands() {
  local command
  for command in "${exit_commands[@]}"; do
    eval "$command"
  done
  rm -rf "$tmp"
}
trap run_exit_commands EXIT

# Runs the calling harness again, with ARGs, in a private mount namespace
# of its own, where it is called with --inside first; skips with REASON
# where this user may not make one (root only).
#   [ "${1:-}" = --inside ] || again_in_mount_namespace REASON "$@"; shift
again_in_mount_namespace() {
  [ "$(id -u)" -eq 0 ] || skip "$1"
  shift
  rm -rf "$tmp"
  exec unshare --mount --propagation private "$0" --inside "$@"
}

# The folder for state that holds Unix sockets, whose paths are limited to
# 107 bytes: TMPDIR where that is a short path, else /tmp.
short_tmp() {
  local base=${TMPDIR:-/tmp}
  if [ ${#base} -gt 60 ] || [ ! -d "$base" ] || [ ! -w "$base" ]; then
    echo "TMPDIR ($base) is too long a path for sockets, or not a writable folder: using /tmp" >&2
    base=/tmp
  fi
  echo "$base"
}

# Whether FILE holds exactly tensum's result, "30\n".
is_result() {
  printf '30\n' >"$tmp/result"
  cmp -s "$tmp/result" "$1"
}

# The newest GLIBC_ symbol version that the ELF file FILE needs (2.17).
glibc_needed() {
  readelf --version-info -W "$1" | grep -o 'GLIBC_[0-9.]*[0-9]' | sed 's/^GLIBC_//' | sort -uV | tail -n 1
}

# Whether version A is no newer than version B.
version_le() {
  [ "$(printf '%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$2" ]
}

# There is a GPU where the GPU probe, TENSUM_GPU_PROBE (the benchmark's floor
# program, bench/floor.cu, which only creates a CUDA context), succeeds with
# the machine's own driver, whatever driver library the test itself puts on
# the search path.
has_gpu() {
  [ -n "${TENSUM_GPU_PROBE:-}" ] || fail "TENSUM_GPU_PROBE does not name the GPU probe"
  env -u LD_LIBRARY_PATH "$TENSUM_GPU_PROBE" >/dev/null 2>&1
}

require_gpu() {
  has_gpu || skip "no NVIDIA GPU that CUDA can use on this machine"
}

# A driver library other than the installed one cannot talk to its kernel
# module, so the tests that load one run only where there is no GPU.
require_no_gpu() {
  ! has_gpu || skip "this machine has an NVIDIA GPU"
}

# The state "no driver" cannot be made where one is installed: the loader's
# cache, read by ldconfig at its full path (/sbin is not on every user's
# PATH), must list no libcuda.so.1. A check that cannot be made fails.
require_no_driver() {
  local ldconfig='' candidate listing
  for candidate in /sbin/ldconfig /usr/sbin/ldconfig; do
    [ -x "$candidate" ] && [ -f "$candidate" ] && ldconfig=$candidate && break
  done
  [ -n "$ldconfig" ] ||
    fail "cannot tell whether an NVIDIA driver library is installed: no /sbin/ldconfig or /usr/sbin/ldconfig"
  listing=$("$ldconfig" -p) || fail "cannot tell whether an NVIDIA driver library is installed: $ldconfig -p failed"
  ! grep -q 'libcuda\.so\.1 ' <<<"$listing" || skip "an NVIDIA driver library is installed here"
}

# A node of the test's own (driver/node.sh), and whatever else a test does in
# a mount namespace of its own, takes root.
require_root() {
  [ "$(id -u)" -eq 0 ] || skip "a mount namespace of the test's own (and mknod) takes root"
  unshare -m true 2>/dev/null || skip "this machine does not let root make a mount namespace"
}

# Copies the files of the git tree SOURCE that git tracks or would track
# (not its build trees) into DEST.
copy_tree() {
  command -v git >/dev/null || skip "git is not installed: the source cannot be copied as it is tracked"
  mkdir -p "$2" || fail "cannot make $2"
  (cd "$1" && git ls-files -co --exclude-standard -z | xargs -0 tar -c) | tar -x -C "$2" ||
    fail "cannot copy the source tree $1 to $2"
}

# What a setup test makes: PATH exists where it succeeded.
require_built() {
  [ -e "$1" ] || skip "$1 was not made (its setup test was skipped)"
}

# A GPU whose compute capability is of another major version than ARCH's
# (75 for 7.5): machine code runs on any GPU of its own major version that is
# no older. The GPU is CUDA's device 0, as the GPU probe reports it
# (nvidia-smi orders the GPUs otherwise).
require_gpu_of_other_major() {
  local cap
  require_gpu
  cap=$(env -u LD_LIBRARY_PATH "$TENSUM_GPU_PROBE" --compute-capability) ||
    fail "the GPU probe cannot tell the GPU's compute capability"
  [ "${cap%%.*}" != "${1:0:${#1}-1}" ] || skip "the GPU is of compute capability $cap, of the major version of $1"
}

# The processes whose environment holds TENSUM_MARK=MARK, a PID a line: the
# runs a test marked, found without their names.
marked_processes() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    if grep -qsaF "TENSUM_MARK=$1" "$environ"; then
      pid=${environ#/proc/} pid=${pid%/environ}
      [ "$pid" = "$$" ] || echo "$pid"
    fi
  done
}

# A line of an expected-output file as an extended regex that matches a line
# whole: its text as it is, but {NAME}, which stands for the value of a
# NAME=VALUE argument (an unknown NAME fails). The text holds no other braces.
line_regex() {
  local line=$1 rest=$1 regex='' name pair found
  shift
  while [[ $rest =~ ^([^{]*)\{([^{}]*)\}(.*)$ ]]; do
    regex+=$(literal_regex "${BASH_REMATCH[1]}")
    name=${BASH_REMATCH[2]} rest=${BASH_REMATCH[3]} found=''
    for pair; do
      [ "${pair%%=*}" = "$name" ] || continue
      regex+=$(literal_regex "${pair#*=}") found=yes
      break
    done
    [ -n "$found" ] || fail "the expected line \"$line\" names {$name}, for which the test gives no value"
  done
  printf '%s\n' "$regex$(literal_regex "$rest")"
}
literal_regex() {
  printf '%s' "$1" | LC_ALL=C sed 's/[][\\.*^$+?(){}|]/\\&/g'
}

# REGEX with each {<FILE} replaced by FILE's content, its dots escaped.
expand_regex() {
  local regex=$1 file content
  while [[ $regex =~ \{\<([^}]*)\} ]]; do
    file=${BASH_REMATCH[1]}
    content=$(cat "$file") || fail "the regex $1 names $file, which cannot be read"
    regex=${regex//"{<$file}"/${content//./\\.}}
  done
  printf '%s\n' "$regex"
}
