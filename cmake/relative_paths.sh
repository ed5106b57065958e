#!/bin/sh
# A compiler launcher: runs COMMAND, in the build folder BUILD, with the paths
# below BUILD made relative to it, and BUILD named /proc/self/cwd, which gcc
# and nvcc take from PWD as the folder they ran in. Their debug information
# then names no build folder.
#   relative_paths.sh BUILD COMMAND [ARG...]
build=$1
shift
for arg; do
  shift
  case $arg in
  "$build"/*) arg=${arg#"$build"/} ;;
  -I"$build"/*) arg=-I${arg#-I"$build"/} ;;
  esac
  set -- "$@" "$arg"
done
PWD=/proc/self/cwd exec "$@"
