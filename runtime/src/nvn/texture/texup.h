// What texture preparation hands on: jobs for the BC7 cache's upgrade
// workers, and images for the host's texture override (tex_override.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace zolt::nvn::gpu {
class Texture;
}
namespace zolt::nvn::texture {

namespace texup {
// True when it stored an upgraded file; `cancel` is set when the run ends.
using Job = std::function<bool(std::atomic<bool>& cancel)>;
// Whether an upgrade of `key` would be queued now (ask before copying data).
bool wants(uint64_t key);
// True when queued; `size` is what the job holds while it waits.
bool submit(uint64_t key, uint64_t size, Job job);
// Stops the upgrade workers, drops waiting jobs and readies the queue for
// a later start; the back end is going away.
void shutdown();

namespace detail {
// Tests: replace both answers while set (null restores them).
struct Queue {
  bool (*wants)(uint64_t key) = nullptr;
  void (*submit)(uint64_t key, uint64_t size, Job job) = nullptr;
};
void set_queue(const Queue& queue);
// The hardware thread count and the steady clock (ns) the queue reads; null
// restores the host's.
void set_hardware_threads(uint32_t (*fn)());
void set_clock(uint64_t (*now_ns)());
// Forgets the configuration (read again at the next use); no workers may run.
void reset_config_for_tests();
struct Stats {
  int32_t thread_limit = -1;
  uint64_t budget = 0;
  size_t workers = 0, waiting = 0;
  uint64_t queued_bytes = 0, submitted = 0, stored = 0, failed = 0, rejected = 0;
};
Stats stats();
}  // namespace detail
}  // namespace texup

bool texture_override_active();
// May replace `data` (a width x height BC7 image); true when it did.
bool texture_override_apply(const gpu::Texture& texture, uint32_t width, uint32_t height, std::vector<uint8_t>& data);

}  // namespace zolt::nvn::texture
