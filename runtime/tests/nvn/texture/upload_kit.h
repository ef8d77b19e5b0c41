// Textures over guest-heap pools on the back end brought up on lavapipe,
// the counters the uploads raise, and a fake present count.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "core/config.h"
#include "guest/kit.h"
#include "kernel/mem.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/front/front_game_calls.h"
#include "nvn/gpu/pools.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/tex_upload.h"
#include "tex_fixture.h"

namespace uptest {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;
namespace tex = zolt::nvn::texture::tex;
namespace mem = zolt::mem;
namespace tc = zolt::nvn::test_calls;
using gpu::Texture;
using textest::info2d;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kHeap = mem::kHeapBase;
// Each test commits the whole range, and the pools it makes must fit into it.
constexpr uint64_t kHeapBytes = 256 * kMiB;
constexpr int kBC1 = 65, kR11G11B10F = 63, kAstc8x8Srgb = 142;

// Guest heap addresses are used directly as host pointers.
inline uint8_t* at(uint64_t address) { return reinterpret_cast<uint8_t*>(address); }

// The tests move this by hand, so the distance between two uploads in presents is exact and does
// not depend on real frames.
inline uint32_t g_presents = 0;
inline uint32_t fake_presents() { return g_presents; }

// The same size and seed give the same bytes in every run.
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The back end is not up after SetUp. A test calls start() first, with its settings if it has any,
// and then pool() for storage that must lie in a pool.
class UploadTest : public textest::TexTest {
 protected:
  void SetUp() override {
    TexTest::SetUp();
    ASSERT_TRUE(mem::heap_create(kHeapBytes));
    ASSERT_TRUE(mem::heap_commit(0, kHeapBytes));
    zolt::config_clear();
    // Upload, untile and conversion keep state outside the fixture, which would otherwise carry
    // over from the previous test.
    texture::detail::reset_upload_for_tests();
    texture::detail::reset_untile_for_tests();
    texture::detail::reset_convert_for_tests();
    g_presents = 0;
    texture::detail::set_present_count(&fake_presents);
  }
  void TearDown() override {
    // The hooks are plain function pointers held outside the fixture, so they are taken back
    // before anything is shut down.
    texture::detail::set_present_count(nullptr);
    texture::detail::set_after_exchange(nullptr);
    texture::detail::set_completed_serial(nullptr);
    // The game's pools are finalized while the registry still exists; pool_shutdown and the base
    // class follow.
    for (auto& b : blocks_) g_("nvnMemoryPoolFinalize", {b.p()});
    blocks_.clear();
    gpu::pool_shutdown();
    TexTest::TearDown();
    zolt::config_clear();
  }
  void start(std::initializer_list<std::pair<const char*, const char*>> kv = {}) {
    for (const auto& [k, v] : kv) zolt::config_set("nvn", k, v);
    // The settings are stored first, then the cached pool settings are dropped, and only then does
    // the back end start and read them.
    gpu::detail::reset_pool_settings();
    bring_up();
  }
  // A pool over [storage, storage + size) made by the game's call.
  void pool(uint64_t storage, uint64_t size) {
    blocks_.emplace_back();
    ASSERT_TRUE(g_.pool(blocks_.back().p(), storage, size));
  }
  // A texture whose block-linear storage at `address` holds `linear`.
  Texture* tiled(const zolt::nvn::gpu::TextureBuilderInfo& info, uint8_t* storage, const std::vector<uint8_t>& linear) {
    const texture::TexLayout l = texture::compute_texture_layout(info);
    EXPECT_TRUE(l.valid);
    EXPECT_TRUE(tegra::tile(l.desc, l.layout, linear.data(), storage));
    // The storage is filled before the texture is made, and it must outlive the texture.
    return keep(textest::make_texture(info, storage));
  }
  // A running total, so tests take the difference between two readings.
  uint64_t uploads() { return gpu::counters()->texture_uploads.load(); }
  // Level `level`, all layers, as the GPU holds it; the image is left in TRANSFER_SRC.
  std::vector<uint8_t> read_level(Texture* t, uint32_t level, uint64_t bytes) {
    // The caller passes the size in the image's own format, which may differ from the storage
    // format, multiplied by the number of layers.
    textest::Readback rb(dev(), bytes);
    on_render([&](gpu::Frame& f) {
      texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      rb.record(f.cmd, texture::tex_image(t), texture::tex_aspect(t), level, texture::tex_image_extent(t, level),
                texture::tex_layers(t) ? texture::tex_layers(t) : 1);
    });
    const uint8_t* p = rb.bytes();
    return std::vector<uint8_t>(p, p + bytes);
  }

  tc::Game g_;
  // A deque, because growing it at the end does not move the blocks whose addresses the calls
  // already hold.
  std::deque<tc::Block<64>> blocks_;
};

}  // namespace uptest
