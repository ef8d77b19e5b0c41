#!/usr/bin/env bash
# The layers check over a small tree of its own: it passes a tree whose
# areas include only their own and lower areas' headers, and fails, naming
# the file, line and areas, once a low area includes a higher one's header
# or a folder outside the order appears; the same for the floors of one
# area (--under), where a header at the area's top is above every floor.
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
# The floors of one area: headers are reached through the area's name.
area=$(mktemp -d)
trap 'rm -rf "$tree" "$area"' EXIT
mkdir -p "$area/base" "$area/core" "$area/face"
printf '%s\n' '#include "nv/base/a.h"' > "$area/base/a.cpp"
printf '%s\n' '#include "nv/base/a.h"' '#include "nv/core/b.h"' '#include "other/x.h"' > "$area/core/b.cpp"
printf '%s\n' '#include "nv/core/b.h"' '#include "c_local.h"' > "$area/face/c.cpp"
printf '%s\n' '#include "nv/face/c.h"' > "$area/top.cpp"
out=$("$check" --under nv "$area" base core face 2>&1) || fail "floors in order failed: $out"

printf '%s\n' '#include "nv/face/c.h"' >> "$area/base/a.cpp"
printf '%s\n' '#include "nv/top.h"' >> "$area/core/b.cpp"
out=$("$check" --under nv "$area" base core face 2>&1) && fail "a low floor including a higher one passed: $out"
grep -q '^base/a.cpp:2: base includes nv/face/c.h of the higher area face$' <<<"$out" || fail "the floor report: $out"
grep -q '^core/b.cpp:4: core includes nv/top.h of the top of nv$' <<<"$out" || fail "the top's header: $out"
grep -q '^2 include(s) against the order' <<<"$out" || fail "the floors' count: $out"

# A floor that declares or names a higher floor's type depends on it without
# an include; a comment naming it does not.
sed -i '$d' "$area/base/a.cpp"
sed -i '$d' "$area/core/b.cpp"
printf '%s\n' '// face::C is what calls this' 'namespace z::nv::face {' 'struct C;' '}' 'void f(z::nv::face::C* c);' \
  > "$area/base/n.h"
printf '%s\n' 'void g(base::A* a);  // not face::C' > "$area/core/n.cpp"
out=$("$check" --under nv "$area" base core face 2>&1) && fail "a low floor naming a higher one passed: $out"
grep -q '^base/n.h:2: base names the higher floor face$' <<<"$out" || fail "the namespace's report: $out"
grep -q '^base/n.h:5: base names the higher floor face$' <<<"$out" || fail "the qualified name's report: $out"
grep -q '^2 name(s) of a higher floor' <<<"$out" || fail "the names' count: $out"
grep -q 'core/n.cpp' <<<"$out" && fail "a lower name or a comment counted: $out"
rm "$area/base/n.h"
out=$("$check" --under nv "$area" base core face 2>&1) || fail "the floors back in order failed: $out"
echo "ok"
