#!/usr/bin/env bash
# Checks the one package of FORMAT (deb or rpm) in DIR with its
# distribution's own checker: lintian finds no error or warning but those
# the package overrides; rpmlint, with the settings RPMLINTRC, no error (the
# warnings it gives are printed, for a reader to weigh: docs/builds.md).
#   check_package_lint.sh FORMAT DIR [RPMLINTRC]
# shellcheck source=../harness/harness.sh
. "$(dirname "$0")/../harness/harness.sh"
format=$1 dir=$2 settings=${3:-}
shopt -s nullglob
packages=("$dir"/*."$format")
[ ${#packages[@]} -eq 1 ] || fail "expected one .$format in $dir, found ${#packages[@]}"
case $format in
deb)
  command -v lintian >/dev/null || skip "lintian is not installed"
  lintian --info --tag-display-limit 0 --fail-on error,warning "${packages[0]}" >"$tmp/said" 2>&1
  status=$?
  ;;
rpm)
  command -v rpmlint >/dev/null || skip "rpmlint is not installed"
  rpmlint --config "$settings" "${packages[0]}" >"$tmp/said" 2>&1
  status=$?
  ;;
*) fail "unknown format $format" ;;
esac
cat "$tmp/said"
[ $status -eq 0 ] || fail "${packages[0]##*/} has what its checker calls errors (above)"
echo "${packages[0]##*/}: no error"
