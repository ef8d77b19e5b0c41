#!/bin/sh
# Compiles the C++ files of the named targets of a configured build folder
# for their diagnostics alone (-fsyntax-only), without building what the
# targets depend on: a cheap check that a sanitizer tree's test files, as
# that tree merges them, still compile.
# Usage: scripts/sanitize-compile.sh <build folder> <target>...
set -eu
build=$1
shift
for target in "$@"; do
  objects=$(ninja -C "$build" -t targets all | sed -n "s|^\([^:]*/$target\.dir/[^:]*\.o\): .*|\1|p")
  if [ -z "$objects" ]; then
    echo "sanitize-compile: $target has no objects in $build" >&2
    exit 1
  fi
  for object in $objects; do
    command=$(ninja -C "$build" -t commands -s "$object")
    mkdir -p "$build/$(dirname "$object")"
    echo "sanitize-compile: $object"
    (cd "$build" && eval "$command -fsyntax-only")
  done
done
