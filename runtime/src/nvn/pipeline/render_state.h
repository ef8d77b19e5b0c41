// The pipeline floor's render-thread state in one place: the graphics
// pipeline cache by key, which only the render thread looks up and fills
// (the build workers finish a key's upgrade through its own atomic state).
// What the workers share (compute pipelines, modules, constant banks, the
// predictions of library parts) stays in its own unit beside its lock.
#pragma once

#include <volk.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "nvn/pipeline/graphics.h"

namespace zolt::nvn::pipeline {

struct GfxEntry {
  GraphicsKey key;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipeline whole = VK_NULL_HANDLE;
  std::shared_ptr<PipeUpgrade> upgrade;
};

// Slots are probed in order from the hash; equal hashes take slots of
// their own and are told apart by the whole key. At most half full.
struct GfxSlot {
  uint64_t hash = 0;
  GfxEntry* entry = nullptr;  // null: free
};

// Entries never move (a deque only appended to) and stay until the
// pipeline shutdown, which changes the cache's generation.
struct GraphicsCache {
  std::deque<GfxEntry> entries;
  std::vector<GfxSlot> slots;
  uint64_t lookup_hashes = 0;
};

struct RenderState {
  GraphicsCache graphics;
};

namespace detail {
// The storage behind render_state(); nothing else names it. Not exported
// from the runtime, so its reads need no indirection.
extern RenderState render_state_object __attribute__((visibility("hidden")));
}  // namespace detail

// The process's one pipeline render state. The pipeline floor owns it and
// it lives as long as the process, as the back end may come up and go down
// more than once in it; while the back end runs only the render thread
// touches it. The pipeline shutdown (at the back end's tear-down) destroys
// the cache's pipelines and empties it, which is also the tests' reset. The
// replay's context holds a reference to it.
inline RenderState& render_state() { return detail::render_state_object; }

}  // namespace zolt::nvn::pipeline
