# Sourced by the scripts that lay out toolkits, sysroots and the tests'
# downloads: the folders they may remove, and the cache that their downloads
# are kept in.
# shellcheck shell=bash

script=$(basename "$0")
lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# What is laid out from Debian's archive needs a Debian host (or a Debian
# container): elsewhere the script says so at once and exits 2.
require_debian() {
  local id
  id=$(sed -n 's/^ID="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' /etc/os-release 2>/dev/null) || id=''
  [ "$id" != debian ] || return 0
  echo "$script: the portable builds and the tests' downloads are laid out from Debian's archive," \
    "and this machine is ${id:-of no known distribution} (/etc/os-release), not Debian: run them on a" \
    "Debian host, or in a Debian container (docs/builds.md)" >&2
  exit 2
}

# --- The folders a script lays out ---------------------------------------
# A folder that a script lays out holds .tensum-layout, naming the script, as
# soon as the script starts on it, and .complete, naming what it was made
# from, once it is done. Only such a folder is ever emptied.

# Whether DIR is laid out, complete, from WHAT.
layout_is() {
  [ "$(cat "$1/.complete" 2>/dev/null)" = "$2" ]
}

# Empties DIR, or makes it, for a new layout; refuses, with exit 1, a DIR
# that is not empty and is not this script's. DIR is absolute afterwards.
claim_folder() {
  dir=$1
  if [ -e "$dir" ] && [ ! -d "$dir" ]; then
    echo "$script: $dir is not a folder" >&2
    exit 1
  fi
  if [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ] &&
    [ "$(cat "$dir/.tensum-layout" 2>/dev/null)" != "$script" ]; then
    echo "$script: $dir is not empty and was not laid out by $script, so it is left as it is;" \
      "name a new or empty folder" >&2
    exit 1
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  find "$dir" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
  echo "$script" >"$dir/.tensum-layout"
}

# Marks the folder that claim_folder gave as laid out from WHAT.
complete_folder() {
  echo "$1" >"$dir/.complete"
}

# --- Layouts that every clone shares ------------------------------------
# A script given no folder lays out in the cache, in a folder named for what
# it lays out and for the scripts that do it, and links the clone's
# toolkits/NAME to it: every clone then finds the same toolchain and
# toolkits at the same path, which the compiler cache needs in order to
# share their objects (and two builds, to be the same bit for bit), and each
# is laid out once. A lock keeps two scripts off one folder at a time; its
# file's time says when the folder was last used.
shared_layout() { # NAME WHAT: sets dir, unless a folder was named
  [ -z "$dir" ] || return 0
  shared_link=$lib_dir/../toolkits/$1
  dir=$cache_root/layouts/$1-$(cat "$0" "$lib_dir/layout.sh" - <<<"$2" | sha256sum | cut -c1-16)
  mkdir -p "$cache_root/layouts"
  exec 9>"$dir.lock"
  flock 9
  trap link_shared_layout EXIT
  prune_layouts "$1"
}

# Layouts of NAME that other versions of the scripts made, unused for
# layouts_kept_for days, are removed, unless a script holds one now. A clone
# still linked to one lays it out again when it runs its script.
layouts_kept_for=30
prune_layouts() {
  local old
  for old in "$cache_root/layouts/$1"-????????????????; do
    if [ "$old" != "$dir" ] && [ -n "$(find "$old.lock" -mtime +"$layouts_kept_for" 2>/dev/null)" ]; then
      # Opened to append, which leaves the file's time as it is.
      # shellcheck disable=SC2094 # the lock is removed while held, on purpose
      (flock -n 8 && rm -rf "$old" "$old.lock" && echo "$script: removed $old, unused for $layouts_kept_for days") \
        8>>"$old.lock"
    fi
  done
}

# On a script's success, points toolkits/NAME at its shared folder. A folder
# there that the script laid out itself, before layouts were shared, gives
# way to the link.
link_shared_layout() {
  local status=$?
  [ $status -eq 0 ] || return
  if [ -d "$shared_link" ] && [ ! -L "$shared_link" ]; then
    if [ "$(cat "$shared_link/.tensum-layout" 2>/dev/null)" != "$script" ]; then
      echo "$script: $shared_link is a folder that $script did not lay out, so it is left as it is" >&2
      exit 1
    fi
    rm -rf "$shared_link"
  fi
  mkdir -p "$(dirname "$shared_link")"
  ln -sfn "$dir" "$shared_link"
}

# nvcc names its toolkit by the path it was started by, which through the
# link toolkits/NAME would be the clone's own. In the toolkit folder DIR,
# bin/nvcc becomes a script that starts the real one, bin/nvcc.real, by the
# folder's own path.
nvcc_by_own_path() {
  mv "$1/bin/nvcc" "$1/bin/nvcc.real"
  # shellcheck disable=SC2016
  printf '#!/bin/sh\nexec "$(dirname "$(readlink -f "$0")")/nvcc.real" "$@"\n' >"$1/bin/nvcc"
  chmod +x "$1/bin/nvcc"
}

# --- The download cache --------------------------------------------------
# Downloads are kept outside the source and build trees, so that a fresh
# clone or build tree takes them from there: TENSUM_CACHE, or tensum/ in the
# XDG cache folder. Each entry is a folder named for what was asked for,
# with a SHA256SUMS of its files, checked whenever the entry is used.
cache_root=${TENSUM_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/tensum}

# Exit statuses of the fetch functions besides 0: 1 a failure, and 2 where
# the registry cannot be reached or its client is missing (offline hosts),
# which the tests report as skipped.
offline=2

# Copies the entry KEY (a path below the cache) into DEST; fails where there
# is none or its checksums do not match.
cache_get() {
  local entry=$cache_root/$1 dest=$2
  [ -f "$entry/SHA256SUMS" ] || return 1
  if ! (cd "$entry" && sha256sum --quiet --strict -c SHA256SUMS); then
    echo "$script: the cached $entry does not match its checksums; fetching it again" >&2
    rm -rf "$entry"
    return 1
  fi
  mkdir -p "$dest"
  (cd "$entry" && sed 's/^[0-9a-f]*  //' SHA256SUMS | xargs -r -d '\n' cp -t "$dest/" --)
}

# Stores the files of FOLDER as the entry KEY.
cache_put() {
  local entry=$cache_root/$1 from=$2 staged
  mkdir -p "$(dirname "$entry")"
  staged=$(mktemp -d "$entry.XXXXXX") || return 1
  find "$from" -maxdepth 1 -type f -exec cp {} "$staged/" \;
  (cd "$staged" && find . -maxdepth 1 -type f -printf '%f\0' | sort -z | xargs -0 -r sha256sum) \
    >"$staged.sums" && mv "$staged.sums" "$staged/SHA256SUMS" || return 1
  # Two builds at once may store one entry.
  (
    flock 8
    rm -rf "$entry"
    mv "$staged" "$entry"
  ) 8>"$entry.lock"
}

# The cache key for a list of words: readable where it is short.
cache_key() {
  local words="$*"
  if [ ${#words} -le 100 ]; then
    tr -c 'A-Za-z0-9.+_=~-' '_' <<<"$words" | sed 's/_$//'
  else
    sha256sum <<<"$words" | cut -c1-32
  fi
}

# How long the versions that a request of packages by branch or by name
# alone resolved to are used before they are resolved again (days).
resolve_again_after=7

# fetch_debs [--with-dependencies] [--arch=ARCH] DEST SUITE COMPONENT PACKAGE[=VERSION]...
# Puts the .deb files of Debian's packages into DEST (debian-fetch.sh says
# which), from the cache or the archive. A VERSION may end in *: the newest
# version that the suite has of that branch. Where a PACKAGE has no exact
# VERSION, or dependencies are fetched, the cache entry records the versions
# the request resolved to (RESOLVED), which are said whenever they are used
# and resolved again once they are resolve_again_after days old: until then
# a warm machine and a fresh one may test other versions, and the log says
# which.
fetch_debs() {
  local deps=() architecture=() dest suite component key got status resolved='' deb
  if [ "$1" = --with-dependencies ]; then
    deps=("$1")
    shift
  fi
  if [[ $1 == --arch=* ]]; then
    architecture=("$1")
    shift
  fi
  dest=$1 suite=$2 component=$3
  shift 3
  key="debs/$(cache_key "$suite" "$component" "${deps[@]}" "${architecture[@]}" "$@")"
  # What is fetched with its dependencies depends on what this machine has.
  [ ${#deps[@]} -eq 0 ] || key+=-$(dpkg-query -W -f '${Package}=${Version}\n' | sha256sum | cut -c1-12)
  if [ ${#deps[@]} -gt 0 ] || printf '%s\n' "$@" | grep -qv '=[^*]*$'; then
    resolved=$cache_root/$key/RESOLVED
  fi
  if [ -n "$resolved" ] && [ -z "$(find "$resolved" -mmin -$((resolve_again_after * 24 * 60)) 2>/dev/null)" ]; then
    [ ! -e "$resolved" ] ||
      echo "$script: resolving $* again: what it resolved to is $resolve_again_after days old or more" >&2
  elif cache_get "$key" "$dest"; then
    [ -z "$resolved" ] || say_resolved "$resolved"
    return 0
  fi
  if ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
    echo "$script: Debian's packages are fetched with apt-get and dpkg-deb, and this machine has none" >&2
    return $offline
  fi
  got=$(mktemp -d) || return 1
  "$lib_dir/debian-fetch.sh" "${deps[@]}" "${architecture[@]}" "$got" "$suite" "$component" "$@"
  status=$?
  if [ $status -eq $offline ] && [ -n "$resolved" ] && cache_get "$key" "$dest"; then
    echo "$script: Debian's archive cannot be reached: using what $* resolved to before" >&2
    say_resolved "$resolved"
    status=0
  elif [ $status -eq 0 ]; then
    cache_put "$key" "$got" && cache_get "$key" "$dest"
    status=$?
    if [ $status -eq 0 ] && [ -n "$resolved" ]; then
      { echo "# request: $* ($suite $component)"
        echo "# resolved: $(date -u +%Y-%m-%dT%H:%MZ)"
        # shellcheck disable=SC2016 # dpkg's format, not the shell's
        for deb in "$got"/*.deb; do dpkg-deb --show --showformat='${Package}=${Version}\n' "$deb"; done
      } >"$resolved.new" && mv "$resolved.new" "$resolved" && say_resolved "$resolved"
    fi
  fi
  rm -rf "$got"
  return $status
}

# Says what the request that RESOLVED records resolved to, and when.
say_resolved() {
  echo "$script: $(sed -n 's/^# request: //p' "$1") is $(grep -v '^#' "$1" | sort | paste -sd' ')," \
    "as resolved $(sed -n 's/^# resolved: //p' "$1") (again after $resolve_again_after days)" >&2
}

# fetch_or_skip FETCH_FUNCTION ARG...: for the tests' installers, which CTest
# reports as skipped where they exit 77: runs the fetch, and exits 77 where
# the registry cannot be reached; returns the fetch's status otherwise.
fetch_or_skip() {
  local status=0
  "$@" || status=$?
  if [ $status -eq $offline ]; then
    case $1 in
    fetch_debs) echo "SKIP: Debian's archive cannot be reached, or this is no Debian host (above)" ;;
    *) echo "SKIP: the Python package index cannot be reached" ;;
    esac
    exit 77
  fi
  return $status
}

# The wheels that fetch_wheels may fetch, each by version and SHA-256.
wheels_lock=$lib_dir/wheels.lock

# The lines of the lock for REQUIREMENTs (name==version), with those of their
# dependencies; fails, naming it, on a requirement that the lock lacks.
locked_lines() {
  local requirement
  for requirement; do
    grep -E "^${requirement//./\\.} " "$wheels_lock" | grep -v ' # with ' || {
      echo "$script: $requirement is not in $wheels_lock" >&2
      return 1
    }
    grep -F " # with $requirement" "$wheels_lock" || true
  done
}

# The newest name==version that the lock has of NAME whose version starts
# with PREFIX.
locked_requirement() {
  sed -n "s/^\($1==${2//./\\.}[^ ]*\) .*/\1/p" "$wheels_lock" | sort -t= -k3 -V | tail -n 1 | grep .
}

# Whether the files of FOLDER are exactly one wheel for each line of the
# lock lines LINES, by the hashes these give.
wheels_match() {
  local folder=$1 lines=$2 wheel
  [ "$(find "$folder" -maxdepth 1 -type f | wc -l)" -eq "$(wc -l <"$lines")" ] || return 1
  for wheel in "$folder"/*; do
    grep -q -- "--hash=sha256:$(sha256sum "$wheel" | cut -c1-64)" "$lines" || return 1
  done
}

# fetch_wheels DEST [PIP DOWNLOAD OPTION...] -- REQUIREMENT...
# Puts the wheels of REQUIREMENTs (name==version, each a line of the lock)
# and of their dependencies into DEST, from the cache or the Python package
# index. pip checks what it downloads against the lock's hashes
# (--require-hashes), and a cached entry is checked against them too.
fetch_wheels() {
  local dest=$1 options=() key got status lines
  shift
  while [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  got=$(mktemp -d) || return 1
  lines=$got.lines
  locked_lines "$@" >"$lines" || { rm -rf "$got" "$lines"; return 1; }
  key="wheels/$(cache_key "${options[@]}" "$@")"
  if cache_get "$key" "$got"; then
    if wheels_match "$got" "$lines"; then
      mkdir -p "$dest" && cp "$got"/* "$dest/"
      status=$?
      rm -rf "$got" "$lines"
      return $status
    fi
    echo "$script: the cached $cache_root/$key is not what $wheels_lock pins; fetching it again" >&2
    rm -rf "${got:?}"/*
  fi
  if ! PIP_ROOT_USER_ACTION=ignore python3 -m pip download --quiet --disable-pip-version-check \
    --no-deps --require-hashes -d "$got" "${options[@]}" -r "$lines" 2>"$got.log"; then
    cat "$got.log" >&2
    # pip says no more than that it found no version when it cannot connect.
    if grep -Eq 'NewConnectionError|Failed to establish a new connection|Temporary failure in name resolution|Name or service not known|ConnectTimeoutError|ProxyError' "$got.log"; then
      echo "$script: the Python package index cannot be reached" >&2
      status=$offline
    else
      echo "$script: the Python package index does not serve, as $wheels_lock pins them: $*" >&2
      status=1
    fi
    rm -rf "$got" "$got.log" "$lines"
    return $status
  fi
  rm -f "$got.log"
  cache_put "$key" "$got" && cache_get "$key" "$dest"
  status=$?
  rm -rf "$got" "$lines"
  return $status
}
