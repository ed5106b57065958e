#!/usr/bin/env bash
# Builds tensum, its health check, man pages and packages twice from the
# source tree SOURCE, one after the other: once there, in one build folder,
# and once from a copy of it in another folder, whose paths differ in length
# too. Both are dated EPOCH (SOURCE_DATE_EPOCH) and built for the one CUDA
# architecture ARCH, as ARG... (the CUDA compiler, the toolchain) say. What
# they make must be the same bit for bit.
#   check_reproducible.sh SOURCE EPOCH ARCH [CMAKE ARG...]
# shellcheck source=../harness/harness.sh
. "$(dirname "$0")/../harness/harness.sh"
source=$1 epoch=$2 arch=$3
shift 3
options=("$@")

copy=$tmp/another/folder/of/tensum
copy_tree "$source" "$copy"

build() { # SOURCE BUILD
  echo "--- building in $2"
  # Without the compiler cache, which would hand the second build the first
  # one's objects.
  if ! { SOURCE_DATE_EPOCH=$epoch cmake -S "$1" -B "$2" -G Ninja -DBUILD_TESTING=OFF -DTENSUM_CCACHE=OFF \
    -DCMAKE_CUDA_ARCHITECTURES="$arch" "${options[@]}" && cmake --build "$2" &&
    (cd "$2" && cpack -B "$2/packages"); } >"$2.log" 2>&1; then
    cat "$2.log"
    fail "cannot build and package in $2"
  fi
}
build "$source" "$tmp/one"
touch "$copy"/*.cu "$copy"/*.h
build "$copy" "$copy/build"

one=$tmp/one other=$copy/build
made() { (cd "$1" && ls tensum tensum-healthcheck man/*.gz packages/*.tar.gz packages/*.deb packages/*.rpm 2>/dev/null); }
[ "$(made "$one")" = "$(made "$other")" ] || fail "the two builds made other files: $(made "$one") and $(made "$other")"
same=0 differ=0
for file in $(made "$one"); do
  if cmp -s "$one/$file" "$other/$file"; then
    echo "same:    $(sha256sum "$one/$file" | cut -c1-16)  $(stat -c %s "$one/$file")  $file"
    same=$((same + 1))
  else
    echo "DIFFERS: $file"
    differ=$((differ + 1))
  fi
done
[ $differ -eq 0 ] || fail "$differ of the files the two builds made differ"
[ $same -ge 4 ] || fail "only $same files were compared: the builds made less than they should"
echo "the two builds made the same $same files"
