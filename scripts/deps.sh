#!/bin/sh
# Installs the Debian packages of scripts/packages.txt that are missing;
# `deps.sh arm64` those of scripts/packages-arm64.txt, for the ARM64 build,
# adding the arm64 architecture first.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
list="$here/packages.txt"
[ "${1:-}" = "arm64" ] && list="$here/packages-arm64.txt"
missing=""
for p in $(grep -v '^#' "$list" | grep -v '^$'); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
echo "deps: installing$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ "${1:-}" = "arm64" ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
# Another install may hold apt's lock for a while: wait for it, bounded.
tries=0
# shellcheck disable=SC2086
until $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends $missing; do
  tries=$((tries + 1))
  [ "$tries" -ge 30 ] && { echo "deps: apt-get kept failing" >&2; exit 1; }
  sleep 10
done
