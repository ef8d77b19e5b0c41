// The bytes go straight into the guest's buffer: no copy, no allocation.
#include "services/minor/csrng.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/log.h"
#include "kernel/determinism.h"
#include "kernel/service.h"
#include "kernel/ww.h"
#include "services/minor/reply.h"
#include "services/services.h"
#include "win/platform.h"

namespace zolt::services::minor {
namespace {

// One host call never asks for more than this.
constexpr uint64_t kMaxPieceBytes = 0x10000000;

std::atomic<detail::RandomSource> g_source{nullptr};

// The kernel's urandom device, for a host whose random call fails.
bool read_urandom(uint8_t* p, size_t n) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    p += got;
    n -= static_cast<size_t>(got);
  }
  ::close(fd);
  return n == 0;
}

class Csrng final : public ipc::Service {
 public:
  Csrng();

 private:
  static const Row<Csrng> kCommands[];
  uint32_t generate_random_bytes(ipc::Request& rq, ipc::Response&);
};

const ipc::Service::Row<Csrng> Csrng::kCommands[] = {{0, "GenerateRandomBytes", &Csrng::generate_random_bytes}};

Csrng::Csrng() : Service("csrng") { add_cmds(this, kCommands); }

uint32_t Csrng::generate_random_bytes(ipc::Request& rq, ipc::Response&) {
  const ipc::Buffer out = rq.out_buffer();
  const uint64_t size = out.size;
  auto* p = reinterpret_cast<uint8_t*>(out.address);
  const bool fill = p != nullptr && size != 0;
  mem::ww::OsWriteScope scope(p, fill ? size : 0);
  if (kernel::deterministic()) {
    if (fill) kernel::random_bytes(p, size);
    return 0;
  }
  if (fill) {
    const detail::RandomSource source = g_source.load(std::memory_order_acquire);
    for (uint64_t done = 0; done < size;) {
      const uint64_t piece = std::min(size - done, kMaxPieceBytes);
      (source ? source : host_random_fill)(p + done, piece);
      done += piece;
    }
  }
  logf(LogLevel::debug, "csrng", "GenerateRandomBytes: %llu bytes", static_cast<unsigned long long>(size));
  return 0;
}

}  // namespace

// The host's source stands in for arc4random_buf, which never fails: a
// host without it or the urandom device cannot go on safely.
void host_random_fill(void* out, size_t size) {
  if (zwin::random_bytes(out, size) || read_urandom(static_cast<uint8_t*>(out), size)) return;
  logf(LogLevel::error, "csrng", "the host has no secure random source");
  log_flush();
  std::abort();
}

std::shared_ptr<ipc::Service> make_csrng() { return std::make_shared<Csrng>(); }

namespace detail {
void set_random_source(RandomSource source) { g_source.store(source, std::memory_order_release); }
}  // namespace detail

}  // namespace zolt::services::minor
