#!/bin/sh
# Starts the launcher from a build folder.
build=${1:-build}
exe="$build/launcher/src/brenvia-launcher"
if [ ! -x "$exe" ]; then
  echo "run: $exe was not built" >&2
  exit 1
fi
exec "$exe"
