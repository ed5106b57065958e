#!/usr/bin/env bash
# Checks require_no_driver (harness.sh) in a mount namespace of its own, with
# PATH=/usr/bin:/bin as many users have it:
#   check_guard.sh listed LIBCUDA   the loader's cache lists LIBCUDA, a
#                                   libcuda.so.1: the guard must skip
#   check_guard.sh blind LIBCUDA    no ldconfig can be run: the guard must
#                                   fail, and say why
# shellcheck source=harness.sh
. "$(dirname "$0")/harness.sh"
case=$1 libcuda=$2
require_root
require_built "$libcuda"

# What the namespace runs: the guard alone, from harness.sh.
cat >"$tmp/guard.sh" <<GUARD
. "$(cd "$(dirname "$0")" && pwd)/harness.sh"
require_no_driver
echo "the guard let it run"
GUARD
ldconfig=$(command -v ldconfig || echo /usr/sbin/ldconfig)
case $case in
listed)
  mkdir "$tmp/lib" && cp "$libcuda" "$tmp/lib/libcuda.so.1"
  echo "$tmp/lib" >"$tmp/ld.so.conf"
  # -i: not the machine's auxiliary cache, which the trees of a CI run
  # running at once would write together.
  "$ldconfig" -i -C "$tmp/ld.so.cache" -f "$tmp/ld.so.conf" || fail "cannot make a loader's cache"
  "$ldconfig" -C "$tmp/ld.so.cache" -p | grep -q 'libcuda\.so\.1 ' || fail "the cache made does not list libcuda.so.1"
  setup="mount --bind '$tmp/ld.so.cache' /etc/ld.so.cache"
  expected=77 verdict="SKIP: an NVIDIA driver library is installed here"
  ;;
blind)
  setup=":"
  for candidate in /sbin/ldconfig /usr/sbin/ldconfig; do
    [ -e "$candidate" ] && setup+="; mount --bind /dev/null $candidate"
  done
  expected=1 verdict="FAIL: cannot tell whether an NVIDIA driver library is installed"
  ;;
*) fail "unknown case $case" ;;
esac
unshare -m --propagation private sh -c "$setup && exec env PATH=/usr/bin:/bin bash '$tmp/guard.sh'" >"$tmp/out" 2>&1
status=$?
cat "$tmp/out"
[ "$status" -eq "$expected" ] || fail "the guard exited with $status, expected $expected"
grep -qF "$verdict" "$tmp/out" || fail "the guard did not say: $verdict"
