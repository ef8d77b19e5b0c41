// Buffer/texture copies and memory writes on lavapipe, replayed between
// pools whose memory is a host-visible buffer, with the validation layer
// watching: the bytes that come back are the bytes that went in.
#include <cstring>
#include <numeric>

#include "core/config.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/pool_fixture.h"
#include "nvn/replay/replay_kit.h"
#include "tex_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;

namespace replaytest {
namespace {

using zolt::nvn::gpu::MemoryPool;
using zolt::test::CmdListBuilder;
using zolt::test::Payload;

constexpr int kRGBA8 = textest::kRGBA8, kBC1 = 66;
constexpr uint16_t kCopyBufferToTexture = 44, kCopyTextureToBuffer = 45;

// Both directions share one payload layout, the buffer address at 0 and the texture pointer at 8;
// the op alone picks the direction. The pointer is stored raw, so the texture must outlive the
// replay.
CmdListBuilder& copy(CmdListBuilder& b, uint16_t op, uint64_t buffer, Texture* t) {
  Payload p(128);
  p.u64(0, buffer).u64(8, reinterpret_cast<uint64_t>(t));
  return b.record(op, p);
}

class ReplayCopies : public textest::TexTest {
 protected:
  void SetUp() override {
    TexTest::SetUp();
    reset_replay();
    bring_up();
  }
  // Finishes the GPU work before the replay state is reset, and resets on the render thread. The
  // base class is torn down last.
  void TearDown() override {
    gpu::finish();
    gpu::run_on_render_thread([] { reset_replay(); });
    zolt::config_clear();
    TexTest::TearDown();
  }
  void submit(const CmdListBuilder& b) {
    const uint64_t serial = gpu::submit({make_list(b)});
    ASSERT_TRUE(gpu::wait_serial(serial, 10 * nvngpu::kSecond));
    gpu::finish();
  }
};

TEST_F(ReplayCopies, BufferToTextureToBufferIsByteExact) {
  struct Case {
    const char* name;
    int format;
    // Blocks count for BC1: 16x16 pixels are 4x4 blocks of 8 bytes, 128 bytes in all.
    uint64_t bytes;
    // A texture without storage is zero-filled before the guest's copy;
    // block-compressed zeros go in through a staging copy of their own.
    size_t copies_in;
  } cases[] = {
      {"RGBA8 16x16", kRGBA8, 16 * 16 * 4, 1},
      {"BC1 16x16", kBC1, 4 * 4 * 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first half is the source and the second half receives the copy back.
    BufferPool pool(dev(), 2 * c.bytes);
    uint8_t* mem = pool.bytes();
    // Gives 3, 10, 17 and so on. The pattern repeats only after 256 bytes, so a small shift or a
    // swapped row would show.
    for (uint64_t i = 0; i < c.bytes; ++i) mem[i] = static_cast<uint8_t>(i * 7 + 3);
    // Zeroed so that a copy back that never ran cannot compare equal.
    std::memset(mem + c.bytes, 0, c.bytes);
    Texture* t = keep(textest::make_texture(textest::info2d(16, 16, c.format), nullptr));
    CmdShim shim(true);
    CmdListBuilder b;
    copy(b, kCopyBufferToTexture, pool.address(0), t);
    // In the same submission as the copy in, so it has to wait for that copy's result.
    copy(b, kCopyTextureToBuffer, pool.address(c.bytes), t);
    submit(b);
    EXPECT_EQ(shim.count("CopyBufferToImage"), c.copies_in);
    EXPECT_EQ(shim.count("CopyImageToBuffer"), 1u);
    const uint8_t* back = pool.bytes();
    EXPECT_EQ(std::memcmp(back, back + c.bytes, c.bytes), 0);
  }
}

// The sizes step around the limits of vkCmdUpdateBuffer, which takes at most 65536 bytes and needs
// offsets and sizes that are multiples of 4. 70,000 is too long, and 80002, 6 and 3 are unaligned.
TEST_F(ReplayCopies, MemoryWritesOfAnySizeAndAlignmentLandWholeAndValidationClean) {
  BufferPool pool(dev(), 1 << 17);
  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t size;
  } cases[] = {
      {"70,000 bytes", 0, 70000},
      {"6 bytes at offset 2", 80002, 6},
      {"3 bytes", 80100, 3},
  };
  std::memset(pool.bytes(), 0, 1 << 17);
  std::vector<uint8_t> data(70000);
  // Counts from 1 and wraps after 255, so each write starts with bytes that differ from the zeroed
  // pool.
  std::iota(data.begin(), data.end(), uint8_t{1});
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    for (const Case& c : cases) replay::do_write_memory(pool.address(c.offset), data.data(), c.size);
    replay::replay_end_submit(f);
  });
  const uint8_t* mem = pool.bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::memcmp(mem + c.offset, data.data(), c.size), 0);
    // Looks at bytes 70000, 80008 and 80103, which no case writes.
    EXPECT_EQ(mem[c.offset + c.size], 0) << "nothing past the write";
  }
  EXPECT_EQ(mem[80001], 0) << "nothing before the unaligned write";
}

}  // namespace
}  // namespace replaytest
