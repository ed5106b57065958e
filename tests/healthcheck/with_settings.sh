#!/usr/bin/env bash
# Runs PROGRAM (the health check, or a command that runs it) with --config
# naming a settings file of MODE that holds the LINEs, after the ARGs.
#   with_settings.sh MODE [LINE...] -- PROGRAM [ARG...]
# shellcheck source=../harness/lib.sh
. "$(dirname "$0")/../harness/lib.sh"
mode=$1
shift
: >"$tmp/healthcheck.conf"
while [ "$1" != -- ]; do
  printf '%s\n' "$1" >>"$tmp/healthcheck.conf"
  shift
done
shift
chmod "$mode" "$tmp/healthcheck.conf"
"$@" --config "$tmp/healthcheck.conf"
