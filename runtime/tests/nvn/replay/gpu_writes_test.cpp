// GPU-written memory without a device: the list of recent GPU writes that
// CPU reads check, the layout of buffer/texture copies, and direct memory
// writes split to what vkCmdUpdateBuffer takes.
#include <cstring>
#include <memory>
#include <vector>

#include "nvn/gpu/memory_pool.h"
#include "core/config.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/pool_out.h"
#include "nvn/shader_cache/record.h"
#include "nvn/replay/replay_kit.h"

namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;

namespace replaytest {
namespace {

using zolt::nvn::gpu::MemoryPool;

// Checks how replay keeps track of memory the GPU writes: when the CPU may read it, when pending
// compute results must land, and how copies and direct writes are laid out. This counter stands in
// for the device's completed serial, so a test finishes GPU work by raising it. Writes are stamped
// with the serial of the current frame, which is why tests set cur_frame and its serial before
// calling gpu_wrote. The render context, the pending results and the settings are shared, so tests
// reset them between cases.
uint64_t g_completed = 0;
uint64_t completed() { return g_completed; }

// A pool over host memory, registered while it lives.
class HostPool {
 public:
  // One page more than asked for is allocated, so that rounding the start up to 4096 still leaves
  // `size` usable bytes. Data starting 16 bytes into a page, for example, skips 4080 bytes.
  explicit HostPool(size_t size, VkBuffer buffer = VK_NULL_HANDLE) : memory_(size + 4096) {
    pool_ = zolt::nvn::gpu::make_ref<MemoryPool>();
    const auto base = (reinterpret_cast<uint64_t>(memory_.data()) + 4095) & ~4095ull;
    // Storage and GPU address are the same number, so a test can compare the pointer from cpu_view
    // directly with the address it asked for.
    pool_->storage = pool_->gpu_address = base;
    pool_->size = size;
    zolt::nvn::gpu::pool_register(pool_.get());
    // Without a buffer the pool is still registered and found by address, but commands have
    // nothing to write through.
    if (buffer) gpu::detail::set_pool_buffer(pool_.get(), buffer);
  }
  // The body runs before the members are destroyed, so the pool leaves the registry while its
  // memory still exists.
  ~HostPool() {
    gpu::detail::set_pool_buffer(pool_.get(), VK_NULL_HANDLE);
    zolt::nvn::gpu::pool_unregister(pool_.get());
  }
  uint64_t address(uint64_t offset = 0) const { return pool_->storage + offset; }

 private:
  // Declared before the pool so that it is destroyed after it.
  std::vector<uint8_t> memory_;
  Ref<MemoryPool> pool_;
};

class ReplayGpuWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_replay();
    g_completed = 0;
    replay::detail::set_completed_source(&completed);
  }
  void TearDown() override {
    replay::detail::set_completed_source(nullptr);
    reset_replay();
  }
  HostFrame host;
};

TEST_F(ReplayGpuWrites, ACpuReadOfAnUnfinishedWriteWaitsForItsSerial) {
  HostPool pool(65536);
  replay::render_context().replay.cur_frame = &host.frame;
  host.frame.serial = 5;
  replay::gpu_wrote(pool.address(256), 64, 3);
  // The write covers bytes 256 to 319 at serial 5 while nothing has completed, so a read inside it
  // gets null. The next read covers bytes 0 to 255 and ends exactly where the write starts, which
  // does not count as touching it.
  EXPECT_EQ(replay::cpu_view(pool.address(256), 16), nullptr);
  EXPECT_EQ(replay::cpu_view(pool.address(0), 256), reinterpret_cast<const void*>(pool.address(0)))
      << "the bytes before the write are final";
  // Reaching the write's own serial is enough; the completed serial need not go past it.
  g_completed = 5;
  EXPECT_EQ(replay::cpu_view(pool.address(256), 16), reinterpret_cast<const void*>(pool.address(256)));
  // The read starts 8 bytes before the end and asks for 16, so half of it would lie outside the
  // pool.
  EXPECT_EQ(replay::cpu_view(pool.address(65536 - 8), 16), nullptr) << "past the pool's end";
  EXPECT_EQ(replay::cpu_view(0, 16), nullptr);
}

TEST_F(ReplayGpuWrites, PastTheListsSizeReadsWaitForTheForgottenSerial) {
  replay::RenderContext& rc = replay::render_context();
  HostPool pool(1 << 20);
  rc.replay.cur_frame = &host.frame;
  // One write more than the list holds, each to its own 16 bytes and with its own serial, so that
  // no two merge and the last one pushes out the first, with serial 10.
  for (uint64_t i = 0; i < replay::kGpuWrites + 1; ++i) {
    host.frame.serial = 10 + i;
    replay::gpu_wrote(pool.address(16 * i), 16, 3);
  }
  EXPECT_EQ(rc.replay.gw_count, replay::kGpuWrites);
  EXPECT_EQ(rc.replay.gw_forgotten_serial, 10u) << "the first entry was overwritten";
  // A range no listed write touches is still not final: its write may be forgotten.
  const uint64_t untouched = pool.address(1 << 19);
  // Once an entry has been dropped, the list can no longer prove that a range is untouched. Reads
  // then wait for the newest dropped serial: at 9 this one is refused, at 10 it is served,
  // although listed writes elsewhere are still unfinished.
  g_completed = 9;
  EXPECT_EQ(replay::cpu_view(untouched, 16), nullptr);
  g_completed = 10;
  EXPECT_NE(replay::cpu_view(untouched, 16), nullptr);
}

TEST_F(ReplayGpuWrites, ARangeWrittenTwiceKeepsOneEntryWithTheNewerSerial) {
  replay::RenderContext& rc = replay::render_context();
  HostPool pool(65536);
  rc.replay.cur_frame = &host.frame;
  host.frame.serial = 3;
  replay::gpu_wrote(pool.address(128), 32, 3);
  host.frame.serial = 4;
  // Same range, later serial: the entry is updated in place. Had it kept serial 3, the read at
  // completed serial 3 would hand out bytes that serial 4 is still writing.
  replay::gpu_wrote(pool.address(128), 32, 3);
  EXPECT_EQ(rc.replay.gw_count, 1u);
  g_completed = 3;
  EXPECT_EQ(replay::cpu_view(pool.address(128), 32), nullptr) << "serial 4 wrote it last";
  g_completed = 4;
  EXPECT_NE(replay::cpu_view(pool.address(128), 32), nullptr);
}

TEST_F(ReplayGpuWrites, EveryWriteMovesTheSetEpochSoSetsAreNotReused) {
  replay::RenderContext& rc = replay::render_context();
  const uint64_t before = rc.replay.set_epoch;
  // An empty write still moves the epoch, so cached descriptor sets are dropped even though no
  // range is listed.
  replay::gpu_wrote(0x1000, 0, 3);
  EXPECT_EQ(rc.replay.set_epoch, before + 1);
  EXPECT_EQ(rc.replay.gw_count, 0u) << "an empty range is not listed";
}

TEST_F(ReplayGpuWrites, PendingCopyBacksLandBeforeAnOverwriteOnlyWhereTheyOverlap) {
  replay::RenderContext& rc = replay::render_context();
  CmdShim shim(false);
  rc.replay.cur_frame = &host.frame;
  // Results are pending for 0x10000 to 0x10fff. The guard at 0x20000 misses them and flushes
  // nothing; the one at 0x10800 lies inside, so they land and the flush count becomes 1.
  gpu::detail::out_make_pending(0x10000, 0x1000);
  replay::compute_out_guard(0x20000, 0x100, replay::kWhyBufferWrite);
  EXPECT_TRUE(gpu::out_any()) << "no overlap, nothing lands";
  EXPECT_EQ(rc.replay.out_flushes, 0u);
  replay::compute_out_guard(0x10800, 0x100, replay::kWhyBufferWrite);
  EXPECT_FALSE(gpu::out_any());
  EXPECT_EQ(rc.replay.out_flushes, 1u);
  // A read that a held result may serve leaves it pending.
  gpu::detail::out_make_pending(0x30000, 0x1000, true);
  // Both sides have to agree: the result was marked servable when made pending, and this read says
  // it can take a held result. The same read without that permission makes the result land.
  replay::out_draw_read(0x30000, 0x10, true, replay::kWhyDrawRead);
  EXPECT_TRUE(gpu::out_any());
  replay::out_draw_read(0x30000, 0x10, false, replay::kWhyDrawRead);
  EXPECT_FALSE(gpu::out_any());
}

// Each op lands only the pending results it reads or overwrites when they
// are copied back lazily, and everything before any op but compute,
// barriers and labels otherwise.
TEST_F(ReplayGpuWrites, EachOpLandsThePendingResultsItTouches) {
  replay::RenderContext& rc = replay::render_context();
  using zolt::test::CmdListBuilder;
  using zolt::test::Payload;
  // Indices whose span cannot be read reach 1 MiB past their address.
  constexpr uint64_t kServed = 0x8000;  // pending, a read may be served from it
  constexpr uint64_t kHeld = 0x10000;   // pending, not servable
  // The address lies above both pending ranges, and the servable range lies below the held one. An
  // index span that runs 1 MiB upwards from here, or from inside the held range, therefore cannot
  // reach a result the row does not mean to touch.
  constexpr uint64_t kElse = 0x70000;   // nothing pending
  auto draw_arrays = [](CmdListBuilder& b) { b.record(35, Payload(24).u32(0, 4).i32(8, 3).i32(16, 1)); };
  // The inner lambda copies its arguments, since it runs later from the table, after this call has
  // returned. An index type of -1 marks a draw without indices, and the count address matters only
  // to the row that sets `multi`.
  auto indirect = [](int32_t index_type, uint32_t multi, uint64_t index, uint64_t args, uint64_t count) {
    return [=](CmdListBuilder& b) {
      b.record(37, Payload(48).u32(0, 4).i32(4, index_type).u32(8, multi).u32(12, 4).u64(16, 0).u64(24, index)
                       .u64(32, args).u64(40, count));
    };
  };
  auto copy = [](uint64_t src, uint64_t dst) {
    return [=](CmdListBuilder& b) { b.record(43, Payload(32).u64(0, src).u64(8, dst).u64(16, 256)); };
  };
  struct Case {
    const char* name;
    bool lazy;
    std::function<void(CmdListBuilder&)> build;
    uint64_t vertex_buffer;  // bound before the list, 0 none
    // Whether each of the two pending ranges should be gone after the list has run. Rows that
    // expect both to land are ops whose ranges are not worked out, or eager copy-back.
    bool held_lands, served_lands;
  };
  const Case cases[] = {
      {"a draw binding neither", true, draw_arrays, kElse, false, false},
      {"a draw binding the held result", true, draw_arrays, kHeld + 0x100, true, false},
      {"a draw binding the servable result", true, draw_arrays, kServed, false, false},
      {"indices over the held result", true,
       [](CmdListBuilder& b) {
         b.record(36, Payload(32).u32(0, 4).u32(4, 1).i32(8, 6).i32(12, 1).u64(24, kHeld + 0x800));
       },
       0, true, false},
      {"indices elsewhere", true,
       [](CmdListBuilder& b) { b.record(36, Payload(32).u32(0, 4).u32(4, 1).i32(8, 6).i32(12, 1).u64(24, kElse)); },
       0, false, false},
      {"indirect arguments the held result holds", true, indirect(-1, 0, 0, kHeld, 0), 0, true, false},
      {"indirect arguments a servable result holds", true, indirect(-1, 0, 0, kServed, 0), 0, false, false},
      {"an indirect count the held result holds", true, indirect(-1, 1, 0, kElse, kHeld + 16), 0, true, false},
      {"indirect indices the held result holds", true, indirect(1, 0, kHeld, kElse, 0), 0, true, false},
      {"a buffer fill over the held result", true,
       [](CmdListBuilder& b) { b.record(42, Payload(24).u64(0, kHeld + 64).u64(8, 64)); }, 0, true, false},
      {"a buffer fill elsewhere", true, [](CmdListBuilder& b) { b.record(42, Payload(24).u64(0, kElse).u64(8, 64)); },
       0, false, false},
      {"a uniform update at address plus offset", true,
       [](CmdListBuilder& b) {
         // The address plus the offset, 0xff00 + 0x100, gives 0x10000, the first held byte.
         // Sixteen bytes at 0xff00 alone would end at 0xff10 and miss the result, so this row
         // fails if the offset is left out.
         b.record(48, Payload(48).u64(0, kHeld - 0x100).u64(8, 0x1000).u64(16, 0x100).u64(24, 16));
       },
       0, true, false},
      {"a report into the held result", true, [](CmdListBuilder& b) { b.record(52, Payload(16).u64(8, kHeld)); }, 0,
       true, false},
      {"a copy from the held result", true, copy(kHeld, kElse), 0, true, false},
      {"a copy into a servable result", true, copy(kElse, kServed), 0, false, true},
      {"new targets and a clear", true,
       [](CmdListBuilder& b) { b.render_targets(0, {}).clear_color(0, {0, 0, 0, 0}); }, 0, false, false},
      {"a transform-feedback draw", true, [](CmdListBuilder& b) { b.record(67, Payload(16)); }, 0, true, true},
      {"a transform-feedback section", true, [](CmdListBuilder& b) { b.record(63, Payload(16)); }, 0, true, true},
      {"an unknown op", true, [](CmdListBuilder& b) { b.record(70, Payload(0)); }, 0, true, true},
      {"copied back eagerly, new targets", false, [](CmdListBuilder& b) { b.render_targets(0, {}); }, 0, true, true},
      {"copied back eagerly, a barrier", false, [](CmdListBuilder& b) { b.record(54, Payload(8)); }, 0, false,
       false},
  };
  CmdShim shim(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_replay();
    zolt::config_set("nvn", "compute_out_lazy", c.lazy ? "true" : "false");
    // The lazy setting is remembered, so it has to be read again after it changes. What the
    // previous row left pending is dropped before the two results are set up anew.
    gpu::out_reset_settings();
    gpu::out_reset();
    gpu::detail::out_make_pending(kHeld, 0x1000);
    gpu::detail::out_make_pending(kServed, 0x1000, true);
    rc.replay.cur_frame = &host.frame;
    if (c.vertex_buffer) rc.guest.vertex_buffers[0] = {c.vertex_buffer, 256};
    CmdListBuilder b;
    c.build(b);
    replay::run_list(replay::render_context(), *make_list(b), 0);
    // A result has landed when nothing pending overlaps its range any more, hence the negation.
    EXPECT_EQ(!gpu::out_overlaps(kHeld, 0x1000), c.held_lands);
    EXPECT_EQ(!gpu::out_overlaps(kServed, 0x1000), c.served_lands);
  }
  gpu::out_reset();
  zolt::config_clear();
  // Comes after the settings are cleared, so that the remembered value goes back to the default
  // for the next test.
  gpu::out_reset_settings();
}

// A uniform or vertex buffer bound between two draws is checked again,
// although nothing pending changed in between.
TEST_F(ReplayGpuWrites, ABufferBoundBetweenDrawsIsCheckedAgain) {
  // The first draw reads 0x70000, where nothing is pending, and the second reads the pending
  // 0x10000. If the first draw's clean answer were reused until the pending set changed, the
  // second draw would read its buffer before the result landed.
  replay::RenderContext& rc = replay::render_context();
  using zolt::test::CmdListBuilder;
  using zolt::test::Payload;
  zolt::nvn::shader_cache::ShaderInfo vertex;
  vertex.key = "00000000000000aa";
  vertex.stage = vertex.reflection.stage = zolt::nvn::shader_cache::ShaderStage::vertex;
  CmdShim shim(false);
  // Copied back lazily: each draw checks its own bindings.
  zolt::config_set("nvn", "compute_out_lazy", "true");
  gpu::out_reset_settings();
  for (const uint32_t kind : {1u, 0u}) {
    SCOPED_TRACE(kind == 1 ? "uniform buffer" : "vertex buffer");
    gpu::out_reset();
    gpu::detail::out_make_pending(0x10000, 0x1000);
    rc.replay.cur_frame = &host.frame;
    rc.guest.stage_shaders[0] = &vertex;
    // Both kinds are unbound, so the uniform binding from the first round cannot land the result
    // in the vertex round and hide a missing check.
    rc.guest.uniform_buffers[0][0] = rc.guest.vertex_buffers[0] = {};
    CmdListBuilder b;
    b.bind_buffers(kind, 0, 0, {{0x70000, 256}});
    b.record(35, Payload(24).u32(0, 4).i32(8, 3).i32(16, 1));
    b.bind_buffers(kind, 0, 0, {{0x10000, 256}});
    b.record(35, Payload(24).u32(0, 4).i32(8, 3).i32(16, 1));
    replay::run_list(replay::render_context(), *make_list(b), 0);
    EXPECT_FALSE(gpu::out_overlaps(0x10000, 0x1000)) << "the second draw's buffer holds the result";
  }
  gpu::out_reset();
  zolt::config_clear();
  gpu::out_reset_settings();
}

// Block geometry of the formats in the table.
constexpr replay::CopyGeometry kRGBA8Geo{1, 1, 4, {64, 32, 1}, false, 1, false};
constexpr replay::CopyGeometry kBC1Geo{4, 4, 8, {64, 32, 1}, false, 1, false};
constexpr replay::CopyGeometry kBC7Geo{4, 4, 16, {64, 32, 1}, false, 1, false};
// A 3D texture counts its slices in the extent's depth, here 8, and has a single layer; the array
// below has depth 1 and six layers.
constexpr replay::CopyGeometry k3dGeo{1, 1, 4, {16, 16, 8}, true, 1, false};
constexpr replay::CopyGeometry kArrayGeo{1, 1, 4, {16, 16, 1}, false, 6, false};

// A zero stride means tightly packed rows or images. The x and y of the region keep their
// defaults.
replay::P_CopyBufTex region(int32_t z, uint32_t w, uint32_t h, uint32_t d, int64_t row = 0, int64_t image = 0) {
  replay::P_CopyBufTex p;
  p.has_region = true;
  p.region.z = z;
  p.region.width = w;
  p.region.height = h;
  p.region.depth = d;
  p.row_stride = row;
  p.image_stride = image;
  return p;
}
replay::P_CopyBufTex whole(int64_t row = 0) {
  replay::P_CopyBufTex p;
  p.row_stride = row;
  return p;
}

TEST(ReplayCopyLayout, BlockAwareRowsSlicesLayersAndRefusals) {
  // Row lengths are in texels: a stride of 512 bytes at 4 bytes each gives 128. The last row is
  // not padded, so that copy takes 512 * 31 + 256 bytes. Block formats round up: 5x5 texels of BC7
  // are 2x2 blocks of 16 bytes, 64 in all, with a row length of 8.
  struct Case {
    const char* name;
    replay::P_CopyBufTex p;
    replay::CopyGeometry g;
    bool refused;
    // For 3D textures the region's z and depth become the image offset and depth. For arrays they
    // become the base layer and layer count, so z 2 with depth 3 means layers 2 to 4.
    uint32_t row_length, image_height, base_layer, layers, depth, z;
    uint64_t bytes;
  } cases[] = {
      {"RGBA8 whole, stride 0 is tight", whole(0), kRGBA8Geo, false, 64, 0, 0, 1, 1, 0, 64 * 4 * 32},
      {"RGBA8 padded rows", whole(512), kRGBA8Geo, false, 128, 0, 0, 1, 1, 0, 512 * 31 + 256},
      {"a stride shorter than a row", whole(128), kRGBA8Geo, true, 0, 0, 0, 0, 0, 0, 0},
      {"a stride shorter than a block is tight", whole(2), kRGBA8Geo, false, 0, 0, 0, 1, 1, 0, 64 * 4 * 32},
      {"BC1 blocks", whole(0), kBC1Geo, false, 64, 0, 0, 1, 1, 0, 16 * 8 * 8},
      {"BC7 blocks", whole(0), kBC7Geo, false, 64, 0, 0, 1, 1, 0, 16 * 16 * 8},
      {"BC7 odd region rounds up to blocks", region(0, 5, 5, 1), kBC7Geo, false, 8, 0, 0, 1, 1, 0, 2 * 16 * 2},
      {"3D slices", region(2, 16, 16, 3, 0, 1024), k3dGeo, false, 16, 16, 0, 1, 3, 2, 1024 * 3},
      {"3D image stride below the height", region(0, 16, 16, 2, 64, 512), k3dGeo, true, 0, 0, 0, 0, 0, 0, 0},
      {"an array without a view", whole(0), kArrayGeo, false, 16, 0, 0, 6, 1, 0, 1024 * 6},
      {"region depth 3 is three layers", region(2, 16, 16, 3), kArrayGeo, false, 16, 0, 2, 3, 1, 0, 1024 * 3},
      {"an empty region", region(0, 0, 16, 1), kRGBA8Geo, true, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const replay::CopyPlan plan = replay::plan_buffer_texture_copy(c.p, c.g);
    ASSERT_EQ(plan.refused, c.refused);
    // A refused plan has no region to look at, so the remaining columns of those rows are only
    // fillers.
    if (c.refused) continue;
    EXPECT_EQ(plan.region.bufferRowLength, c.row_length);
    EXPECT_EQ(plan.region.bufferImageHeight, c.image_height);
    EXPECT_EQ(plan.region.imageSubresource.baseArrayLayer, c.base_layer);
    EXPECT_EQ(plan.region.imageSubresource.layerCount, c.layers);
    EXPECT_EQ(plan.region.imageExtent.depth, c.depth);
    EXPECT_EQ(plan.region.imageOffset.z, static_cast<int32_t>(c.z));
    EXPECT_EQ(plan.bytes, c.bytes);
  }
}

// vkCmdUpdateBuffer takes offsets and sizes that are multiples of 4 and at most 65,536 bytes; the
// rest goes through the upload buffer. Nine bytes at offset 1 become a copy of 3 up to offset 4,
// an update of 4, and a copy of the last 2 at offset 8.
TEST_F(ReplayGpuWrites, MemoryWritesAreSplitToWhatUpdateBufferTakes) {
  const auto fake = reinterpret_cast<VkBuffer>(uintptr_t{0x3000});
  HostPool pool(1 << 20, fake);
  replay::render_context().replay.cur_frame = &host.frame;
  std::vector<uint8_t> data(70000, 0xab);
  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t size;
    std::vector<std::vector<double>> copies;  // {source offset, destination, size} of each
    std::vector<std::vector<double>> updates;  // {offset, size}
  } cases[] = {
      {"70,000 bytes", 0, 70000, {}, {{0, 65536}, {65536, 70000 - 65536}}},
      {"6 bytes at offset 2", 2, 6, {{0, 2, 2}}, {{4, 4}}},
      {"3 bytes", 0, 3, {{0, 0, 3}}, {}},
      {"9 bytes at offset 1", 1, 9, {{0, 1, 3}, {16, 8, 2}}, {{4, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmdShim shim(false);
    // The upload cursor is rewound so that each row stages its bytes from the start of the buffer.
    host.frame.slot->upload_cursor = 0;
    replay::do_write_memory(pool.address(c.offset), data.data(), c.size);
    std::vector<std::vector<double>> copies, updates;
    uint64_t landed = 0;
    for (const Call& call : shim.of("CopyBuffer")) {
      copies.push_back(call.args);
      landed += static_cast<uint64_t>(call.args[2]);
    }
    for (const Call& call : shim.of("UpdateBuffer")) {
      EXPECT_EQ(static_cast<uint64_t>(call.args[0]) % 4, 0u);
      EXPECT_EQ(static_cast<uint64_t>(call.args[1]) % 4, 0u);
      EXPECT_LE(call.args[1], 65536);
      updates.push_back(call.args);
      landed += static_cast<uint64_t>(call.args[1]);
    }
    EXPECT_EQ(updates, c.updates);
    EXPECT_EQ(landed, c.size) << "every byte asked for lands";
    EXPECT_EQ(copies.size(), c.copies.size());
    // Destination and size decide where the bytes land, so those two are compared; the source
    // offset is only where they were staged.
    for (size_t i = 0; i < copies.size() && i < c.copies.size(); ++i) {
      EXPECT_EQ(copies[i][1], c.copies[i][1]);
      EXPECT_EQ(copies[i][2], c.copies[i][2]);
    }
    // The count is the same for one command or several: the barriers surround the whole write and
    // are not repeated for each piece.
    EXPECT_EQ(shim.count("MemoryBarrier"), 2u);
  }
}

TEST_F(ReplayGpuWrites, AWriteOutsideAnImportedPoolIsSkipped) {
  replay::RenderContext& rc = replay::render_context();
  HostPool pool(4096);  // no buffer over it
  rc.replay.cur_frame = &host.frame;
  CmdShim shim(false);
  const uint8_t data[8] = {};
  replay::do_write_memory(pool.address(0), data, 8);
  // The address is found in a registered pool, but with no buffer to name in a command nothing is
  // recorded. The write is not listed either, or CPU reads would wait for a write that never
  // happens.
  EXPECT_EQ(shim.count("UpdateBuffer") + shim.count("CopyBuffer"), 0u);
  EXPECT_EQ(rc.replay.gw_count, 0u);
}

}  // namespace
}  // namespace replaytest
