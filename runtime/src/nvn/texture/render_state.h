// The texture pipeline's render-thread state in one place: what the render
// thread alone keeps between calls (the write generations, the render
// scale, the GPU untiler, the substitute views, the sampler cache, the
// write-watch poll's buffer, the trace's snapshots and the counters of log
// lines that stop after their first few). What the game's threads or the
// workers share stays in its own unit beside its lock.
#pragma once

#include <volk.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gfx/vk_device.h"
#include "nvn/gpu/sampler.h"

namespace zolt::nvn::texture {

// The GPU untiler: its pipeline and a ring of descriptor sets, each with
// the scratch buffer its copy reads, reused once its serial is complete.
constexpr uint32_t kUntileSlots = 16;
struct UntileSlot {
  VkDescriptorSet set = VK_NULL_HANDLE;
  gfx::Buffer scratch{};
  uint64_t serial = 0;
};
struct Untiler {
  bool initialized = false;
  bool ok = false;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  UntileSlot slots[kUntileSlots];
  uint32_t next = 0;
  uint64_t align = 16;
};

// Dummy slots: 1D, 2D, 2D array, cube, cube array, 3D, and 1D array. A
// 1D-array binding needs a 1D-array view (a 2D view there is invalid), so
// it has a slot of its own over a 1D image.
constexpr int kDummySlots = 7;
// Constant values a depth-compare substitute may read.
constexpr int kDummyValues = 8;
struct DummyView {
  gfx::Image image{};
  VkImageView view = VK_NULL_HANDLE;
  bool made = false;
};
struct DcmpEntry {
  uint64_t gen;
  float value;
};
// The views that stand in where a texture has none, and the refusals
// already logged.
struct DummyViews {
  std::array<DummyView, kDummySlots> colour{};
  std::array<DummyView, kDummySlots> depth{};
  std::map<std::pair<int, int>, DummyView> storage;
  std::array<float, kDummyValues> values{};
  int value_count = 0;
  std::array<std::array<DummyView, kDummySlots>, kDummyValues> dcmp{};
  std::unordered_map<uint32_t, DcmpEntry> dcmp_cache;
  std::map<std::tuple<int, uint32_t, uint32_t, uint32_t>, DummyView> sized;
  std::set<std::string> refused;
};

struct SamplerEntry {
  gpu::SamplerInfo info;
  VkSampler sampler;
};
// Samplers by the hash of their guest description, and the dummy sampler.
struct Samplers {
  std::unordered_map<uint64_t, std::vector<SamplerEntry>> cache;
  VkSampler dummy = VK_NULL_HANDLE;
  bool reduction_noted = false;
  bool lod_bias_noted = false;
};

// Lines logged so far of the kinds that stop after their first few.
struct LogLines {
  uint32_t share = 0, scale = 0, rescale = 0;
  bool no_d24 = false;
  uint32_t copy_transient = 0, copy = 0, resolve_transient = 0, resolve = 0;
  uint32_t remade = 0;
  uint32_t untile_refusal = 0;
  uint32_t scaled = 0, gpu_wrote = 0, promoted = 0;
  uint64_t sparse_updates = 0;
  uint32_t sparse_copy = 0;
};

// A texture's bytes copied out in a frame, waiting for the trace to write
// them once the frame is done.
struct Snapshot {
  gfx::Buffer buffer{};
  uint32_t format = 0;
  uint32_t width = 0, height = 0, depth = 0;
  uint32_t aspect = 0;  // 1 colour, 2 depth
  uint32_t bpp = 0;     // 0 for raw
  uint32_t raw = 0;
};

struct RenderState {
  uint64_t gen_counter = 0;   // the last write generation handed out
  float render_scale = 0.0f;  // 0 until read
  uint64_t render_scale_unset_at = 0;  // the recording that last found it unset
  Untiler untile;
  DummyViews views;
  Samplers samplers;
  std::vector<uint64_t> written;  // the pages of the last write-watch poll
  LogLines lines;
  std::vector<Snapshot> snapshots;  // indexed by the number a trace was given
};

namespace detail {
// The storage behind render_state(); nothing else names it. Not exported
// from the runtime, so its reads need no indirection.
extern RenderState render_state_object __attribute__((visibility("hidden")));
}  // namespace detail

// The process's one texture render state. The texture pipeline owns it and
// it lives as long as the process, as the back end may come up and go down
// more than once in it; while the back end runs only the render thread
// touches it. The texture pipeline's shutdown (at the back end's tear-down)
// destroys what it holds of the device; tests empty its parts with
// tex::reset_for_tests and the units' own resets. The replay's context
// holds a reference to it.
inline RenderState& render_state() { return detail::render_state_object; }

}  // namespace zolt::nvn::texture
