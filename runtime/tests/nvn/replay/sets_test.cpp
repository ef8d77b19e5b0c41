// Descriptor sets without a device: runs of consecutive sets in one bind,
// a set that cannot be allocated, the reuse slot and the submission
// cache, and the buffer rules with their fallbacks.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "nvn/gpu/generations.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/texture_pool.h"
#include "gfx/frame_limiter.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/sets.h"
#include "nvn/shader_cache/record.h"
#include "nvn/replay/replay_kit.h"

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;

namespace replaytest {
namespace {

using zolt::nvn::shader_cache::BindingMeaning;
using zolt::nvn::shader_cache::DescriptorBinding;
using zolt::nvn::gpu::MemoryPool;
using zolt::nvn::shader_cache::ShaderInfo;
using zolt::nvn::gpu::TexturePool;

// An invented, non-null handle. There is no device behind it, so it may only be stored and
// recorded, not passed to a real Vulkan call.
const VkBuffer kPoolBuffer = reinterpret_cast<VkBuffer>(uintptr_t{0x5000});

// A pool of whole pages followed by a page that faults when touched.
class GuardedPool {
 public:
  // The usable bytes and the guard page come from one mapping, so the guard starts exactly where
  // the pool ends. A single byte read past size() crashes the test instead of quietly returning
  // zeros.
  explicit GuardedPool(size_t pages) : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))), size_(pages * page_) {
    base_ = static_cast<uint8_t*>(mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + size_, page_, PROT_NONE);
    pool_ = zolt::nvn::gpu::make_ref<MemoryPool>();
    // The pool's host address doubles as its GPU address. That lets a test turn address() back
    // into a pointer and read or write what the replay code will see.
    pool_->storage = pool_->gpu_address = reinterpret_cast<uint64_t>(base_);
    pool_->size = size_;
    zolt::nvn::gpu::pool_register(pool_.get());
    gpu::detail::set_pool_buffer(pool_.get(), kPoolBuffer);
  }
  // Undoes the constructor in reverse. The memory is unmapped last, when the registry can no
  // longer hand out a pool that points into it.
  ~GuardedPool() {
    gpu::detail::set_pool_buffer(pool_.get(), VK_NULL_HANDLE);
    zolt::nvn::gpu::pool_unregister(pool_.get());
    munmap(base_, size_ + page_);
  }
  uint64_t address(uint64_t offset) const { return pool_->gpu_address + offset; }
  uint64_t size() const { return size_; }

 private:
  // page_ has to stay declared before size_: members are initialised in declaration order, and
  // size_ is computed from page_.
  size_t page_, size_;
  uint8_t* base_;
  Ref<MemoryPool> pool_;
};

// Fields not set here keep their defaults. Tests that need cb_index, cb_offset or sb_source_offset
// write them into the reflection after add().
DescriptorBinding reflected(uint32_t set, uint32_t binding, uint32_t type, BindingMeaning meaning, int32_t index) {
  DescriptorBinding d;
  d.set = set;
  d.binding = binding;
  d.type = type;
  d.dim = 1;
  d.meaning = meaning;
  d.meaning_index = index;
  return d;
}

// Fixture that calls the set builder directly on a hand-made layout. Set allocation is replaced by
// a counter and commands go to a CmdShim, so a test can tell apart a set that was reused, one that
// was resolved again and one that was newly allocated.
class ReplaySets : public ::testing::Test {
 protected:
  void SetUp() override {
    replay::RenderContext& rc = replay::render_context();
    reset_replay();
    rc.replay.cur_frame = &host.frame;
    // The uniform buffer cases are built around this value: an offset of 256 can be bound in
    // place, while 260 cannot.
    rc.replay.facts.min_uniform_align = 256;
    // Handles run 0x9001, 0x9002 and so on, so two equal handles mean one allocation. A refused
    // set returns before the increment and is not counted in allocated.
    replay::detail::set_allocator([this](VkDescriptorSetLayout, unsigned set) -> VkDescriptorSet {
      if (set == fail_set) return VK_NULL_HANDLE;
      return reinterpret_cast<VkDescriptorSet>(uintptr_t{0x9000 + ++allocated});
    });
  }
  void TearDown() override {
    // The frame is a member of this fixture, while the render context outlives it, so the pointer
    // must be dropped before the fixture is destroyed.
    replay::render_context().replay.cur_frame = nullptr;
    reset_replay();
  }
  // Adds one binding to the reflection and the layout together. The layout entry refers to the
  // reflection by index, so both must grow in step. The binding number is that same index, which
  // keeps it unique even across sets. The stage selects the row of guest state to read, such as
  // texture_handles[1].
  void add(uint32_t set, uint32_t type, BindingMeaning meaning, int32_t index, int stage = 1) {
    const auto i = static_cast<int32_t>(fs.reflection.bindings.size());
    const auto binding = static_cast<uint32_t>(i);
    fs.reflection.bindings.push_back(reflected(set, binding, type, meaning, index));
    layout.bindings.push_back({set, binding, type, 2, &fs, i, stage});
    layout.set_used[set] = 1;
  }
  // Returns the recorded arguments of the bind calls in order. Whole vectors are compared, so an
  // extra or missing bind fails a test just as a wrong number does.
  std::vector<std::vector<double>> binds(const CmdShim& shim) const {
    std::vector<std::vector<double>> out;
    for (const Call& c : shim.of("BindDescriptorSets")) out.push_back(c.args);
    return out;
  }

  HostFrame host;
  ShaderInfo fs;
  pipeline::ProgLayout layout;
  // No test uses a set numbered 99, so by default no allocation fails.
  unsigned fail_set = 99;
  uint64_t allocated = 0;
};

constexpr uint32_t kUniform = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kStorage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                   kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;

TEST_F(ReplaySets, ConsecutiveSetsShareOneBindAndAFailedSetSplitsTheRun) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sets;
    unsigned fail;
    bool bound_all;
    std::vector<std::vector<double>> binds;  // {first, count}
  } cases[] = {
      {"sets 0 and 2", {0, 2}, 99, true, {{0, 1}, {2, 1}}},
      {"sets 0 to 3", {0, 1, 2, 3}, 99, true, {{0, 4}}},
      {"set 1 fails", {0, 1, 2, 3}, 1, false, {{0, 1}, {2, 2}}},
  };
  // With sets 0 to 3 and set 1 refused, set 0 goes out alone as {0, 1}, and sets 2 and 3 follow as
  // one run {2, 2}. Sets after the failure are still bound, and the false result is what reports
  // the gap.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs = ShaderInfo{};
    layout = pipeline::ProgLayout{};
    for (uint32_t set : c.sets) add(set, kUniform, shader_cache::BindingMeaning::support_buffer, 0);
    fail_set = c.fail;
    // The last two cases describe the same sets. With the cache kept, the last one could find its
    // sets there and never ask the allocator that is meant to fail.
    replay::render_context().replay.set_cache.clear();
    CmdShim shim(false);
    EXPECT_EQ(replay::bind_sets(layout, VK_PIPELINE_BIND_POINT_GRAPHICS), c.bound_all);
    EXPECT_EQ(binds(shim), c.binds);
  }
}

TEST_F(ReplaySets, AnUnchangedTextureSetIsReusedAndAChangedOneRebuilt) {
  replay::RenderContext& rc = replay::render_context();
  auto pool = Ref<TexturePool>::adopt(new TexturePool);
  pool->count = 4;
  pool->entries.resize(4);
  rc.guest.texture_pool = pool;
  add(0, kSampled, shader_cache::BindingMeaning::texture, 0);
  // Two textures in one set, so that a change to either handle alone has to invalidate the whole
  // set.
  add(0, kSampled, shader_cache::BindingMeaning::texture, 1);
  rc.guest.texture_handles[1][0] = 1;
  rc.guest.texture_handles[1][1] = 2;
  CmdShim shim(false);
  const VkDescriptorSet first = replay::build_set(layout, 0);
  ASSERT_NE(first, VK_NULL_HANDLE);
  // The same handle alone would not prove reuse, since the submission cache can also return it.
  // The count of resolved sets does, because a reuse hit leaves it unchanged.
  EXPECT_EQ(replay::build_set(layout, 0), first);
  EXPECT_EQ(replay::detail::sets_resolved(), 1u) << "the second build is a reuse hit";

  rc.guest.texture_handles[1][1] = 3;
  rc.replay.handle_serial += 1;  // as a list binding the handle does
  replay::build_set(layout, 0);
  EXPECT_EQ(replay::detail::sets_resolved(), 2u) << "a changed handle";

  // A game thread re-registers a pool entry between two builds.
  std::thread game([&] {
    // Entry 1 is the one the first binding's handle points at. The handle itself stays the same,
    // so the rebuild has to come from noticing the change in the pool.
    file_texture(*pool, 1, make_texture(8, 8, 37));
  });
  // Joining first means the entry is fully filed before the next build. The test is about a change
  // made on another thread being seen, not about a race.
  game.join();
  replay::build_set(layout, 0);
  EXPECT_EQ(replay::detail::sets_resolved(), 3u) << "the bind generation moved on";
  rc.replay.set_epoch += 1;
  replay::build_set(layout, 0);
  EXPECT_EQ(replay::detail::sets_resolved(), 4u) << "a new epoch";
}

TEST_F(ReplaySets, TheReuseSlotFollowsTheUpscalersSubstitutionsAndHandlesInGuestMemory) {
  replay::RenderContext& rc = replay::render_context();
  auto pool = Ref<TexturePool>::adopt(new TexturePool);
  pool->count = 4;
  pool->entries.resize(4);
  rc.guest.texture_pool = pool;
  // The buffer's guest address is the address of this array, so the array must stay alive for all
  // the builds below.
  uint32_t words[4] = {1, 0, 0, 0};
  rc.guest.uniform_buffers[1][0] = {reinterpret_cast<uint64_t>(words), sizeof words};
  add(0, kSampled, shader_cache::BindingMeaning::texture, 0);
  add(0, kSampled, shader_cache::BindingMeaning::texture_in_buffer, 0);
  fs.reflection.bindings[1].cb_index = 3;
  // The offset counts 32-bit words: 1 selects words[1], the word the last step changes. The handle
  // starts as 0 there and becomes 2.
  fs.reflection.bindings[1].cb_offset = 1;
  rc.guest.texture_handles[1][0] = 1;
  // This texture is not filed in the pool, so neither handle refers to it. The steps that use it
  // expect a rebuild because the substitution or the nearest list changed, not because a bound
  // texture did.
  auto scene = make_texture(8, 8, 37);
  CmdShim shim(false);
  struct Step {
    const char* name;
    std::function<void()> change;
    bool rebuilt;
  } steps[] = {
      {"first build", [] {}, true},
      {"nothing changed", [] {}, false},
      {"a scene substitution",
       [&] {
         rc.replay.scene_subst = {scene.get(), reinterpret_cast<VkImageView>(uintptr_t{0x77})};
       },
       true},
      {"the same substitution", [] {}, false},
      {"a nearest input",
       [&] {
         rc.replay.nearest_count = 1;
         rc.replay.nearest_inputs[0] = scene.get();
       },
       true},
      {"the same nearest input", [] {}, false},
      {"a handle word in the uniform buffer, no list bound anything", [&] { words[1] = 2; }, true},
  };
  uint64_t built = 0;
  // The steps build on each other and their order matters: each step that changes nothing repeats
  // the state left by the one before it, and must be a reuse hit.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    replay::build_set(layout, 0);
    if (step.rebuilt) ++built;
    EXPECT_EQ(replay::detail::sets_resolved(), built);
  }
}

TEST_F(ReplaySets, TheTuningScalesTheMaskedFloatsOfItsFragmentShadersUniformBuffer) {
  replay::RenderContext& rc = replay::render_context();
  GuardedPool pool(1);
  float* floats = reinterpret_cast<float*>(pool.address(0));
  for (int i = 0; i < 4; ++i) floats[i] = float(i + 1);
  add(0, kUniform, shader_cache::BindingMeaning::uniform_buffer, 0);
  // Offset 0 meets the uniform alignment, so without tuning the pool is bound in place. Any upload
  // seen below is therefore the tuning's doing. The 12 bytes cover floats 0 to 2.
  rc.guest.uniform_buffers[1][0] = {pool.address(0), 12};
  zolt::gfx::Tuning& tuning = *zolt::gfx::tuning();
  CmdShim shim(false);
  struct Case {
    const char* name;
    const char* key;
    uint64_t tuned_key;
    uint32_t slot;
    float factor;
    bool copied;
    float want[3];
  } cases[] = {
      {"its shader and slot", "00000000000000aa", 0xaa, 0, 2.0f, true, {2, 2, 6}},
      {"another shader", "00000000000000ab", 0xaa, 0, 2.0f, false, {}},
      {"another slot", "00000000000000aa", 0xaa, 1, 2.0f, false, {}},
      {"a factor of 1", "00000000000000aa", 0xaa, 0, 1.0f, false, {}},
      {"no tuned shader", "0000000000000000", 0, 0, 2.0f, false, {}},
  };
  // In the first case the guest floats are 1, 2, 3 and the mask 0b1101 selects floats 0, 2 and 3.
  // Doubling gives 2, 2, 6: float 1 is copied unscaled and float 3 is outside the range.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs.key = c.key;
    // The shader's key is hex text and the tuning holds it as a number. Zero means no shader is
    // tuned, so the last case makes no copy even though the two match.
    tuning.constant_shader = c.tuned_key;
    tuning.constant_word0 = c.slot;
    tuning.constant_word1 = 0b1101;  // float 3 lies past the 12 bytes bound
    tuning.constant_factor = c.factor;
    rc.replay.set_cache.clear();
    // Rewinding the cursor makes a non-zero value mean that this case uploaded something, and puts
    // its copy at the start of the upload memory, where it is read below.
    host.frame.slot->upload_cursor = 0;
    replay::build_set(layout, 0);
    ASSERT_EQ(host.frame.slot->upload_cursor != 0, c.copied);
    if (!c.copied) continue;
    const float* copy = reinterpret_cast<const float*>(host.upload());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(copy[i], c.want[i]) << "float " << i;
    EXPECT_EQ(floats[0], 1.0f) << "guest memory keeps its values";
  }
  tuning.constant_shader = 0;
  tuning.constant_factor = 0;
}

// Separates the two ways to share a set. A set with a buffer is resolved on both builds, but the
// second resolves to the same content, so the set already written in this submission is returned.
TEST_F(ReplaySets, ASetWithABufferIsNotReusedButSharedByContentInTheSubmission) {
  GuardedPool pool(4);
  add(0, kUniform, shader_cache::BindingMeaning::uniform_buffer, 0);
  replay::render_context().guest.uniform_buffers[1][0] = {pool.address(0), 256};
  CmdShim shim(false);
  const VkDescriptorSet a = replay::build_set(layout, 0);
  const VkDescriptorSet b = replay::build_set(layout, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(replay::detail::sets_resolved(), 2u) << "built again";
  EXPECT_EQ(allocated, 1u) << "but allocated and written once";
  EXPECT_EQ(shim.count("UpdateDescriptorSets"), 1u);
}

TEST_F(ReplaySets, EqualStorageRangesUploadOneDriverBank) {
  replay::RenderContext& rc = replay::render_context();
  add(0, kUniform, shader_cache::BindingMeaning::driver_bank, 0, 0);
  // No pool backs this address. What the bank depends on is the range's numbers, so changing the
  // size from 64 to 128 is enough to need a second bank.
  rc.guest.storage_buffers[0][0] = {0x10000, 64};
  CmdShim shim(false);
  replay::build_set(layout, 0);
  // The new epoch rules out a reuse hit, so the second build really reaches the bank cache.
  rc.replay.set_epoch += 1;
  replay::build_set(layout, 0);
  EXPECT_EQ(rc.replay.driver_bank_cache.size(), 1u);
  rc.guest.storage_buffers[0][0] = {0x10000, 128};
  replay::build_set(layout, 0);
  EXPECT_EQ(rc.replay.driver_bank_cache.size(), 2u);
}

// The bank is where a stage reads the draw's base instance: each draw's
// own, and banks that differ only there are not shared.
TEST_F(ReplaySets, EachDriverBankHoldsItsDrawsBaseInstance) {
  replay::RenderContext& rc = replay::render_context();
  CmdShim shim(false);
  for (const int stage : {0, 4}) {
    SCOPED_TRACE(stage);
    layout = {};
    fs.reflection.bindings.clear();
    // The size check at the end of the loop counts the banks of one stage, so those of the
    // previous stage have to go.
    rc.replay.driver_bank_cache.clear();
    add(0, kUniform, shader_cache::BindingMeaning::driver_bank, 0, stage);
    // The repeated 7 must find the bank made earlier, giving three banks for four draws. 65536
    // does not fit in 16 bits, so a truncated value would be caught.
    const uint32_t base_instances[] = {0, 7, 65536, 7};
    for (const uint32_t base : base_instances) {
      rc.replay.draw_base_instance = static_cast<int32_t>(base);
      rc.replay.set_epoch += 1;
      replay::build_set(layout, 0);
      bool found = false;
      for (const auto& [key, upload] : rc.replay.driver_bank_cache) {
        uint32_t word = 0;
        // The base instance is the 32-bit word at byte 1604 of the bank.
        std::memcpy(&word, static_cast<const uint8_t*>(upload.ptr) + 1604, 4);
        found = found || word == base;
      }
      EXPECT_TRUE(found) << "base instance " << base;
    }
    EXPECT_EQ(rc.replay.driver_bank_cache.size(), 3u) << "one bank per distinct base instance";
  }
  rc.replay.draw_base_instance = 0;
}

TEST_F(ReplaySets, UniformBuffersBindThePoolOrACopyNeverPastThePool) {
  replay::RenderContext& rc = replay::render_context();
  GuardedPool pool(2);
  add(0, kUniform, shader_cache::BindingMeaning::uniform_buffer, 0);
  // The pool ends on a page boundary, so end - 512 is a multiple of 256 and end - 252 is not.
  const uint64_t end = pool.size();
  struct Case {
    const char* name;
    uint64_t offset, size;
    bool copied;
    double range;
  } cases[] = {
      {"aligned, size 0: what the pool holds", end - 512, 0, false, 512},
      {"aligned, sized", 256, 1024, false, 1024},
      {"unaligned: a copy", 260, 100, true, 100},
      {"unaligned, size 0 at the pool's end: a copy up to the end", end - 252, 0, true, 252},
  };
  // Size 0 stands for everything up to the end of the pool. At end - 252 that gives a copy of
  // exactly 252 bytes, and reading one more would touch the guard page.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rc.guest.uniform_buffers[1][0] = {pool.address(c.offset), c.size};
    rc.replay.set_cache.clear();
    host.frame.slot->upload_cursor = 0;
    CmdShim shim(false);
    replay::build_set(layout, 0);
    const auto updates = shim.of("UpdateDescriptorSets");
    ASSERT_EQ(updates.size(), 1u);
    // Argument 3 of the recorded update is the bound range in bytes.
    EXPECT_EQ(updates[0].args[3], c.range);
    EXPECT_EQ(host.frame.slot->upload_cursor != 0, c.copied);
  }
}

TEST_F(ReplaySets, StorageBufferSlotsComeFromTheIndexOrTheSourceOffset) {
  replay::RenderContext& rc = replay::render_context();
  GuardedPool pool(4);
  // The two ranges differ in size so that the bound range alone shows which slot was picked: 64
  // for slot 0, 32 for slot 2.
  rc.guest.storage_buffers[1][0] = {pool.address(0), 64};
  rc.guest.storage_buffers[1][2] = {pool.address(4096), 32};
  struct Case {
    const char* name;
    int32_t index, source_offset;
    double range;
  } cases[] = {
      {"by index", 2, -1, 32},
      {"by source offset", -1, 1296 + 32, 32},
      {"a source offset below the base is slot 0", -1, 100, 64},
  };
  // An index of -1 makes the slot come from the source offset, which counts 16-byte entries from
  // 1296: (1328 - 1296) / 16 is slot 2. An offset of 100 lies below that base and falls back to
  // slot 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs = ShaderInfo{};
    layout = pipeline::ProgLayout{};
    add(0, kStorage, shader_cache::BindingMeaning::storage_buffer, c.index);
    fs.reflection.bindings[0].sb_source_offset = c.source_offset;
    rc.replay.set_cache.clear();
    CmdShim shim(false);
    replay::build_set(layout, 0);
    const auto updates = shim.of("UpdateDescriptorSets");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].args[3], c.range);
  }
  EXPECT_GT(rc.replay.gw_count, 0u) << "a storage binding counts as a GPU write";
}

}  // namespace
}  // namespace replaytest
