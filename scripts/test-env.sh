#!/bin/sh
# Runs one test process with a private TMPDIR, removed afterwards.
#
# The process also gets a premature-exit file (TEST_PREMATURE_EXIT_FILE),
# made here before it starts. GoogleTest removes it once every selected case
# has run; the fuzz replays and the page tests' guard do the same. A process
# that leaves it behind ended early (exit or quick_exit in a case, a return
# from main before the cases ran, a child that killed it) and fails, even
# with status 0.
dir=$(mktemp -d "${TMPDIR:-/tmp}/brv-test.XXXXXX") || exit 1
unfinished=$(mktemp "${TMPDIR:-/tmp}/brv-test-unfinished.XXXXXX") || {
  rm -rf "$dir"
  exit 1
}
TMPDIR=$dir
TEST_PREMATURE_EXIT_FILE=$unfinished
export TMPDIR TEST_PREMATURE_EXIT_FILE
"$@"
rc=$?
if [ -e "$unfinished" ]; then
  echo "test-env.sh: $1 ended before its selected tests finished (exit status $rc)" >&2
  [ "$rc" -eq 0 ] && rc=1
  rm -f "$unfinished"
fi
rm -rf "$dir"
exit $rc
