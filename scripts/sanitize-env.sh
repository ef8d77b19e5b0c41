#!/bin/sh
# Runs one test process of a sanitizer build with the options and
# suppressions kept in sanitize/, through the test runner that follows.
here=$(cd "$(dirname "$0")" && pwd)
san="$here/../sanitize"
# One option per line; lines starting with # give the reasons.
opts() { grep -v '^[[:space:]]*\(#\|$\)' "$san/$1" | tr '\n' ':' | sed 's/:$//'; }
ASAN_OPTIONS="$(opts asan.options)${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
UBSAN_OPTIONS="$(opts ubsan.options):suppressions=$san/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
LSAN_OPTIONS="suppressions=$san/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
TSAN_OPTIONS="$(opts tsan.options):suppressions=$san/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
export ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS
exec "$@"
