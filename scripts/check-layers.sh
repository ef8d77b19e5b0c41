#!/usr/bin/env bash
# Lists every include of a higher area's header in the runtime's sources,
# and fails when there is one. The areas are the folders of the source
# tree, named lowest first; an area may include its own headers and those
# of the areas below it. A folder that is not named has no place in the
# order and fails too.
#
#   scripts/check-layers.sh [--under NAME] ROOT AREA...
#
# ROOT is the runtime's source folder (runtime/src), AREA the areas lowest
# first (the build passes runtime/CMakeLists.txt's BRV_RT_AREAS). With
# --under, ROOT is one area's folder whose subfolders are floors, reached
# as "NAME/<floor>/..." (nvn: runtime/src/nvn and its BRV_NVN_FLOORS); a
# header at NAME's top ("NAME/<file>.h") sits above every floor. The floors
# are namespaces of that name as well, so a floor's code outside comments
# may not name a higher floor's namespace either.
set -euo pipefail

under=
if [ "${1:-}" = --under ]; then
  under=${2:?}
  shift 2
fi
[ $# -ge 2 ] || { echo "usage: $0 [--under NAME] ROOT AREA..." >&2; exit 2; }
root=$1
shift
areas=("$@")
cd "$root"

declare -A rank
for i in "${!areas[@]}"; do rank[${areas[$i]}]=$i; done

bad=0
names=0
for dir in */; do
  dir=${dir%/}
  if [ -z "${rank[$dir]+x}" ]; then
    echo "$dir/: not an area of the order (${areas[*]})"
    bad=$((bad + 1))
  fi
done

sources=(--include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' --include='*.hpp' --include='*.inc'
         --include='*.m' --include='*.mm')
present=()
for area in "${areas[@]}"; do [ -d "$area" ] && present+=("$area"); done
if [ ${#present[@]} -gt 0 ]; then
  # file:line:text; the file's first folder is its area.
  if [ -n "$under" ]; then
    pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$under/[^\"]+\""
  else
    pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/'
  fi
  report=$(grep -rnE "$pattern" "${sources[@]}" "${present[@]}" |
    awk -v order="${areas[*]}" -v under="$under" '
      BEGIN { n = split(order, a, " "); for (i = 1; i <= n; i++) rank[a[i]] = i }
      {
        file = $0; sub(/:.*/, "", file)
        rest = substr($0, length(file) + 2)
        line = rest; sub(/:.*/, "", line)
        header = rest; sub(/^[^"]*"/, "", header); sub(/".*/, "", header)
        area = file; sub(/\/.*/, "", area)
        target = header
        if (under != "") {
          target = substr(target, length(under) + 2)
          # A header at the top of the folder sits above every floor.
          if (target !~ /\//) { rank[target] = n + 1; target_top[target] = 1 }
        }
        sub(/\/.*/, "", target)
        if ((target in rank) && rank[target] > rank[area] && (target in target_top))
          printf "%s:%s: %s includes %s of the top of %s\n", file, line, area, header, under
        else if ((target in rank) && rank[target] > rank[area])
          printf "%s:%s: %s includes %s of the higher area %s\n", file, line, area, header, target
      }') || true
  if [ -n "$report" ]; then
    echo "$report"
    bad=$((bad + $(wc -l <<<"$report")))
  fi
fi

# Within one area the floors are namespaces of its own name too
# (zolt::nvn::<floor>): a floor that names a higher floor's namespace, in a
# declaration ahead of use or in a qualified name, depends on it as much as
# an include would. Comments do not count.
if [ -n "$under" ] && [ ${#present[@]} -gt 0 ]; then
  floors=$(IFS='|'; echo "${areas[*]}")
  report=$(grep -rnE "(^|[^A-Za-z0-9_])($floors)::|namespace[[:space:]]+([A-Za-z0-9_]+::)*($floors)([^A-Za-z0-9_]|$)" \
      "${sources[@]}" "${present[@]}" |
    awk -v order="${areas[*]}" '
      BEGIN { n = split(order, a, " "); for (i = 1; i <= n; i++) rank[a[i]] = i }
      {
        file = $0; sub(/:.*/, "", file)
        rest = substr($0, length(file) + 2)
        line = rest; sub(/:.*/, "", line)
        code = substr(rest, length(line) + 2)
        sub(/\/\/.*/, "", code)
        area = file; sub(/\/.*/, "", area)
        for (i = rank[area] + 1; i <= n; i++) {
          f = a[i]
          if (code ~ ("(^|[^A-Za-z0-9_])" f "::") ||
              code ~ ("namespace[[:space:]]+([A-Za-z0-9_]+::)*" f "([^A-Za-z0-9_]|$)")) {
            printf "%s:%s: %s names the higher floor %s\n", file, line, area, f
            break
          }
        }
      }') || true
  if [ -n "$report" ]; then
    echo "$report"
    names=$(wc -l <<<"$report")
  fi
fi

[ "$bad" -gt 0 ] && echo "$bad include(s) against the order of the areas (lowest first: ${areas[*]})"
[ "$names" -gt 0 ] && echo "$names name(s) of a higher floor (lowest first: ${areas[*]})"
[ "$bad" -eq 0 ] && [ "$names" -eq 0 ]
