#!/bin/sh
# Runs one test process with a private TMPDIR, removed afterwards.
dir=$(mktemp -d "${TMPDIR:-/tmp}/brv-test.XXXXXX") || exit 1
TMPDIR=$dir
export TMPDIR
"$@"
rc=$?
rm -rf "$dir"
exit $rc
