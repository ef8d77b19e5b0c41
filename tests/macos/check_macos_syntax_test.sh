#!/usr/bin/env bash
# The macOS syntax check fails where a Mac's compiler would: a Linux call
# planted in an Apple-only file (memfd_create), glibc's two-argument
# pthread_setname_np there, and the GNU strerror_r that returns the text in
# a shared file. Each plant is one copy of a real source compiled with that
# source's flags; the unplanted copies pass.
set -uo pipefail
check=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# source, planted text, what the compiler must say
plants=(
  runtime/src/win/platform_macos.cpp
  'int planted_fd() { return memfd_create("planted", 0); }'
  'memfd_create'
  launcher/src/platform/platform_macos.cpp
  'void planted_name() { pthread_setname_np(pthread_self(), "planted"); }'
  'pthread_setname_np'
  launcher/src/base/fsutil.cpp
  'const char* planted_text(int e) { static char b[64]; return strerror_r(e, b, sizeof b); }'
  "cannot initialize return object of type 'const char \*' with an rvalue of type 'int'"
)
for ((i = 0; i < ${#plants[@]}; i += 3)); do
  source=${plants[i]}
  copy="$dir/$(basename "$source")"
  cp "$root/$source" "$copy"
  out=$("$check" --as "$root/$source" "$copy" 2>&1) || fail "$source as it stands failed: $out"
  printf '\n%s\n' "${plants[i + 1]}" >> "$copy"
  out=$("$check" --as "$root/$source" "$copy" 2>&1) && fail "$source with '${plants[i + 1]}' passed"
  grep -q "${plants[i + 2]}" <<<"$out" || fail "$source: the error does not name ${plants[i + 2]}: $out"
done
echo "ok"
