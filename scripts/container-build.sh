#!/usr/bin/env bash
# Builds the portable packages (x86-64, glibc 2.17 and newer, with the CUDA
# toolkit given) of the commit checked out, in a Debian 12 container, on any
# Linux host with podman or docker: the portable builds are laid out from
# Debian's archive, which a Debian container reaches wherever it runs.
# The host's toolkit is mounted read-only at its own path; the downloads and
# the compiler cache are kept in CACHE (a folder of the host, mounted at the
# same path; by default the engine's volume tensum-cache), and the .tar.gz,
# .deb and .rpm, with their checksums, land in OUT. CMAKE ARGs go to the
# configure step.
#   container-build.sh [--engine podman|docker] [--image IMAGE] [--cuda DIR] [--cache DIR] OUT [-- CMAKE ARG...]
set -euo pipefail
usage="usage: container-build.sh [--engine podman|docker] [--image IMAGE] [--cuda DIR] [--cache DIR] OUT [-- CMAKE ARG...]"
engine=podman image=docker.io/library/debian:bookworm cuda=/usr/local/cuda cache='' out=''
while [ $# -gt 0 ]; do
  case $1 in
  --engine) engine=${2:?$usage}; shift 2 ;;
  --image) image=${2:?$usage}; shift 2 ;;
  --cuda) cuda=${2:?$usage}; shift 2 ;;
  --cache) cache=${2:?$usage}; shift 2 ;;
  --) shift; break ;;
  -*) echo "container-build.sh: unknown option $1" >&2; echo "$usage" >&2; exit 2 ;;
  *) [ -z "$out" ] || { echo "$usage" >&2; exit 2; }; out=$1; shift ;;
  esac
done
[ -n "$out" ] || { echo "$usage" >&2; exit 2; }
[ -x "$cuda/bin/nvcc" ] || { echo "container-build.sh: $cuda/bin/nvcc is not a CUDA compiler: name the toolkit with --cuda" >&2; exit 1; }
command -v "$engine" >/dev/null || { echo "container-build.sh: $engine is not installed" >&2; exit 1; }
top=$(cd "$(dirname "$0")/.." && pwd)
git -C "$top" rev-parse --verify -q HEAD >/dev/null ||
  { echo "container-build.sh: $top is not a git clone with a commit, which is what it builds" >&2; exit 1; }
cuda=$(cd "$cuda" && pwd) real_cuda=$(readlink -f "$cuda")
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ -n "$cache" ]; then
  mkdir -p "$cache"
  cache=$(cd "$cache" && pwd)
  cache_volume=$cache:$cache
else
  cache=/var/cache/tensum cache_volume=tensum-cache:/var/cache/tensum
fi

# The packages are dated by the commit (SOURCE_DATE_EPOCH), whose files
# reach the container as an archive: what the clone has not committed is
# not built. The toolkit is seen at the paths the host sees it at, a link
# included, so that the build's paths are the host's.
epoch=$(git -C "$top" log -1 --format=%ct)
# shellcheck disable=SC2016 # the container's shell expands them
git -C "$top" archive --format=tar HEAD |
  "$engine" run --rm -i -v "$real_cuda:$real_cuda:ro" -v "$cache_volume" -v "$out:/out" \
    -e "SOURCE_DATE_EPOCH=$epoch" -e "TENSUM_CACHE=$cache" -e "CUDACXX=$cuda/bin/nvcc" "$image" sh -euc '
      [ "$CUDACXX" -ef "$1/bin/nvcc" ] || { mkdir -p "$(dirname "${CUDACXX%/bin/nvcc}")"; ln -s "$1" "${CUDACXX%/bin/nvcc}"; }
      shift
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq
      apt-get install -qq -y --no-install-recommends ca-certificates cmake ninja-build g++ scdoc rpm ccache >/dev/null
      mkdir /tmp/tensum && cd /tmp/tensum && tar -x
      scripts/portable-sysroot.sh
      cmake --preset portable -DBUILD_TESTING=OFF "$@"
      cmake --build --preset portable
      cpack --preset portable -B /out/.staging
      mv /out/.staging/tensum-* /out/ && rm -rf /out/.staging' sh "$real_cuda" "$@"
ls "$out"
