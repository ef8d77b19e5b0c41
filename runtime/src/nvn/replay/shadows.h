// Compute dispatches and the buffer shadows they bind: private device-local
// copies of the storage buffers a dispatch binds from imported pool memory,
// filled before it, copied back after it, kept by range and evicted when
// idle.
#pragma once

#include <cstdint>

#include "nvn/gpu/pools.h"
#include "nvn/replay/replay_state.h"

namespace zolt::nvn::pipeline {
struct ProgLayout;
}
namespace zolt::nvn::replay {

// One dispatch; `indirect` 0: x by y by z work groups, else the guest
// address of the three counts.
void do_dispatch(uint32_t x, uint32_t y, uint32_t z, uint64_t indirect);
// What a dispatch binds for a storage range in place of `ref`; `ref`
// itself where no shadow applies.
gpu::BufRef shadow_of(uint64_t address, uint64_t size, const gpu::BufRef& ref, bool written);
// Shadows are on for the dispatch whose sets are being built.
inline bool shadows_active() { return render_context().replay.shadows_active; }
// The key `compute_direct` of section `nvn` (default on): a range a mirror
// chunk covers is written in place there rather than through a shadow.
bool compute_direct_on();
// Forgets what the command buffer has bound, after work that bound a
// pipeline of its own.
void shadow_invalidate();
// True when some binding of the compute layout makes the dispatch's result
// visible to the CPU, so that it may not be skipped while its pipeline builds.
bool dispatch_observable(const pipeline::ProgLayout& layout);
// The replay's shutdown: every shadow and its buffer views go.
void shadows_shutdown();

namespace detail {
struct ShadowStats {
  uint64_t live = 0;      // shadows with a buffer
  uint64_t bound = 0;     // bindings served by a shadow
  uint64_t direct = 0;    // of those, written in place in a mirror or held copy
  uint64_t out_bytes = 0;  // bytes copied back
};
ShadowStats shadow_stats();
// Stands in for the pipeline layer's "built yet?" answer; null restores it.
void set_compute_done_for_test(bool (*done)(const void* shader));
}  // namespace detail

}  // namespace zolt::nvn::replay
