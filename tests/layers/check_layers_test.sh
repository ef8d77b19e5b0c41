#!/usr/bin/env bash
# The layers check over a small tree of its own: it passes a tree whose
# areas include only their own and lower areas' headers, and fails, naming
# the file, line and areas, once a low area includes a higher one's header
# or a folder outside the order appears.
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

mkdir -p "$tree/low" "$tree/mid/sub" "$tree/high"
printf '%s\n' '#include "low/a.h"' '#include <vector>' > "$tree/low/a.cpp"
printf '%s\n' '#include "low/a.h"' '#include "mid/sub/b.h"' '#include "other/x.h"' > "$tree/mid/sub/b.cpp"
printf '%s\n' '  #  include "mid/sub/b.h"' '#include "high/c.h"' '#include "c_local.h"' > "$tree/high/c.cpp"

out=$("$check" "$tree" low mid high 2>&1) || fail "a tree in order failed: $out"

printf '%s\n' '// a comment' '#include "high/c.h"' >> "$tree/low/a.cpp"
out=$("$check" "$tree" low mid high 2>&1) && fail "low including high passed: $out"
grep -q '^low/a.cpp:4: low includes high/c.h of the higher area high$' <<<"$out" || fail "the report does not name the file, line and areas: $out"
grep -q '^1 include(s) against the order' <<<"$out" || fail "no count: $out"

# The same tree in the other order: every include the other way is named.
out=$("$check" "$tree" high mid low 2>&1) && fail "the reversed order passed: $out"
grep -q '^2 include(s) against the order' <<<"$out" || fail "the reversed order's count: $out"

# A folder the order does not name has no place in it.
mkdir -p "$tree/stray"
out=$("$check" "$tree" high mid low 2>&1)
grep -q '^stray/: not an area of the order' <<<"$out" || fail "a folder outside the order passed: $out"
echo "ok"
