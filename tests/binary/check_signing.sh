#!/usr/bin/env bash
# Signs the packages in DIR as docs/builds.md tells a site to, with a
# throwaway key: the .rpm itself, with rpmsign, and a repository holding the
# .deb, whose Release apt checks. Both signatures must check out against the
# public key alone, and fail for a package or Release that was changed.
#   check_signing.sh DIR
# shellcheck source=../harness/harness.sh
. "$(dirname "$0")/../harness/harness.sh"
dir=$1
for tool in gpg gpgv rpmsign rpmkeys apt-ftparchive; do
  command -v $tool >/dev/null || skip "$tool is not installed"
done
shopt -s nullglob
rpms=("$dir"/*.rpm) debs=("$dir"/*.deb)
if [ ${#rpms[@]} -ne 1 ] || [ ${#debs[@]} -ne 1 ]; then
  fail "expected one .rpm and one .deb in $dir"
fi

export GNUPGHOME=$tmp/gnupg
mkdir -m 700 "$GNUPGHOME"
key="Throwaway Signer <signer@packages.invalid>"
gpg --batch --quiet --passphrase '' --quick-gen-key "$key" ed25519 sign never || fail "cannot make a key"
gpg --armor --export "$key" >"$tmp/public.asc"
gpg --export "$key" >"$tmp/public.gpg"

echo "--- the .rpm"
rpm=$tmp/${rpms[0]##*/}
cp "${rpms[0]}" "$rpm"
rpmsign --addsign --define "_gpg_name $key" --define "__gpg $(command -v gpg)" "$rpm" >/dev/null 2>&1 || fail "rpmsign cannot sign the .rpm"
db=$tmp/rpmdb
mkdir "$db"
rpmkeys --dbpath "$db" --import "$tmp/public.asc" || fail "rpm cannot import the public key"
checked=$(rpmkeys --dbpath "$db" --checksig "$rpm")
echo "$checked"
[[ $checked == *"signatures OK"* ]] || fail "rpm does not find the .rpm signed"
checked=$(rpmkeys --dbpath "$db" --checksig "${rpms[0]}")
echo "unsigned: $checked"
[[ $checked != *"signatures OK"* ]] || fail "rpm finds the unsigned .rpm signed"
printf 'X' | dd of="$rpm" bs=1 seek=$(($(stat -c %s "$rpm") - 100)) conv=notrunc status=none
! rpmkeys --dbpath "$db" --checksig "$rpm" >"$tmp/changed" 2>&1 || fail "rpm accepts a changed .rpm: $(cat "$tmp/changed")"
echo "changed: $(cat "$tmp/changed")"

echo "--- a repository of the .deb"
repo=$tmp/repository
mkdir "$repo"
cp "${debs[0]}" "$repo/"
(cd "$repo" && apt-ftparchive packages . >Packages && apt-ftparchive release . >Release &&
  gpg --batch --quiet --local-user "$key" --clearsign -o InRelease Release) || fail "cannot make a signed repository"
gpgv --keyring "$tmp/public.gpg" "$repo/InRelease" || fail "the repository's InRelease does not check out"
listed=$(sed -n 's/^SHA256: //p' "$repo/Packages")
[ "$listed" = "$(sha256sum <"${debs[0]}" | cut -d' ' -f1)" ] || fail "Packages lists another .deb: $listed"
sed 's/^Date: .*/Date: Thu, 01 Jan 2037 00:00:00 UTC/' "$repo/InRelease" >"$repo/InRelease.changed"
! gpgv --keyring "$tmp/public.gpg" "$repo/InRelease.changed" 2>/dev/null || fail "gpgv accepts a changed InRelease"
echo "the .rpm and the repository of the .deb are signed, and checked against the public key"
