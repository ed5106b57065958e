#!/usr/bin/env bash
# Two clones in two folders share the compiler cache: the second builds
# tensum, for the one CUDA architecture ARCH, with every compile a hit of the
# first one's, and the same file comes out. The cache is one of the test's
# own (TENSUM_CACHE).
#   check_compiler_cache.sh SOURCE ARCH [CMAKE ARG...]
# shellcheck source=../harness/harness.sh
. "$(dirname "$0")/../harness/harness.sh"
source=$1 arch=$2
shift 2
options=("$@")
command -v ccache >/dev/null || skip "ccache is not installed (apt-get install ccache)"
export TENSUM_CACHE=$tmp/cache
stats() { ccache -d "$TENSUM_CACHE/ccache" --print-stats | sed -n "s/^$1\t//p"; }

clone() { # FOLDER
  copy_tree "$source" "$1"
  echo "--- building in $1"
  if ! { cmake -S "$1" -B "$1/build" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_CUDA_ARCHITECTURES="$arch" \
    "${options[@]}" && cmake --build "$1/build" --target tensum; } >"$1.log" 2>&1; then
    cat "$1.log"
    fail "cannot build in $1"
  fi
}
clone "$tmp/one"
misses=$(stats cache_miss) hits=$(stats direct_cache_hit)
echo "first clone: $misses misses, $hits hits"
[ "${misses:-0}" -gt 0 ] || fail "the first clone's compiles did not go through ccache"
clone "$tmp/another folder/of/tensum"
echo "second clone: $(($(stats cache_miss) - misses)) misses, $(($(stats direct_cache_hit) - hits)) hits"
[ "$(stats cache_miss)" -eq "$misses" ] || fail "the second clone compiled what the first had compiled"
cmp "$tmp/one/build/tensum" "$tmp/another folder/of/tensum/build/tensum" ||
  fail "the second clone's tensum, from the cache, differs from the first's"
echo "the second clone's compiles were all hits, and its tensum is the first's"
