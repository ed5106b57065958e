#!/usr/bin/env bash
# Downloads Debian packages of any suite and component into DIR without
# installing anything: apt runs with a private source list, package lists and
# cache. The archive is the one that this machine's own Debian source entry
# names. By default only the packages named are fetched (apt sees an empty
# status file); with --with-dependencies also those of their dependencies
# that this machine lacks (apt sees its real one), so that they can be
# unpacked beside it. A VERSION ending in * is the newest that the suite has
# of that branch (libcuda1=535.*). With --arch=ARCH, the packages are those
# of Debian's architecture ARCH (arm64) instead of this machine's.
#   debian-fetch.sh [--with-dependencies] [--arch=ARCH] DIR SUITE COMPONENT PACKAGE[=VERSION]...
# Exits 2 where the archive cannot be reached; with no PACKAGE, it only asks
# whether it can be.
set -euo pipefail
status=/dev/null arch=()
if [ "${1:-}" = --with-dependencies ]; then
  status=/var/lib/dpkg/status
  shift
fi
if [[ ${1:-} == --arch=* ]]; then
  arch=(-o "APT::Architecture=${1#--arch=}" -o "APT::Architectures=${1#--arch=}")
  shift
fi
dir=$1 suite=$2 component=$3
shift 3

uri=$("$(dirname "$0")/debian-archive.sh")

apt=$dir/.apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite $component" >"$apt/sources.list"
opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
      -o "Dir::State::Lists=$apt/lists" -o "Dir::State::status=$status"
      -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root "${arch[@]}")
apt-get "${opts[@]}" -qq update
# apt only warns when it cannot fetch a list, and then knows no package.
if ! compgen -G "$apt/lists/*_Packages*" >/dev/null; then
  echo "debian-fetch.sh: the Debian archive $uri cannot be reached" >&2
  exit 2
fi
[ $# -gt 0 ] || { rm -rf "$apt"; exit 0; }

wanted=()
for package; do
  if [[ $package == *=*\* ]]; then
    name=${package%%=*} branch=${package#*=}
    # shellcheck disable=SC2053 # the branch is a pattern
    version=$(apt-cache "${opts[@]}" madison "$name" | awk -F' *[|] *' '{ print $2 }' |
      while read -r v; do [[ $v == $branch ]] && echo "$v"; done | sort -V | tail -n 1)
    [ -n "$version" ] || { echo "debian-fetch.sh: $suite has no $name of version $branch" >&2; exit 1; }
    package=$name=$version
  fi
  wanted+=("$package")
done

if [ "$status" = /dev/null ]; then
  (cd "$dir" && apt-get "${opts[@]}" -qq download "${wanted[@]}")
else
  apt-get "${opts[@]}" -qq --download-only --no-install-recommends -y install "${wanted[@]}" >/dev/null
  mv "$apt"/cache/archives/*.deb "$dir/"
fi
rm -rf "$apt"
