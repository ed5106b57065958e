#!/usr/bin/env bash
# Downloads Debian packages of any suite and component into DIR without
# installing anything: apt runs with a private source list, package lists and
# cache. The archive is the one that this machine's own Debian source entry
# names. By default only the packages named are fetched (apt sees an empty
# status file); with --with-dependencies also those of their dependencies
# that this machine lacks (apt sees its real one), so that they can be
# unpacked beside it.
#   debian-fetch.sh [--with-dependencies] DIR SUITE COMPONENT PACKAGE[=VERSION]...
set -euo pipefail
status=/dev/null
if [ "${1:-}" = --with-dependencies ]; then
  status=/var/lib/dpkg/status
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
      -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
apt-get "${opts[@]}" -qq update
if [ "$status" = /dev/null ]; then
  (cd "$dir" && apt-get "${opts[@]}" -qq download "$@")
else
  apt-get "${opts[@]}" -qq --download-only --no-install-recommends -y install "$@" >/dev/null
  mv "$apt"/cache/archives/*.deb "$dir/"
fi
