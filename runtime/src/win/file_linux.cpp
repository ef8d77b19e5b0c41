// The Linux forms of the file calls' host needs: statx for the birth time,
// copy_file_range, renameat2 and the cache advice.
#include "win/file_host.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zwin {

bool file_facts(const std::string& path, FileFacts* out) {
  struct statx st {};
  // Flags of 0 make statx follow symbolic links.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return false;
  const auto ts = [](const statx_timestamp& t) { return timespec{static_cast<time_t>(t.tv_sec), t.tv_nsec}; };
  out->mode = st.stx_mode;
  out->size = st.stx_size;
  // The returned mask tells which fields the file system supplied; birth means something only when
  // has_birth is set.
  out->has_birth = (st.stx_mask & STATX_BTIME) != 0;
  out->birth = ts(st.stx_btime);
  out->access = ts(st.stx_atime);
  out->write = ts(st.stx_mtime);
  return true;
}

void stat_times(const struct stat& st, timespec* access, timespec* write) {
  *access = st.st_atim;
  *write = st.st_mtim;
}

bool copy_file_contents(int in, int out) {
  bool fallback = false;
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own positions, so each call,
    // of up to 1 GiB, resumes where the last one stopped, and so does the fallback loop.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // These errors mean the kernel or this pair of files does not support the call, so plain reads
    // and writes take over.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      fallback = true;
      break;
    }
    return false;
  }
  if (!fallback) return true;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // A write may take part of the buffer: if 4,096 of 65,536 bytes go out, the next pass writes
    // the remaining 61,440.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      off += w;
    }
  }
}

// Puts `tmp` in place of `to`; with `exclusive` an existing target stays and
// gives EEXIST.
bool install_file(const std::string& tmp, const std::string& to, bool exclusive) {
  if (!exclusive) return ::rename(tmp.c_str(), to.c_str()) == 0;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // Without kernel support for the flag, a hard link keeps the guarantee, since link fails with
  // EEXIST when the target exists.
  if (::link(tmp.c_str(), to.c_str()) != 0) return false;
  ::unlink(tmp.c_str());
  return true;
}

void uncached_io(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

int full_flush(int fd) { return ::fsync(fd); }

}  // namespace zwin
