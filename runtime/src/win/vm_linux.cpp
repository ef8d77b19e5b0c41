// The Linux forms of virtual memory's host needs: /proc/self/maps and
// /proc/self/status, MAP_FIXED_NOREPLACE, process_vm_readv (a pipe where
// that is refused), memfd_create and MADV_DONTFORK.
#include "win/vm_host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zwin {

// Reads the whole file before parsing, since one read may stop in the middle of a line. A line
// such as "00400000-00452000 r-xp ..." becomes start 0x400000, end 0x452000, PROT_READ |
// PROT_EXEC, not shared.
std::vector<HostRegion> host_regions() {
  std::vector<HostRegion> out;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t pos = 0;
  while (pos < text.size()) {
    // The last line may lack a newline; find then gives npos, and the minimum turns that into the
    // end of the text.
    const size_t eol = std::min(text.find('\n', pos), text.size());
    const char* line = text.c_str() + pos;
    char* p = nullptr;
    HostRegion r{};
    r.start = std::strtoull(line, &p, 16);
    if (*p == '-') {
      r.end = std::strtoull(p + 1, &p, 16);
      // p stands on the blank before the four permission letters. The length test keeps p[4], the
      // shared or private letter, inside this line, and a line of another shape is skipped.
      if (*p == ' ' && p + 4 < text.c_str() + eol) {
        r.prot = (p[1] == 'r' ? PROT_READ : 0) | (p[2] == 'w' ? PROT_WRITE : 0) | (p[3] == 'x' ? PROT_EXEC : 0);
        r.shared = p[4] == 's';
        out.push_back(r);
      }
    }
    pos = eol + 1;
  }
  return out;
}

void* map_no_replace(void* at, size_t size, int prot, int flags, int fd, off_t offset) {
  // A taken range fails with EEXIST. A kernel that does not know the flag treats the address as a
  // mere hint, so the caller must compare the result with `at`.
  return ::mmap(at, size, prot, flags | MAP_FIXED_NOREPLACE, fd, offset);
}

namespace {

// Copies without faulting: false when any byte of the source is unreadable.
bool pipe_copy(void* dst, const void* src, size_t len) {
  // The kernel reads the source inside write, so a bad address comes back as an error and not as a
  // signal. On false, dst may already hold the leading part.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < len) {
    // A chunk fits a pipe of the default capacity, and each is read back in full before the next
    // write, so this one thread does not block on itself. 40000 bytes go as 16384, 16384 and 7232.
    const size_t chunk = std::min<size_t>(len - done, 16384);
    const ssize_t w = ::write(fds[1], static_cast<const char*>(src) + done, chunk);
    if (w <= 0) {
      ok = errno == EINTR && w < 0;
      continue;
    }
    size_t got = 0;
    while (got < static_cast<size_t>(w)) {
      const ssize_t r = ::read(fds[0], static_cast<char*>(dst) + done + got, static_cast<size_t>(w) - got);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        ok = false;
        break;
      }
      got += static_cast<size_t>(r);
    }
    done += got;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return ok;
}

std::atomic<bool> g_no_vm_readv{false};

}  // namespace

bool copy_no_fault(void* dst, const void* src, size_t len) {
  if (!g_no_vm_readv.load(std::memory_order_relaxed)) {
    iovec local{dst, len};
    iovec remote{const_cast<void*>(src), len};
    const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    // A count below len means the source became unreadable part of the way.
    if (n >= 0) return static_cast<size_t>(n) == len;
    // Only a refused or absent call leads to the pipe; other errors, such as EFAULT, are the
    // answer itself. The refusal is remembered for the whole process.
    if (errno != ENOSYS && errno != EPERM) return false;
    // Sandboxes may forbid reading the own process this way.
    g_no_vm_readv.store(true, std::memory_order_relaxed);
  }
  return pipe_copy(dst, src, len);
}

namespace {

// kB value of one /proc/self/status line, or -1.
long long status_kb(const std::string& text, const char* key) {
  // The key carries its colon. strtoll skips the blanks after it and stops before the unit.
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + std::strlen(key), nullptr, 10);
}

}  // namespace

int anonymous_memory_file() { return ::memfd_create("zwin-section", MFD_CLOEXEC); }

void keep_from_children(void* at, size_t size) { ::madvise(at, size, MADV_DONTFORK); }

bool memory_figures(uint64_t* resident, uint64_t* peak, uint64_t* footprint) {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return false;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  const long long rss = status_kb(text, "VmRSS:");
  if (rss < 0) return false;
  const long long hwm = status_kb(text, "VmHWM:");
  // The physical footprint: memory only this process keeps resident or in
  // swap (anonymous and shared-memory pages, not mapped files).
  const long long anon = std::max(0ll, status_kb(text, "RssAnon:"));
  // A missing line reads as -1 and counts as 0. With 1000, 200 and 50 kB the sum is 1250 kB, or
  // 1280000 bytes.
  const long long shmem = std::max(0ll, status_kb(text, "RssShmem:"));
  const long long swap = std::max(0ll, status_kb(text, "VmSwap:"));
  const uint64_t footprint_bytes = static_cast<uint64_t>(anon + shmem + swap) * 1024;
  *resident = static_cast<uint64_t>(rss) * 1024;
  *peak = hwm < 0 ? 0 : static_cast<uint64_t>(hwm) * 1024;
  *footprint = footprint_bytes;
  return true;
}

}  // namespace zwin
