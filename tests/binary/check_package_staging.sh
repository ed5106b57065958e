#!/usr/bin/env bash
# Two trees pack into one folder (the presets' packages/), at once in CI:
# each must stage in a folder of its own, since CPack empties its staging
# folder first. Stages, in DIR, a file where another build of tensum (this
# CPACK_CONFIG with another package name) would stage, packs this tree there
# with CPACK, and checks that the file is still there.
#   check_package_staging.sh CPACK CPACK_CONFIG DIR
# shellcheck source=../harness/harness.sh
. "$(dirname "$0")/../harness/harness.sh"
cpack=$1 config=$2 dir=$3
name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$config")
[ -n "$name" ] || fail "$config names no package file"
sed "s/$name/$name-of-another-tree/g" "$config" >"$tmp/other.cmake"
# shellcheck disable=SC2016 # CMake expands them
printf 'include(${CONFIG})\nmessage(${CPACK_TOPLEVEL_TAG})\n' >"$tmp/tag.cmake"
tag_of() { cmake -DCONFIG="$1" -P "$tmp/tag.cmake" 2>&1; }
other=$dir/_CPack_Packages/$(tag_of "$tmp/other.cmake")/TGZ
echo "this tree stages in $dir/_CPack_Packages/$(tag_of "$config"), another would in $other"
rm -rf "$dir"
mkdir -p "$other"
echo "another tree's" >"$other/staged"
"$cpack" --config "$config" -B "$dir" -G TGZ >"$tmp/log" 2>&1 || { cat "$tmp/log"; fail "cpack failed"; }
[ -e "$other/staged" ] || fail "packing this tree emptied the folder where another tree stages"
