#!/usr/bin/env bash
# Unpacks the one package of FORMAT (tgz, deb or rpm) in DIR into DEST/usr,
# without installing it, and checks it: its bin/tensum is BUILT byte for byte,
# its libexec/tensum/tensum-healthcheck HEALTHCHECK,
# it carries the LICENSE and NOTICE of the source tree SOURCE, the SPDX
# document built beside BUILT, and the man
# pages of the folder MAN ("-" where the build made none), and the glibc
# that it declares it needs is the one the binary needs and, given FLOOR, no
# newer than FLOOR. DEST is emptied first, so that no earlier run's files are
# left where none could be unpacked.
#   check_package.sh FORMAT DIR BUILT HEALTHCHECK SOURCE DEST MAN [FLOOR]
# shellcheck source=../harness/harness.sh
. "$(dirname "$0")/../harness/harness.sh"
format=$1 dir=$2 built=$3 built_healthcheck=$4 source=$5 dest=$6 man=$7 floor=${8:-}
rm -rf "$dest"

case $format in
tgz) suffix=tar.gz ;;
deb) suffix=deb ;;
rpm)
  suffix=rpm
  command -v rpm >/dev/null || skip "rpm is not installed, so cpack made no .rpm" ;;
*) fail "unknown format $format" ;;
esac
shopt -s nullglob
packages=("$dir"/*."$suffix")
[ ${#packages[@]} -eq 1 ] || fail "expected one .$suffix in $dir, found ${#packages[@]}"
package=${packages[0]}
echo "package: $package"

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
  echo "Requires: ${requires//$'\n'/ }"
  declared=$(grep -o 'GLIBC_[0-9.]*[0-9]' <<<"$requires" | sed 's/^GLIBC_//' | sort -V | tail -n 1)
  ;;
esac

tensum=$dest/usr/bin/tensum
[ -x "$tensum" ] || fail "the package holds no executable bin/tensum"
cmp "$built" "$tensum" || fail "the packaged tensum differs from the built one"
# The health check finds tensum beside it.
healthcheck=$dest/usr/libexec/tensum/tensum-healthcheck
[ -x "$healthcheck" ] || fail "the package holds no executable libexec/tensum/tensum-healthcheck"
cmp "$built_healthcheck" "$healthcheck" || fail "the packaged health check differs from the built one"
# The NOTICE is what covers the statically linked CUDA runtime and libstdc++,
# in the package's own documentation folder.
docs=("$dest"/usr/share/doc/*/)
[ ${#docs[@]} -eq 1 ] || fail "expected one documentation folder in usr/share/doc, found ${#docs[@]}"
for file in LICENSE NOTICE; do
  cmp "$source/$file" "${docs[0]}$file" || fail "the package does not carry the source's $file"
done
spdx=("${docs[0]}"*.spdx)
[ ${#spdx[@]} -eq 1 ] || fail "expected one SPDX document beside the NOTICE, found ${#spdx[@]}"
cmp "$(dirname "$built")/$(basename "${spdx[0]}")" "${spdx[0]}" || fail "the package's SPDX document is not the built one"
if [ "$man" != - ]; then
  for page in tensum.1 tensum-healthcheck.8; do
    packaged=$dest/usr/share/man/man${page##*.}/$page.gz
    gzip -dc "$packaged" | cmp "$man/$page" - || fail "the package does not carry the man page $page, compressed"
  done
fi

if [ "$format" != tgz ]; then
  needs=$(glibc_needed "$built")
  echo "declared glibc: $declared; the binary needs $needs"
  [ "$declared" = "$needs" ] || fail "the package declares glibc $declared, the binary needs $needs"
  [ -z "$floor" ] || version_le "$declared" "$floor" ||
    fail "the package needs glibc $declared, newer than $floor"
fi
echo "unpacked: $tensum"
