#!/usr/bin/env bash
# Checks the SPDX document SPDX against the tensum it describes, TENSUM:
# the CUDA runtime's version is the one tensum reports it was built with,
# CCCL's is the THRUST_VERSION that NVCC (with the host compiler HOST)
# compiles with, the GCC runtime's is the GCC named in tensum's .comment, and
# glibc's is the newest GLIBC_ version of tensum's dynamic symbols.
#   check_spdx.sh SPDX TENSUM READELF NVCC HOST
# shellcheck source=../harness/harness.sh
. "$(dirname "$0")/../harness/harness.sh"
spdx=$1 tensum=$2 readelf=$3 nvcc=$4 host=$5
[ -f "$spdx" ] || fail "no SPDX document at $spdx"
cat "$spdx"
for tag in 'SPDXVersion: SPDX-2.3' 'DataLicense: CC0-1.0' 'SPDXID: SPDXRef-DOCUMENT' \
  'Relationship: SPDXRef-DOCUMENT DESCRIBES SPDXRef-tensum'; do
  grep -qxF "$tag" "$spdx" || fail "the document lacks the line $tag"
done
grep -q '^DocumentNamespace: https://' "$spdx" || fail "the document has no namespace"
grep -Eq '^Created: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$' "$spdx" || fail "the document has no creation time"

# The version the document gives the package ID.
version_of() {
  awk -v id="SPDXRef-$1" '$1 == "SPDXID:" { this = ($2 == id) } this && $1 == "PackageVersion:" { print $2; exit }' "$spdx"
}
expect() { # ID VERSION WHERE
  local given
  given=$(version_of "$1")
  echo "$1: $given, $3: $2"
  [ -n "$2" ] || fail "$3 names no version"
  [ "$given" = "$2" ] || fail "the document gives $1 $given, and $3 $2"
}

runtime=$(strings -a "$tensum" | sed -n 's/^tensum-build: tensum [^,]*, CUDA \([0-9.]*\),.*/\1/p' | head -n 1)
expect cudart "$runtime" "tensum's build string"
thrust=$(printf '#include <thrust/version.h>\nTHRUST_VERSION\n' >"$tmp/version.cu" &&
  "$nvcc" -ccbin "$host" -std=c++17 -E -x cu "$tmp/version.cu" 2>"$tmp/nvcc.err" | tail -n 1) || fail "nvcc cannot read thrust/version.h: $(cat "$tmp/nvcc.err")"
[[ $thrust =~ ^[0-9]+$ ]] || fail "nvcc gave THRUST_VERSION as $thrust"
expect cccl "$((thrust / 100000)).$((thrust / 100 % 1000)).$((thrust % 100))" "THRUST_VERSION $thrust"
gcc=$("$readelf" -p .comment "$tensum" | sed -n 's/.*GCC: (.*) \([0-9][0-9.]*\).*/\1/p' | head -n 1)
expect gcc-runtime "$gcc" "tensum's .comment"
glibc=$("$readelf" --dyn-syms -W "$tensum" | grep -o '@GLIBC_[0-9.]*[0-9]' | sed 's/^@GLIBC_//' | sort -V | tail -n 1)
expect glibc "$glibc" "tensum's dynamic symbols"
