// Which bindings make a dispatch's result visible to the CPU, so that it
// is never skipped while its pipeline builds.
#include <gtest/gtest.h>

#include "nvn/front/objects.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/shadows.h"
#include "nvn/shader_cache/record.h"

namespace replaytest {
namespace {

namespace front = zolt::nvn::front;
namespace pipeline = zolt::nvn::pipeline;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;

// Puts one compute binding through dispatch_observable() and varies what lies behind it: its
// descriptor type, the range's address and size, the flags of the first of two adjacent pools, and
// the set of 64 KiB pages marked for readback. Nothing is dispatched; the answer depends on the
// registered pools and the shared render context, so each case writes those before the call and
// the test clears them at its end.
constexpr uint64_t kBase = 0x7a0000000ull, kPoolBytes = 0x20000;

TEST(ReplayDispatchSkip, ObservableBindingsKeepADispatch) {
  replay::RenderContext& rc = replay::render_context();
  // Two adjacent pools the CPU has no access to.
  gpu::Ref<gpu::MemoryPool> pools[2];
  for (int i = 0; i < 2; ++i) {
    pools[i] = gpu::make_ref<gpu::MemoryPool>();
    pools[i]->gpu_address = kBase + i * kPoolBytes;
    pools[i]->size = kPoolBytes;
    pools[i]->flags = 1;
    gpu::pool_register(pools[i].get());
  }
  shader_cache::ShaderInfo cs;
  cs.reflection.bindings.resize(1);
  auto& d = cs.reflection.bindings[0];
  d.meaning = shader_cache::BindingMeaning::storage_buffer;
  d.meaning_index = 0;
  pipeline::ProgLayout layout;
  struct Case {
    const char* name;
    uint32_t type;
    uint64_t address, size;
    uint32_t flags;        // of the first pool
    uint64_t readback_page;  // 0: none
    bool observable;
  } cases[] = {
      {"a pool only the GPU reads", VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kBase + 256, 256, 1, 0, false},
      {"no range bound", VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0, 0, 1, 0, false},
      {"a pool the CPU reads", VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kBase + 256, 256, 0, 0, true},
      {"a virtual pool", VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kBase + 256, 256, 0x201, 0, true},
      {"a size of 0", VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kBase + 256, 0, 1, 0, true},
      {"a range over two pools", VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kBase + kPoolBytes - 16, 32, 1, 0, true},
      {"a page a copy reads back", VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kBase + 0x10000 - 8, 16, 1,
       (kBase + 0x10000) >> 16, true},
      {"a storage texel buffer", VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 0, 0, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The range over two pools starts 16 bytes before the first one's end and is 32 long, so half
    // lies in each. The readback case starts 8 bytes before a 64 KiB boundary: its first byte is
    // on page 0x7a000, and its last 8 bytes are on the marked page 0x7a001.
    rc.guest.storage_buffers[5][0] = {c.address, c.size};
    pools[0]->flags = c.flags;
    replay::render_context().replay.readback_pages.clear();
    if (c.readback_page) replay::render_context().replay.readback_pages.insert(c.readback_page);
    layout.bindings = {{0, 0, c.type, VK_SHADER_STAGE_COMPUTE_BIT, &cs, 0, 5}};
    EXPECT_EQ(replay::dispatch_observable(layout), c.observable);
  }
  replay::render_context().replay.readback_pages.clear();
  rc.guest.storage_buffers[5][0] = {};
  // The registry was given raw pointers, so the pools have to leave it before the local references
  // release them.
  for (auto& p : pools) gpu::pool_unregister(p.get());
}

}  // namespace
}  // namespace replaytest
