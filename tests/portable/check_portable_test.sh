#!/usr/bin/env bash
# The portability check over small trees of its own: it passes a tree
# whose Linux-only calls sit in the platform folders, and fails, naming the
# file, line and interface, once a /proc/self/exe or an accept4 appears
# outside them.
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

mkdir -p "$tree/runtime/src/win" "$tree/runtime/src/gfx" "$tree/launcher/src/platform" "$tree/launcher/src/base"
printf '%s\n' '#include <unistd.h>' 'int exe(char* b) { return readlink("/proc/self/exe", b, 64); }' \
  > "$tree/runtime/src/win/platform_linux.cpp"
printf '%s\n' '#include <sys/epoll.h>' 'int poll_fd() { return epoll_create1(0); }' \
  > "$tree/launcher/src/platform/poll_linux.cpp"
printf '%s\n' '#include <sys/socket.h>' '// Proceeds once the system is up.' 'int f() { return 0; }' \
  > "$tree/runtime/src/gfx/loader.cpp"
printf '%s\n' 'int g() { return 1; }' > "$tree/launcher/src/base/paths.cpp"
printf '%s\n' '#include <sys/socket.h>' 'int take(int l) { return accept4(l, 0, 0, SOCK_CLOEXEC); }' \
  > "$tree/launcher/src/platform/sockets_linux.cpp"

out=$("$check" "$tree" 2>&1) || fail "a tree with its Linux-only calls in the platform folders failed: $out"

printf '%s\n' '#include <unistd.h>' 'int exe(char* b) { return readlink("/proc/self/exe", b, 64); }' \
  >> "$tree/runtime/src/gfx/loader.cpp"
out=$("$check" "$tree" 2>&1) && fail "a /proc/self/exe outside the platform folders passed: $out"
grep -q '^runtime/src/gfx/loader.cpp:5: /proc/: ' <<<"$out" || fail "the report does not name the file and line: $out"
grep -q 'platform_linux\|poll_linux' <<<"$out" && fail "the report names the platform folders' own files: $out"
grep -q '^1 use(s) of Linux-only interfaces outside the platform folders' <<<"$out" || fail "no count: $out"

# The folders to look through can be named; one without the call passes.
"$check" "$tree" launcher/src > /dev/null 2>&1 || fail "the launcher's folders alone failed"

# accept4 outside the platform folders: macOS has no such call.
printf '%s\n' '#include <sys/socket.h>' 'int take(int l) { return accept4(l, 0, 0, 0); }' \
  > "$tree/launcher/src/base/accept.cpp"
out=$("$check" "$tree" launcher/src 2>&1) && fail "an accept4 outside the platform folders passed: $out"
grep -q '^launcher/src/base/accept.cpp:2: accept4: ' <<<"$out" || fail "the report does not name the accept4: $out"
grep -q 'sockets_linux' <<<"$out" && fail "the report names the platform folders' own files: $out"
# The GNU forms and the calls macOS lacks, each named outside the platform
# folders; the same text inside them passes.
gnu_uses=(
  'strerror_r' 'const char* t(int e) { static char b[64]; return strerror_r(e, b, sizeof b); }'
  'sigabbrev_np' 'const char* s(int n) { return sigabbrev_np(n); }'
  'MADV_HUGEPAGE' 'void h(void* p) { madvise(p, 1 << 21, MADV_HUGEPAGE); }'
  'sched_getaffinity' 'int c() { cpu_set_t s; return sched_getaffinity(0, sizeof s, &s); }'
  'syncfs' 'void f(int fd) { syncfs(fd); }'
  'xdg-open' 'const char* opener = "xdg-open";'
)
for ((i = 0; i < ${#gnu_uses[@]}; i += 2)); do
  rm -f "$tree/launcher/src/base/accept.cpp" "$tree/launcher/src/base/gnu.cpp"
  printf '%s\n' "${gnu_uses[i + 1]}" > "$tree/launcher/src/platform/gnu_linux.cpp"
  "$check" "$tree" launcher/src > /dev/null 2>&1 || fail "${gnu_uses[i]} in the platform folder failed"
  printf '%s\n' "${gnu_uses[i + 1]}" > "$tree/launcher/src/base/gnu.cpp"
  out=$("$check" "$tree" launcher/src 2>&1) && fail "${gnu_uses[i]} outside the platform folders passed: $out"
  grep -q "^launcher/src/base/gnu.cpp:1: ${gnu_uses[i]}: " <<<"$out" || fail "the report does not name ${gnu_uses[i]}: $out"
done
echo "ok"
