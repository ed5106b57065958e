#!/usr/bin/env bash
# Runs scripts/layout.sh's fetches against stand-ins for the Python package
# index (a python3 whose pip serves made-up wheels, or cannot connect) and for
# Debian's archive (a debian-fetch.sh that serves a version of one package,
# or cannot be reached), with a cache and a lock of the test's own, and says
# what each step did: whether the registry was asked, what was fetched, and
# what the fetch said.
#   check_pinned_fetch.sh CASE
# shellcheck source=harness.sh
. "$(dirname "$0")/harness.sh"
top=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$tmp/scripts" "$tmp/bin" "$tmp/cache" || fail "cannot make the test's folders"
cp "$top/scripts/layout.sh" "$tmp/scripts/"
export TENSUM_CACHE=$tmp/cache

# The index serves NAME-VERSION-py3-none-any.whl holding "wheel NAME" for
# each line of the requirements, or "wheel NAME, changed" (index-serves).
hash_of() { printf '%s' "$1" | sha256sum | cut -c1-64; }
cat >"$tmp/scripts/wheels.lock" <<LOCK
# the test's lock
a==1.0 --hash=sha256:$(hash_of "wheel a")
b==2.0 --hash=sha256:$(hash_of "wheel b")  # with a==1.0
LOCK
cat >"$tmp/bin/python3" <<'PIP'
#!/usr/bin/env bash
echo "index asked: $*" >>"$TMP_LOG"
requirements=()
while [ $# -gt 0 ]; do
  case $1 in
  -d) dest=$2; shift ;;
  -r) mapfile -t requirements < <(grep -v '^#' "$2"); shift ;;
  *==*) requirements+=("$1") ;;
  esac
  shift
done
printf '  requirements: %s\n' "${requirements[@]}" >>"$TMP_LOG"
serves=$(cat "$TMP_DIR/index-serves")
[ "$serves" != offline ] || { echo "NewConnectionError" >&2; exit 1; }
for requirement in "${requirements[@]}"; do
  name=${requirement%%==*} version=${requirement#*==}
  printf 'wheel %s%s' "$name" "${serves#as locked}" >"$dest/$name-${version%% *}-py3-none-any.whl"
done
PIP
# The archive serves x in the version in archive-serves.
cat >"$tmp/scripts/debian-fetch.sh" <<'APT'
#!/usr/bin/env bash
echo "archive asked: $*" >>"$TMP_LOG"
version=$(cat "$TMP_DIR/archive-serves")
[ "$version" != offline ] || exit 2
mkdir -p "$TMP_DIR/deb/DEBIAN"
printf 'Package: x\nVersion: %s\nArchitecture: all\nMaintainer: t <t@t.invalid>\nDescription: t\n' "$version" \
  >"$TMP_DIR/deb/DEBIAN/control"
dpkg-deb --build "$TMP_DIR/deb" "$1/x_${version}_all.deb" >/dev/null
APT
chmod +x "$tmp/bin/python3" "$tmp/scripts/debian-fetch.sh"
export TMP_LOG=$tmp/log TMP_DIR=$tmp PATH=$tmp/bin:$PATH
# shellcheck source=../../scripts/layout.sh
. "$tmp/scripts/layout.sh"

step=0
# fetch FUNCTION ARG...: runs a fetch into a fresh folder and says how it went.
fetch() {
  step=$((step + 1))
  : >"$tmp/log"
  "$@" 2>"$tmp/err" >/dev/null
  echo "step $step: exit status $?"
  sed 's/^/  /' "$tmp/err" "$tmp/log"
  echo "  got: $(cd "$tmp/dest" 2>/dev/null && for f in *; do echo "$f"; done | paste -sd' ')"
  [ -s "$tmp/log" ] || echo "  no registry was asked"
  rm -rf "$tmp/dest"
}
serve() { echo "$2" >"$tmp/$1-serves"; }
debs() { fetch fetch_debs "$tmp/dest" bookworm main "$@"; }
wheels() { fetch fetch_wheels "$tmp/dest" -- "$@"; }
resolved_days_ago() { touch -d "$1 days ago" "$tmp"/cache/debs/*/RESOLVED; }

case $1 in
not_locked) serve index "as locked"; wheels a==9 ;;
locked) serve index "as locked"; wheels a==1.0 ;;
cached_as_locked) serve index "as locked"; wheels a==1.0; wheels a==1.0 ;;
cached_otherwise) serve index ", changed"; wheels a==1.0; serve index "as locked"; wheels a==1.0 ;;
branch) serve archive 1.2; debs 'x=1.*' ;;
branch_cached) serve archive 1.2; debs 'x=1.*'; serve archive 1.3; debs 'x=1.*' ;;
branch_old) serve archive 1.2; debs 'x=1.*'; resolved_days_ago 8; serve archive 1.3; debs 'x=1.*' ;;
branch_old_offline) serve archive 1.2; debs 'x=1.*'; resolved_days_ago 8; serve archive offline; debs 'x=1.*' ;;
name_only_old) serve archive 1.2; debs x; resolved_days_ago 8; serve archive 1.3; debs x ;;
exact) serve archive 1.2; debs x=1.2; touch -d '30 days ago' "$tmp"/cache/debs/*; serve archive offline; debs x=1.2 ;;
*) fail "unknown case $1" ;;
esac
