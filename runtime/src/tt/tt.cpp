#include "tt/tt.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace zolt::tt {

std::atomic<uint32_t> detail::svc_every{0};

void init() {}
void shutdown() {}

void on_crash_report(const char*, uint64_t) {}
void on_freeze(const char*, uint64_t) {}
void tick_listener() {}

bool deterministic() { return false; }
bool virtual_tick(uint64_t*) { return false; }
bool virtual_sleep(int64_t) { return false; }

void rng_fill(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got > 0) {
      p += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // No system random source: one C-library value per byte.
    for (; n > 0; --n) *p++ = static_cast<unsigned char>(std::rand());
  }
}

void detail::on_svc(Ctx*) {}

}  // namespace zolt::tt

namespace zolt::timestep {

void init() {}
void shutdown() {}

}  // namespace zolt::timestep
