// Whether a file is an ARM64 (AArch64) ELF program: the test runner and the
// exec shim of a cross build start those through the emulator. Reads with
// plain calls, as the shim runs between fork and exec.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

inline bool is_arm64_program(const char* path) {
  unsigned char head[20] = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, head, sizeof head);
  close(fd);
  return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, "\x7f" "ELF", 4) == 0 &&
         (head[18] | head[19] << 8) == 183;
}
