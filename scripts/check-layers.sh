#!/usr/bin/env bash
# Lists every include of a higher area's header in the runtime's sources,
# and fails when there is one. The areas are the folders of the source
# tree, named lowest first; an area may include its own headers and those
# of the areas below it. A folder that is not named has no place in the
# order and fails too.
#
#   scripts/check-layers.sh ROOT AREA...
#
# ROOT is the runtime's source folder (runtime/src), AREA the areas lowest
# first (the build passes runtime/CMakeLists.txt's BRV_RT_AREAS).
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 ROOT AREA..." >&2; exit 2; }
root=$1
shift
areas=("$@")
cd "$root"

declare -A rank
for i in "${!areas[@]}"; do rank[${areas[$i]}]=$i; done

bad=0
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
  report=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "${sources[@]}" "${present[@]}" |
    awk -v order="${areas[*]}" '
      BEGIN { n = split(order, a, " "); for (i = 1; i <= n; i++) rank[a[i]] = i }
      {
        file = $0; sub(/:.*/, "", file)
        rest = substr($0, length(file) + 2)
        line = rest; sub(/:.*/, "", line)
        header = rest; sub(/^[^"]*"/, "", header); sub(/".*/, "", header)
        area = file; sub(/\/.*/, "", area)
        target = header; sub(/\/.*/, "", target)
        if ((target in rank) && rank[target] > rank[area])
          printf "%s:%s: %s includes %s of the higher area %s\n", file, line, area, header, target
      }') || true
  if [ -n "$report" ]; then
    echo "$report"
    bad=$((bad + $(wc -l <<<"$report")))
  fi
fi

if [ "$bad" -gt 0 ]; then
  echo "$bad include(s) against the order of the areas (lowest first: ${areas[*]})"
  exit 1
fi
