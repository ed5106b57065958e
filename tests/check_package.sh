#!/usr/bin/env bash
# Unpacks the one package of FORMAT (tgz, deb or rpm) in DIR into DEST/usr,
# without installing it, and checks it: its bin/tensum is BUILT byte for byte,
# and the glibc that it declares it needs is the one the binary needs and,
# given FLOOR, no newer than FLOOR.
#   check_package.sh FORMAT DIR BUILT DEST [FLOOR]
set -uo pipefail
format=$1 dir=$2 built=$3 dest=$4 floor=${5:-}
fail() { echo "FAIL: $*"; exit 1; }
# Prints the newest of the versions given, one a line.
newest() { sort -V | tail -n 1; }

case $format in
tgz) pattern='*.tar.gz' ;;
deb) pattern='*.deb' ;;
rpm) pattern='*.rpm' ;;
*) fail "unknown format $format" ;;
esac
shopt -s nullglob
packages=("$dir"/$pattern)
[ ${#packages[@]} -eq 1 ] || fail "expected one $pattern in $dir, found ${#packages[@]}"
package=${packages[0]}
echo "package: $package"

rm -rf "$dest"
mkdir -p "$dest/usr"
case $format in
tgz)
  tar -xzf "$package" -C "$dest/usr" --strip-components=1 || fail "cannot unpack"
  declared=
  ;;
deb)
  dpkg-deb -x "$package" "$dest" || fail "cannot unpack"
  depends=$(dpkg-deb -f "$package" Depends)
  echo "Depends: $depends"
  [[ $depends =~ ^libc6\ \(\>=\ ([0-9.]+)\)$ ]] || fail "Depends is not one libc6 (>= VERSION)"
  declared=${BASH_REMATCH[1]}
  ;;
rpm)
  (cd "$dest" && rpm2archive - <"$package" | tar -xz) || fail "cannot unpack"
  requires=$(rpm -qp --requires "$package")
  echo "Requires:" $requires
  declared=$(grep -o 'GLIBC_[0-9.]*[0-9]' <<<"$requires" | sed 's/GLIBC_//' | newest)
  ;;
esac

tensum=$dest/usr/bin/tensum
[ -x "$tensum" ] || fail "the package holds no executable bin/tensum"
cmp "$built" "$tensum" || fail "the packaged tensum differs from the built one"

if [ "$format" != tgz ]; then
  needs=$(readelf --version-info -W "$built" | grep -o 'GLIBC_[0-9.]*[0-9]' | sed 's/GLIBC_//' | newest)
  echo "declared glibc: $declared; the binary needs $needs"
  [ "$declared" = "$needs" ] || fail "the package declares glibc $declared, the binary needs $needs"
  [ -z "$floor" ] || [ "$(printf '%s\n' "$declared" "$floor" | newest)" = "$floor" ] ||
    fail "the package needs glibc $declared, newer than $floor"
fi
echo "unpacked: $tensum"
