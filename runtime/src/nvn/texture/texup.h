// What texture preparation hands to the BC7 cache upgrade workers and to
// the host's texture override. Until those exist, nothing is wanted and no
// override is active; tests install their own answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace zolt::nvn::be {

class Texture;

namespace texup {
using Job = std::function<bool(std::atomic<bool>& cancel)>;
// Whether an upgrade of `key` should be queued.
bool wants(uint64_t key);
void submit(uint64_t key, uint64_t size, Job job);
// Stops the upgrade workers; the back end is going away.
void shutdown();

namespace detail {
// Tests: replace both answers while set (null restores them).
struct Queue {
  bool (*wants)(uint64_t key) = nullptr;
  void (*submit)(uint64_t key, uint64_t size, Job job) = nullptr;
};
void set_queue(const Queue& queue);
}  // namespace detail
}  // namespace texup

bool texture_override_active();
// May replace `data` (a width x height BC7 image); true when it did.
bool texture_override_apply(const Texture& texture, uint32_t width, uint32_t height, std::vector<uint8_t>& data);

}  // namespace zolt::nvn::be
