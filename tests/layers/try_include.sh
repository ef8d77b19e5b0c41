#!/usr/bin/env bash
# Compiles a probe of a low area with that area's own include flags: with
# only its own and lower areas' headers it compiles, and with the higher
# area's header it fails because that header is not found.
#
#   try_include.sh COMPILER FLAGS_FILE PROBE HEADER
set -uo pipefail
compiler=$1 flags=$2 probe=$3 header=$4
fail() {
  echo "FAIL: $*"
  exit 1
}
out=$("$compiler" -std=c++20 -fsyntax-only "@$flags" -DBRV_PROBE_OWN_AREAS_ONLY "$probe" 2>&1) ||
  fail "the probe does not compile with its own areas' headers alone: $out"
out=$("$compiler" -std=c++20 -fsyntax-only "@$flags" "$probe" 2>&1) &&
  fail "the include of $header compiled"
grep -qE "$header: No such file or directory|'$header' file not found" <<<"$out" ||
  fail "the probe failed otherwise than by not finding $header: $out"
echo "ok: $header is out of reach"
