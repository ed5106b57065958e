#!/usr/bin/env bash
# tensum's container image and Kubernetes Job, with podman, for the tests.
#
#   container.sh image WORK PACKAGES VERSION
#   container.sh run WORK [PODMAN RUN OPTION...] -- [ARG...]
#   container.sh clean WORK
#   container.sh manifest WORK
#   container.sh debian-build WORK OUT [--cuda DIR]
#
# image: builds container/Containerfile with the .tar.gz package in PACKAGES,
# on a base of Debian's glibc alone (libc6 and what it needs, no shell) made
# here with mmdebstrap, in podman storage of the tests' own (WORK/root says
# where), and writes its ID to WORK/image: tensum and its health check need
# nothing more, and the image must hold no shell.
# Skipped where podman or mmdebstrap is missing, or without root.
# run: runs the image as a GPU node's container engine would, with no
# network; a driver library is put where the NVIDIA Container Toolkit puts it
# with --inject LIBRARY.
# clean: removes all that image made.
# manifest: validates deploy/kubernetes/*.yaml against Kubernetes' schemas
# with kubernetes-validate, and a copy with a field misspelt must fail; the
# Node Problem Detector plugin's JSON against NPD's rules (check_npd.py), and
# a copy that breaks one must fail.
# shellcheck source=../harness/harness.sh
. "$(dirname "$0")/../harness/harness.sh"
top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/layout.sh
. "$top/scripts/layout.sh"
verb=$1 work=$2
shift 2
mkdir -p "$work"

# podman with configuration and storage of the tests' own, outside the build
# tree since the paths of its sockets must be short. image makes them; the
# tests that run the image at once only read them.
use_podman() {
  root=$(readlink "$work/root" 2>/dev/null) || fail "podman's folder was not made (see container.image)"
  export CONTAINERS_CONF=$root/containers.conf CONTAINERS_STORAGE_CONF=$root/storage.conf
  export CONTAINERS_REGISTRIES_CONF=$root/registries.conf
}

# crun refuses hybrid cgroups, which some machines have; runc does not. No
# OCI hooks: on a GPU node, the NVIDIA Container Toolkit's would inject the
# real driver. Root may lack CAP_SYS_RESOURCE, so the containers' limits stay
# below the defaults. No registry is searched for short names.
make_podman_root() {
  root=$(readlink "$work/root" 2>/dev/null)
  [ -d "$root" ] && return 0
  root=$(mktemp -d "$(short_tmp)/tensum-podman.XXXXXX") || fail "cannot make podman's folder"
  cat >"$root/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
tmp_dir = "$root/tmp"
hooks_dir = ["$root/hooks"]
[network]
network_config_dir = "$root/networks"
CONF
  cat >"$root/storage.conf" <<CONF
[storage]
driver = "overlay"
graphroot = "$root/storage"
runroot = "$root/run"
CONF
  printf 'unqualified-search-registries = []\n' >"$root/registries.conf"
  ln -sfn "$root" "$work/root"
}

# Imports as IMAGE a Debian image of SUITE made by mmdebstrap with OPTIONs,
# kept in the download cache under WHAT and made again each week, with the
# suite's packages of then; skips where Debian's archive cannot be reached.
#   debian_image IMAGE SUITE WHAT MMDEBSTRAP OPTION...
debian_image() {
  local image=$1 suite=$2 key made=cached
  key=images/debian-$suite-$3-$(date -u +%G-W%V)
  shift 3
  if ! cache_get "$key" "$tmp/$key" 2>/dev/null || [ ! -f "$tmp/$key/image.tar" ]; then
    local probe=0 archive
    archive=$("$top/scripts/debian-archive.sh") || skip "the image is made from Debian's archive (above)"
    "$top/scripts/debian-fetch.sh" "$tmp/probe" "$suite" main || probe=$?
    [ $probe -ne 2 ] || skip "the image is made from Debian's archive, which cannot be reached"
    mkdir -p "$tmp/$key"
    mmdebstrap "$@" --quiet --dpkgopt='path-exclude=/usr/share/doc/*' \
      --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
      "$suite" "$tmp/$key/image.tar" "$archive" || fail "mmdebstrap failed"
    cache_put "$key" "$tmp/$key" || echo "the image could not be cached"
    made="made from Debian's archive"
  fi
  podman import --quiet "$tmp/$key/image.tar" "$image" >/dev/null || fail "podman import failed"
  echo "$image: Debian $suite, $made ($key)"
}

image() {
  local packages=$1 version=$2 package started
  [ "$(id -u)" -eq 0 ] || skip "the tests run podman as root, and this is not root"
  command -v podman >/dev/null || skip "podman is not installed"
  command -v mmdebstrap >/dev/null || skip "mmdebstrap, which makes the base image, is not installed"
  shopt -s nullglob
  package=("$packages"/*.tar.gz)
  [ ${#package[@]} -eq 1 ] || fail "expected one .tar.gz in $packages"
  rm -f "$work/image"
  make_podman_root
  use_podman

  started=$SECONDS
  if ! podman image exists localhost/tensum-glibc; then
    local suite
    # shellcheck source=/dev/null
    suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$suite" ] || skip "the base image is made from the Debian release of this machine, and this is none"
    # The base, the suite's glibc alone.
    debian_image localhost/tensum-glibc "$suite" libc6 --variant=extract --include=libc6
    echo "in $((SECONDS - started)) s"
  fi

  started=$SECONDS
  podman build --quiet --pull=never --network=none -f "$top/deploy/container/Containerfile" \
    --ignorefile "$top/deploy/container/Containerfile.dockerignore" \
    --build-arg BASE=localhost/tensum-glibc --build-arg "PACKAGE=$(basename "${package[0]}")" \
    --build-arg "VERSION=$version" -t localhost/tensum "$packages" >"$work/image" ||
    { rm -f "$work/image"; fail "podman build failed"; }
  echo "image $(cat "$work/image") built in $((SECONDS - started)) s from $(basename "${package[0]}"):"
  podman image inspect localhost/tensum --format \
    '{{.Size}} bytes, user {{.Config.User}}, entry point {{.Config.Entrypoint}}, labels {{.Labels}}'
  [ "$(podman image inspect localhost/tensum --format '{{index .Labels "org.opencontainers.image.version"}}')" = "$version" ] ||
    fail "the image's version label is not $version"
  ! podman run --rm --network=none --entrypoint /bin/sh localhost/tensum -c true 2>/dev/null ||
    fail "the image has a shell: its base is more than glibc"
}

run() {
  local options=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    if [ "$1" = --inject ]; then
      options+=(-v "$2:/usr/lib/x86_64-linux-gnu/libcuda.so.1:ro")
      shift 2
    else
      options+=("$1")
      shift
    fi
  done
  shift
  [ -e "$work/image" ] || skip "the image was not built (see container.image)"
  use_podman
  exec podman run --rm --network=none "${options[@]}" localhost/tensum "$@"
}

clean() {
  root=$(readlink "$work/root" 2>/dev/null) || { echo "nothing to remove"; return 0; }
  if [ -d "$root" ] && command -v podman >/dev/null; then
    use_podman
    podman system reset --force >/dev/null 2>&1 || echo "podman system reset failed"
  fi
  rm -rf "$root" "$work/root" "$work/image"
  echo "removed the images and podman's storage"
}

manifest() {
  local validate=(env "PYTHONPATH=$work/kubernetes-validate" python3 -m kubernetes_validate --strict -k 1.29.0)
  if [ ! -e "$work/kubernetes-validate/.complete" ]; then
    fetch_or_skip fetch_wheels "$tmp/wheels" -- kubernetes-validate==1.37.0 || fail "cannot fetch kubernetes-validate"
    rm -rf "$work/kubernetes-validate"
    PIP_ROOT_USER_ACTION=ignore python3 -m pip install --quiet --disable-pip-version-check --no-index \
      --find-links "$tmp/wheels" --target "$work/kubernetes-validate" kubernetes-validate==1.37.0 ||
      fail "cannot install kubernetes-validate"
    touch "$work/kubernetes-validate/.complete"
  fi
  local manifest
  for manifest in "$top"/deploy/kubernetes/*.yaml; do
    # kubernetes-validate takes only resources with a name: a generateName
    # stands in as one.
    sed 's/^\( *\)generateName: \(.*\)-$/\1name: \2-1/' "$manifest" >"$tmp/named.yaml"
    "${validate[@]}" "$tmp/named.yaml" || fail "$manifest does not validate"
    manifest=$tmp/named.yaml
    sed 's/^\( *\)restartPolicy:/\1restartPolcy:/; s/^\( *\)nodeSelector:/\1nodeSelecter:/' "$manifest" >"$tmp/misspelt.yaml"
    ! cmp -s "$manifest" "$tmp/misspelt.yaml" || fail "no field to misspell in $manifest"
    ! "${validate[@]}" "$tmp/misspelt.yaml" || fail "$manifest with a misspelt field validates"
  done

  # The plugin's JSON against NPD's rules, and a rule's timeout above the
  # plugin's must fail that check.
  local npd=$top/deploy/kubernetes/node-problem-detector.yaml check=(env "PYTHONPATH=$work/kubernetes-validate"
    python3 "$(dirname "$0")/check_npd.py")
  "${check[@]}" "$npd" "$top/healthcheck/settings.cpp" || fail "the plugin's configuration breaks NPD's rules"
  sed 's/"timeout": "50s"/"timeout": "90s"/' "$npd" >"$tmp/npd.yaml"
  ! cmp -s "$npd" "$tmp/npd.yaml" || fail "no rule's timeout to raise"
  ! "${check[@]}" "$tmp/npd.yaml" "$top/healthcheck/settings.cpp" || fail "a rule's timeout above the plugin's passes"
}

# debian-build: scripts/container-build.sh in a Debian container of this
# machine's suite, its image made here with mmdebstrap (apt and no more, as
# Debian's own image; kept in the download cache and made again each week),
# for the oldest architecture alone, with this machine's download and
# compiler caches; then the packages it made: the three of them, checked by
# lintian and rpmlint, and a tensum that needs no glibc newer than 2.17 and
# runs here.
debian_build() {
  local out=$1 suite image=localhost/tensum-debian
  shift
  [ "$(id -u)" -eq 0 ] || skip "the tests run podman as root, and this is not root"
  command -v podman >/dev/null || skip "podman is not installed"
  command -v mmdebstrap >/dev/null || skip "mmdebstrap, which makes the Debian image, is not installed"
  git -C "$top" rev-parse --verify -q HEAD >/dev/null || skip "the source tree is not a git clone, whose commit the script builds"
  # shellcheck source=/dev/null
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$suite" ] || skip "the Debian image is made of the Debian release of this machine, and this is none"
  make_podman_root
  use_podman
  at_exit "clean >/dev/null"
  debian_image "$image" "$suite" apt --variant=apt

  rm -rf "$out"
  "$top/scripts/container-build.sh" --engine podman --image "$image" --cache "$cache_root" "$@" "$out" \
    -- -DCMAKE_CUDA_ARCHITECTURES=75-real || {
    podman run --rm "$image" apt-get update -qq >/dev/null 2>&1 ||
      skip "a container cannot reach Debian's archive here, though this machine can (podman's network)"
    fail "the build in the container failed"
  }
  local format packages
  shopt -s nullglob
  for format in tar.gz deb rpm; do
    packages=("$out"/*."$format")
    [ ${#packages[@]} -eq 1 ] || fail "the build made ${#packages[@]} .$format packages, not one"
  done
  for format in deb rpm; do
    "$top/tests/binary/check_package_lint.sh" "$format" "$out" "$top/packaging/rpmlint.toml" ||
      fail "the .$format made in the container does not pass its checker"
  done
  mkdir "$tmp/unpacked"
  tar -xzf "$out"/*.tar.gz -C "$tmp/unpacked" --strip-components=1 || fail "cannot unpack the .tar.gz"
  local needed
  needed=$(glibc_needed "$tmp/unpacked/bin/tensum")
  version_le "$needed" 2.17 || fail "the tensum made in the container needs glibc $needed"
  echo "its tensum needs glibc $needed"
  "$tmp/unpacked/bin/tensum" >"$tmp/out" 2>"$tmp/err"
  echo "it ran here: exit status $?"
  cat "$tmp/out" "$tmp/err"
  is_result "$tmp/out" || grep -q '^tensum: ' "$tmp/err" || fail "what ran is not tensum"
}

case $verb in
image | run | clean | manifest) "$verb" "$@" ;;
debian-build) debian_build "$@" ;;
*) fail "unknown verb $verb" ;;
esac
