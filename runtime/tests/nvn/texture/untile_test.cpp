// Untiling on the GPU from guest pools: equal to the CPU untile bit for
// bit, the reasons a texture does not qualify, the dispatch size, the
// ring of slots and the untiler's teardown.
#include <algorithm>
#include <set>

#include "core/game.h"
#include "upload_kit.h"

namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

namespace uptest {
namespace {

using textest::kBC7;
using textest::kRGBA8;
using zolt::gputest::Intercept;

// A descriptor of the newer console while it lives.
class NewerTitle {
 public:
  // Starts from the current descriptor and changes one field, so everything else about the title
  // stays the same. The descriptor handed over is a member, which keeps its address valid until
  // the destructor takes it back.
  NewerTitle() {
    d_ = zolt::game::info();
    d_.newer_console = 1;
    zolt::game::set_current(&d_);
  }
  ~NewerTitle() { zolt::game::set_current(nullptr); }

 private:
  zolt::game::GameDescriptor d_;
};

// Reports a storage-buffer offset alignment of 256 so that resolved
// offsets can fall between its multiples.
void VKAPI_CALL wide_alignment(VkPhysicalDevice physical, VkPhysicalDeviceProperties* props);
// Vulkan entry points carry no user pointer, so the replacement function reaches the real one
// through this global. The test must set it before the first hooked call.
Intercept<PFN_vkGetPhysicalDeviceProperties>* g_props = nullptr;
void VKAPI_CALL wide_alignment(VkPhysicalDevice physical, VkPhysicalDeviceProperties* props) {
  // The real call fills the whole structure first; the other order would overwrite the changed
  // limit.
  g_props->real()(physical, props);
  props->limits.minStorageBufferOffsetAlignment = 256;
}

class GpuUntile : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    start();
    // Storage at kHeap and up to 64 MiB above it lies in this pool. It is made after start(),
    // which brings the back end up.
    pool(kHeap, 64 * kMiB);
  }
  // Runs one untile attempt in a frame of its own and returns the reason it gave. On acceptance
  // the text is set again, so the result does not depend on what the call left in why.
  const char* refusal(Texture* t) {
    const char* why = "(accepted)";
    on_render([&](gpu::Frame& f) {
      texture::TexGpu* g = texture::tex_gpu(t);
      ASSERT_NE(g, nullptr);
      if (texture::gpu_untile_impl(t, *g, f, &why)) why = "(accepted)";
    });
    return why;
  }
};

TEST_F(GpuUntile, TheGpuUntileEqualsTheCpuUntileBitForBit) {
  Intercept<PFN_vkGetPhysicalDeviceProperties> props(&vkGetPhysicalDeviceProperties, &wide_alignment);
  g_props = &props;
  struct Case {
    const char* name;
    int format, width, height;
    bool newer;
    // Added to a place that is a multiple of 4 MiB. The values 16 and 48 are therefore not
    // multiples of the reported alignment of 256.
    uint64_t past_alignment;
  };
  const Case cases[] = {
      {"RGBA8, even block rows", kRGBA8, 256, 128, false, 0},
      {"RGBA8, odd block rows, newer GOBs", kRGBA8, 128, 129, true, 16},
      {"BC1", kBC1, 512, 256, false, 48},
      {"BC1, odd block rows, newer GOBs", kBC1, 512, 260, true, 16},
      {"BC7", kBC7, 256, 256, false, 48},
      {"BC7, newer GOBs", kBC7, 256, 260, true, 0},
  };
  uint64_t place = kHeap;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The descriptor has to be in force before the layout is computed, because nvn2_sectors is
    // taken from it, and it must stay until the texture has been uploaded. The optional ends it
    // with each round, so the next case starts from the normal console.
    std::optional<NewerTitle> newer;
    if (c.newer) newer.emplace();
    const auto info = info2d(c.width, c.height, c.format);
    const texture::TexLayout l = texture::compute_texture_layout(info);
    ASSERT_TRUE(l.valid);
    ASSERT_GE(l.storage_size, 65536u);
    ASSERT_EQ(l.desc.nvn2_sectors, c.newer);
    uint8_t* storage = at(place + c.past_alignment);
    // Each case gets 4 MiB of its own, so no texture overwrites the storage of an earlier one.
    place += 4 * kMiB;
    const auto tiled_bytes = random_bytes(l.storage_size, 10 + c.width + c.height);
    std::memcpy(storage, tiled_bytes.data(), tiled_bytes.size());
    Texture* t = keep(textest::make_texture(info, storage));
    on_render([&](gpu::Frame& f) { texture::tex_ensure_current(t, f); });
    // Without this check a fallback to the CPU path would compare the CPU untile with itself and
    // pass.
    ASSERT_TRUE(texture::tex::live_gpu(t)->gpu_untiled);
    std::vector<uint8_t> want(l.layout.levels[0].linear_size);
    // The reference reads the same guest bytes, and all bytes of the level are compared with what
    // the GPU image holds.
    tegra::untile_level(l.desc, l.layout.levels[0], storage, want.data());
    EXPECT_EQ(read_level(t, 0, want.size()), want);
  }

  // Pitch-linear storage is one copy from the pool.
  auto pitched = info2d(200, 100);
  pitched.flags = zolt::nvn::gpu::kTextureFlagLinear;
  // A row holds 200 * 4 = 800 bytes of data, followed by 224 bytes of padding up to the stride.
  pitched.stride = 1024;
  const auto rows = random_bytes(1024 * 100, 9);
  std::memcpy(at(place), rows.data(), rows.size());
  Texture* t = keep(textest::make_texture(pitched, at(place)));
  on_render([&](gpu::Frame& f) { texture::tex_ensure_current(t, f); });
  EXPECT_TRUE(texture::tex::live_gpu(t)->gpu_untiled);
  std::vector<uint8_t> want;
  // The image has no padding, so the expected bytes take the first 800 of each 1024.
  for (int y = 0; y < 100; ++y) want.insert(want.end(), rows.begin() + y * 1024, rows.begin() + y * 1024 + 800);
  EXPECT_EQ(read_level(t, 0, want.size()), want);
}

// Each case is meant to break one condition, and the reason text tells which check turned it down.
// The texts are compared literally, so rewording one in the untiler needs a change here.
TEST_F(GpuUntile, TexturesThatDoNotQualifySayWhy) {
  zolt::test::LogCapture log;
  auto levels = info2d(1024, 1024);
  levels.levels = 11;
  // 6 texels of 4 bytes make the 24-byte row.
  auto narrow = info2d(6, 4096);
  auto pitch = info2d(256, 128);
  pitch.flags = zolt::nvn::gpu::kTextureFlagLinear;
  // 1026 is no multiple of the 4-byte texel.
  pitch.stride = 1026;
  auto array = info2d(256, 256, kRGBA8, 4);
  array.depth = 2;
  auto volume = info2d(64, 64, kRGBA8, 2);
  volume.depth = 16;
  struct Case {
    const char* name;
    zolt::nvn::gpu::TextureBuilderInfo info;
    // A set, because the ASTC texture may be turned down by either of two checks; the other cases
    // allow exactly one.
    std::set<std::string> reasons;
  };
  const Case cases[] = {
      {"11 levels", levels, {"storage, levels or layers"}},
      {"a 24-byte row", narrow, {"3D or row size"}},
      {"an odd pitch", pitch, {"pitch"}},
      {"an array", array, {"storage, levels or layers"}},
      {"3D", volume, {"3D or row size"}},
      {"ASTC", info2d(1024, 512, kAstc8x8Srgb), {"image format or usage", "layout"}},
  };
  uint64_t place = kHeap;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Texture* t = keep(textest::make_texture(c.info, at(place)));
    // 8 MiB leaves room for the largest case, whose level 0 alone takes 4 MiB and the smaller
    // levels about a third more. Six cases end at 48 MiB, inside the 64 MiB pool.
    place += 8 * kMiB;
    const std::string why = refusal(t);
    EXPECT_EQ(c.reasons.count(why), 1u) << "[" << why << "]";
  }
  // Storage outside every pool.
  textest::Memory outside(256 * 256 * 4);
  EXPECT_STREQ(refusal(keep(textest::make_texture(info2d(256, 256), outside.data()))), "not in a pool");
  // Large refusals are logged, 12 times at most.
  Texture* big = keep(textest::make_texture(levels, at(kHeap)));
  on_render([&](gpu::Frame& f) {
    // These calls go through gpu_untile, whereas refusal() uses gpu_untile_impl. 15 refusals must
    // leave exactly 12 lines in the log.
    for (int i = 0; i < 15; ++i) texture::gpu_untile(big, *texture::tex_gpu(big), f);
  });
  EXPECT_EQ(log.count("GPU untile not used (storage, levels or layers): CPU upload"), 12u);
}

std::vector<uint32_t> g_groups;
Intercept<PFN_vkCmdDispatch>* g_dispatch = nullptr;
void VKAPI_CALL count_groups(VkCommandBuffer cmd, uint32_t x, uint32_t y, uint32_t z) {
  // One entry per dispatch, so the length of the list also tells how many dispatches were
  // recorded.
  g_groups.push_back(x * y * z);
  g_dispatch->real()(cmd, x, y, z);
}

uint32_t g_set_updates = 0;
Intercept<PFN_vkUpdateDescriptorSets>* g_updates = nullptr;
void VKAPI_CALL count_updates(VkDevice d, uint32_t n, const VkWriteDescriptorSet* w, uint32_t c,
                              const VkCopyDescriptorSet* cp) {
  // Counts calls, not the writes in them.
  ++g_set_updates;
  g_updates->real()(d, n, w, c, cp);
}

// Stands for a GPU that has finished no frame, so a slot once used stays busy.
uint64_t nothing_completed() { return 0; }

TEST_F(GpuUntile, A1024SquareTextureDispatches4096Groups) {
  Intercept<PFN_vkCmdDispatch> hook(&vkCmdDispatch, &count_groups);
  g_dispatch = &hook;
  g_groups.clear();
  Texture* t = keep(textest::make_texture(info2d(1024, 1024), at(kHeap)));
  EXPECT_STREQ(refusal(t), "(accepted)");
  // 1024 * 1024 texels over 4096 groups is 256 texels, or 1024 bytes, for each group. Comparing
  // the whole list also demands that there is just one dispatch.
  EXPECT_EQ(g_groups, std::vector<uint32_t>{4096});
}

TEST_F(GpuUntile, WithNothingCompletedTheSeventeenthUntileIsRefusedWithoutTouchingASet) {
  Intercept<PFN_vkUpdateDescriptorSets> hook(&vkUpdateDescriptorSets, &count_updates);
  g_updates = &hook;
  g_set_updates = 0;
  texture::detail::set_completed_serial(&nothing_completed);
  std::vector<Texture*> ts;
  // 17 textures, one more than the ring has slots, at places 1 MiB apart; each needs 128 * 128 * 4
  // = 64 KiB of data.
  for (int i = 0; i < 17; ++i) ts.push_back(keep(textest::make_texture(info2d(128, 128), at(kHeap + i * kMiB))));
  std::vector<bool> done;
  const char* last = "(unset)";
  uint64_t serial = 0;
  // All attempts share one frame, so every slot is marked with the same serial and none can become
  // free in between.
  on_render([&](gpu::Frame& f) {
    serial = f.serial;
    for (Texture* t : ts) {
      const char* why = nullptr;
      done.push_back(texture::gpu_untile_impl(t, *texture::tex_gpu(t), f, &why));
      last = why;
    }
  });
  EXPECT_EQ(std::count(done.begin(), done.end(), true), 16);
  EXPECT_FALSE(done.back());
  EXPECT_STREQ(last, "");
  // The refused attempt must not update a descriptor set, since all sets still belong to work that
  // has not completed.
  EXPECT_EQ(g_set_updates, 16u);
  EXPECT_EQ(texture::detail::untile_slot_serials(), std::vector<uint64_t>(16, serial));
  // Sixteen uses bring the index round to 0, and the refusal does not move it on.
  EXPECT_EQ(texture::detail::untile_next_slot(), 0u);
}

std::set<VkPipeline> g_pipelines;
Intercept<PFN_vkCreateComputePipelines>* g_create = nullptr;
Intercept<PFN_vkDestroyPipeline>* g_destroy = nullptr;
VkResult VKAPI_CALL note_create(VkDevice d, VkPipelineCache c, uint32_t n, const VkComputePipelineCreateInfo* ci,
                                const VkAllocationCallbacks* a, VkPipeline* out) {
  const VkResult r = g_create->real()(d, c, n, ci, a, out);
  // Handles are taken only from a successful call; after a failure the output array need not hold
  // live pipelines.
  for (uint32_t i = 0; r == VK_SUCCESS && i < n; ++i) g_pipelines.insert(out[i]);
  return r;
}
void VKAPI_CALL note_destroy(VkDevice d, VkPipeline p, const VkAllocationCallbacks* a) {
  // Erasing a handle that was never noted does nothing, so pipelines of other kinds may pass
  // through here too.
  g_pipelines.erase(p);
  g_destroy->real()(d, p, a);
}

TEST_F(GpuUntile, TheUntilerGoesWithTheTexturePipelinesShutdown) {
  Intercept<PFN_vkCreateComputePipelines> create(&vkCreateComputePipelines, &note_create);
  Intercept<PFN_vkDestroyPipeline> destroy(&vkDestroyPipeline, &note_destroy);
  g_create = &create;
  g_destroy = &destroy;
  g_pipelines.clear();
  const char* kinds[] = {"vk.buffers", "vk.pipelines", "vk.pipeline_layouts", "vk.descriptor_set_layouts",
                         "vk.descriptor_pools"};
  std::vector<int64_t> before;
  // A gauge nothing has registered yet reads -1: none of its objects exist.
  for (const char* k : kinds) before.push_back(std::max<int64_t>(0, zolt::gputest::gauge(k)));
  Texture* t = keep(textest::make_texture(info2d(128, 128), at(kHeap)));
  EXPECT_STREQ(refusal(t), "(accepted)");
  // The accepted untile creates exactly one compute pipeline, which is the one that has to be gone
  // after the teardown.
  EXPECT_EQ(g_pipelines.size(), 1u);
  gpu::tear_down();
  EXPECT_TRUE(g_pipelines.empty());
  // Not more than before, rather than equal: the teardown also destroys objects the back end held
  // when the gauges were first read.
  for (size_t i = 0; i < std::size(kinds); ++i) EXPECT_LE(zolt::gputest::gauge(kinds[i]), before[i]) << kinds[i];
  // Serials of the old back end must not survive, or slots of the new one could look busy.
  EXPECT_EQ(texture::detail::untile_slot_serials(), std::vector<uint64_t>(16, 0));
  // A new back end makes the untiler anew.
  bring_up();
  Texture* again = keep(textest::make_texture(info2d(128, 128), at(kHeap + kMiB)));
  EXPECT_STREQ(refusal(again), "(accepted)");
}

}  // namespace
}  // namespace uptest
