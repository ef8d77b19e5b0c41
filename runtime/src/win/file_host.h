// What the file calls ask of their host, one form per host (file_linux.cpp,
// file_macos.cpp): a file's facts with its birth time, a copy of a file's
// contents, a rename that can refuse to replace, uncached I/O and a flush
// down to the storage device.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <string>

namespace zwin {

struct FileFacts {
  uint32_t mode = 0;
  uint64_t size = 0;
  bool has_birth = false;  // not every file system keeps one
  timespec birth{};
  timespec access{};
  timespec write{};
};

// The facts of a path, following symbolic links; false with errno set.
bool file_facts(const std::string& path, FileFacts* out);

// A stat record's access and modification times.
void stat_times(const struct stat& st, timespec* access, timespec* write);

// Copies what is left of `in` into `out` (and on macOS the file's metadata
// with it); false with errno set.
bool copy_file_contents(int in, int out);

// Puts `tmp` in place of `to`; with `exclusive` an existing target stays and
// gives EEXIST.
bool install_file(const std::string& tmp, const std::string& to, bool exclusive);

// Asks that reads and writes of `fd` bypass the host's cache.
void uncached_io(int fd);

// Flushes `fd` to the storage device itself: 0, or -1 with errno.
int full_flush(int fd);

}  // namespace zwin
