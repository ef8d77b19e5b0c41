// Draws over guest pools on lavapipe, compared with pictures painted on the
// CPU. With device-local mirrors, after a compute dispatch whose result is
// copied back lazily: a frame of 1,000 draws keeps one render pass, and the
// draws that bind the result read what the dispatch wrote. With pool copy:
// an indexed indirect draw reads every index it reaches as the CPU left it.
#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "nvn/gpu/pool_out.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/shadows.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/gpu/pools_kit.h"
#include "nvn/replay/replay_kit.h"
#include "tex_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;
namespace texture = zolt::nvn::texture;

namespace poolstest {
namespace {

using zolt::nvn::shader_cache::BindingMeaning;
using zolt::nvn::shader_cache::ShaderInfo;
using zolt::test::CmdListBuilder;
using zolt::test::Payload;
using zolt::test::TargetBytes;
using Rgba = std::array<uint8_t, 4>;

constexpr int kSize = 64;
constexpr uint32_t kStride = 12;  // two floats and four colour bytes
// Named by their bytes in memory, lowest first: 0xff0000ff is ff 00 00 ff, red with full alpha.
constexpr uint32_t kRed = 0xff0000ffu, kBlue = 0xffff0000u, kGreen = 0xff00ff00u;
constexpr int kDraws = 1000;
constexpr int kCell = 2;  // pixels; 32 x 32 cells, the first 1,000 drawn
// Even and odd draws have a vertex range each: 500 draws * 6 vertices * 12 bytes = 36,000 bytes.
constexpr uint64_t kHalf = (kDraws / 2) * 6 * kStride;

ShaderInfo shader(const std::string& name, const char* key) {
  return replaytest::fixture_shader(BRV_REPLAY_FIXTURES, name, key);
}

class ReplayPoolDraws : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    zolt::nvn::texture::tex::reset_for_tests();
    vs = shader("draw.vert", "00000000000000f1");
    fs = shader("draw.frag", "00000000000000f2");
    cs = shader("colour.comp", "00000000000000f3");
    cs.local_size = {16, 1, 1};
    // Marks each binding of the compute shader as a used storage buffer whose index is its binding
    // number, so binding 0 finds the buffer that record_dispatch() puts in slot 0.
    for (auto& b : cs.reflection.bindings) {
      b.used = true;
      b.meaning = shader_cache::BindingMeaning::storage_buffer;
      b.meaning_index = static_cast<int32_t>(b.binding);
    }
  }
  void TearDown() override {
    gpu::finish();
    gpu::run_on_render_thread([] { replaytest::reset_replay(); });
    // The target is null when a test ends before start_with() has made it. It is released while
    // the GPU is idle and before the pools come down.
    if (target) textest::retire(target.get());
    target.reset();
    PoolTest::TearDown();
    zolt::config_clear();
    // Comes after the config is cleared, so the settings of this test are not carried into the
    // next.
    gpu::out_reset_settings();
    zolt::nvn::texture::tex::reset_for_tests();
  }

  void start_lazy() {
    start_with({{"pool_mirror", "on"}, {"pool_mirror_mb", "64"}});
    ASSERT_TRUE(gpu::out_lazy());
  }
  void start_with(std::initializer_list<std::pair<const char*, const char*>> kv) {
    // Replayed draws build whole pipelines at once here.
    for (const auto& [k, v] : kv) zolt::config_set("nvn", k, v);
    start({{"pipeline_cache", ""}, {"async_whole", "false"}, {"gpl", "0"}});
    gpu::out_reset_settings();
    gpu::run_on_render_thread([] { replaytest::reset_replay(); });
    pool(kHeap, kMiB);
    target = textest::make_texture(textest::info2d(kSize, kSize), nullptr);
  }

  // Draw i paints cell i from vertex 6 * (i / 2) of its half.
  void write_vertices() {
    for (int i = 0; i < kDraws; ++i) {
      // A row holds 64 / 2 = 32 cells. Draw 33 is column 1, row 1: x0 = -1 + 4 / 64 = -0.9375 and
      // x1 = -0.875, which covers pixels 2 and 3. Being odd, it takes vertices 96 to 101 of the
      // plain range.
      const int cx = i % (kSize / kCell), cy = i / (kSize / kCell);
      const float x0 = -1.0f + 2.0f * cx * kCell / kSize, x1 = x0 + 2.0f * kCell / kSize;
      const float y0 = -1.0f + 2.0f * cy * kCell / kSize, y1 = y0 + 2.0f * kCell / kSize;
      const float corners[6][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}};
      uint8_t* base = at(i % 2 ? plain : painted) + (i / 2) * 6 * kStride;
      for (int v = 0; v < 6; ++v) {
        std::memcpy(base + v * kStride, corners[v], 8);
        // The even draws' vertices start out red and the dispatch turns them green. A red cell in
        // the picture therefore means that a draw read the CPU's bytes and not the result.
        const uint32_t colour = i % 2 ? kBlue : kRed;
        std::memcpy(base + v * kStride + 8, &colour, 4);
      }
    }
  }

  void record_dispatch() {
    replay::RenderContext& rc = replay::render_context();
    // The context keeps plain pointers to the fixture's shaders, so these must outlive every
    // replay that uses them.
    rc.guest.stage_shaders[5] = &cs;
    rc.guest.storage_buffers[5][0] = {painted, kHalf};
    // One invocation for each vertex, in groups of 16, rounded up: (3,000 + 15) / 16 = 188 groups.
    replay::do_dispatch(static_cast<uint32_t>((kHalf / kStride + 15) / 16), 1, 1, 0);
  }

  // The frame's list: the target, a clear, and the draws, each binding its
  // half (the painted one `painted_bytes` long).
  CmdListBuilder draw_list(uint64_t painted_bytes) {
    CmdListBuilder b;
    b.render_targets(1, {TargetBytes{target.get()}}).clear_color(0, {0, 0, 0, 0});
    // Neighbouring draws bind different ranges, so the buffer binding changes a thousand times
    // while the pass is meant to stay open. Both halves use the same first vertices: draws 0 and 1
    // start at 0, draws 2 and 3 at 6.
    for (int i = 0; i < kDraws; ++i) {
      b.bind_buffers(0, 0, 0, {{i % 2 ? plain : painted, i % 2 ? kHalf : painted_bytes}});
      b.record(CmdListBuilder::kDrawArrays, Payload(24).u32(0, 4).i32(4, 6 * (i / 2)).i32(8, 6).i32(16, 1));
    }
    return b;
  }

  void program() {
    // Writes the guest state straight into the render context, where a list's commands would
    // otherwise have put it. It has to run inside the submission, before run_list().
    replay::RenderContext& rc = replay::render_context();
    rc.guest.stage_shaders[0] = &vs;
    rc.guest.stage_shaders[1] = &fs;
    rc.guest.vertex_attrib_count = 2;
    // Format, byte offset and stream: the colour starts at byte 8, after the two floats, which
    // matches what write_vertices() lays out.
    rc.guest.vertex_attribs[0] = {22, 0, 0};  // RG32F
    rc.guest.vertex_attribs[1] = {37, 8, 0};  // RGBA8
    rc.guest.vertex_streams[0] = {kStride, 0};
    rc.guest.vertex_stream_count = 1;
    rc.guest.channel_masks.mask[0] = 0xf;
    rc.guest.polygon.polygon_mode = 2;  // fill
    rc.guest.viewports[0][0] = rc.guest.viewports[0][1] = 0;
    rc.guest.viewports[0][2] = rc.guest.viewports[0][3] = kSize;
    rc.guest.viewport_count = 1;
    rc.guest.scissors[0][0] = rc.guest.scissors[0][1] = 0;
    rc.guest.scissors[0][2] = rc.guest.scissors[0][3] = kSize;
    rc.guest.scissor_count = 1;
  }

  std::vector<Rgba> pixels() {
    textest::Readback back(dev(), kSize * kSize * 4);
    job([&](gpu::Frame& f) {
      texture::tex_transition(target.get(), f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      back.record(f.cmd, texture::tex_image(target.get()), VK_IMAGE_ASPECT_COLOR_BIT, 0, {kSize, kSize, 1}, 1);
    });
    std::vector<Rgba> out(kSize * kSize);
    std::memcpy(out.data(), back.bytes(), out.size() * 4);
    return out;
  }

  void expect_cells() {
    const std::vector<Rgba> got = pixels();
    int wrong = 0;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        // The reverse of the layout in write_vertices(): pixel 3,2 is in column 1, row 1, so draw
        // 33, which is blue. Cells 1,000 to 1,023 are never drawn and keep the clear value of
        // zero.
        const int i = (y / kCell) * (kSize / kCell) + x / kCell;
        const uint32_t colour = i >= kDraws ? 0 : i % 2 ? kBlue : kGreen;
        Rgba want;
        std::memcpy(want.data(), &colour, 4);
        if (got[y * kSize + x] == want) continue;
        // Every wrong pixel is counted, but only the first five are printed.
        if (wrong++ < 5)
          ADD_FAILURE() << "pixel " << x << "," << y << " (draw " << i << "): " << int(got[y * kSize + x][0]) << " "
                        << int(got[y * kSize + x][1]) << " " << int(got[y * kSize + x][2]) << " "
                        << int(got[y * kSize + x][3]);
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  // Even draws read the range the dispatch paints, odd ones the CPU's;
  // each case has ranges of its own.
  void ranges_at(uint64_t offset) {
    painted = kHeap + offset;
    // 128 KiB apart, so even the longest painted binding, 36,000 + 8,192 = 44,192 bytes, ends
    // before the plain range begins.
    plain = painted + 128 * 1024;
  }

  uint64_t painted = 0, plain = 0;
  ShaderInfo vs, fs, cs;
  zolt::nvn::gpu::Ref<zolt::nvn::gpu::Texture> target;
};

TEST_F(ReplayPoolDraws, AThousandDrawsAfterAPendingResultShareOnePassAndReadIt) {
  struct Case {
    const char* name;
    bool same_submission;  // else held from the submission before
    uint64_t painted_bytes;
    uint64_t passes, flushes;
  };
  const Case cases[] = {
      {"held from the submission before", false, kHalf, 1, 0},
      {"pending in the same submission", true, kHalf, 1, 0},
      // Pages the dispatch never had in the mirror: the draws bind the
      // pool, so the result lands there first, once.
      {"held, bound with pages past the mirrored ones", false, kHalf + 8192, 2, 1},
  };
  start_lazy();
  uint64_t offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Advances before use: the cases sit at 256, 512 and 768 KiB, and the last one's plain range,
    // at 896 KiB, still ends inside the 1 MiB pool.
    ranges_at(offset += 256 * 1024);
    write_vertices();
    if (!c.same_submission) {
      job([&](gpu::Frame& f) {
        replay::replay_begin_submit(f);
        record_dispatch();
        replay::replay_end_submit(f);
      });
      ASSERT_EQ(gpu::out_stats().held, 1u) << "the result waits in the mirror";
    }
    // The counters only grow, so the starting values are taken here, after the separate dispatch,
    // and the differences belong to the drawing submission alone.
    const uint64_t passes = gpu::counters()->passes.load(), drawn = gpu::counters()->draws.load();
    const gpu::OutStats before = gpu::out_stats();
    const zolt::nvn::gpu::Ref<zolt::nvn::gpu::CmdList> list = replaytest::make_list(draw_list(c.painted_bytes));
    job([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      // The dispatch is recorded ahead of the list, so its result is still pending when the first
      // draw binds the range.
      if (c.same_submission) record_dispatch();
      program();
      replay::run_list(replay::render_context(), *list, 0);
      replay::replay_end_submit(f);
    });
    EXPECT_EQ(gpu::counters()->draws.load() - drawn, uint64_t{kDraws});
    // In the last case draw 0 already needs the result in the pool. Vulkan allows no buffer copy
    // inside a render pass, so the pass opened by the clear ends there, and a second one takes all
    // the draws.
    EXPECT_EQ(gpu::counters()->passes.load() - passes, c.passes) << "render passes for the clear and every draw";
    EXPECT_EQ(gpu::out_stats().reader_flushes - before.reader_flushes, c.flushes);
    expect_cells();
    // Clears what is still held, so the next case can again expect exactly one held result.
    gpu::out_reset();
  }
}

// An indirect draw keeps its index count and first index in guest memory, and the list names only
// where the indices and the arguments begin. The range that the copy must cover is therefore not
// in the command itself.
TEST_F(ReplayPoolDraws, WithPoolCopyAnIndexedIndirectDrawReadsEveryIndexAsTheCpuLeftIt) {
  start_with({{"pool_copy", "on"}, {"pool_copy_cell_mb", "1"}});
  ASSERT_TRUE(gpu::pool_copy_on());
  // Quad A, the top-left quarter, at vertices 0-3; quad B, the bottom-right
  // one, at 4-7. The indices start the pool; the draw's first index is
  // 1,024, a page past the first four bytes.
  const uint64_t indices = kHeap, vertices = kHeap + 64 * 1024, args = kHeap + 128 * 1024;
  const float quads[2][4][2] = {{{-1, -1}, {0, -1}, {0, 0}, {-1, 0}}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
  const uint32_t colours[2] = {kRed, kBlue};
  for (int q = 0; q < 2; ++q)
    for (int v = 0; v < 4; ++v) {
      std::memcpy(at(vertices) + (4 * q + v) * kStride, quads[q][v], 8);
      std::memcpy(at(vertices) + (4 * q + v) * kStride + 8, &colours[q], 4);
    }
  // The layout of an indexed indirect command: 6 indices, 1 instance, first index 1,024, then
  // vertex offset and first instance, both 0. The first index read is at byte 1,024 * 4 = 4,096.
  const uint32_t command[5] = {6, 1, 1024, 0, 0};
  std::memcpy(at(args), command, sizeof command);
  auto* words = reinterpret_cast<uint32_t*>(at(indices));
  struct Case {
    const char* name;
    uint32_t first_vertex;  // of the quad the indices name
    uint32_t colour;
  };
  // The order matters: the second case overwrites indices that the first has already drawn from,
  // so a copy left over from it would show the red quad again.
  const Case cases[] = {{"quad A", 0, kRed}, {"then the CPU names quad B", 4, kBlue}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t order[6] = {0, 1, 2, 0, 2, 3};
    // Quad B gives 4, 5, 6, 4, 6, 7: the same two triangles, four vertices further on. Only these
    // 24 bytes change between the cases.
    for (int i = 0; i < 6; ++i) words[1024 + i] = c.first_vertex + order[i];
    CmdListBuilder b;
    b.render_targets(1, {TargetBytes{target.get()}}).clear_color(0, {0, 0, 0, 0});
    b.record(37, Payload(48).u32(0, 4).i32(4, 2).u32(12, 1).u64(24, indices).u64(32, args));
    const zolt::nvn::gpu::Ref<zolt::nvn::gpu::CmdList> list = replaytest::make_list(b);
    job([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      program();
      // The list binds no vertex buffer, so it is set here, with all 8 vertices, 96 bytes, of both
      // quads in range for either case.
      replay::render_context().guest.vertex_buffers[0] = {vertices, 8 * kStride};
      replay::run_list(replay::render_context(), *list, 0);
      replay::replay_end_submit(f);
    });
    const std::vector<Rgba> got = pixels();
    int wrong = 0;
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        // Clip space -1 to 0 maps to pixels 0 to 31, and 0 to 1 maps to 32 to 63. The rest must be
        // zero, which also shows that nothing of the first case is left in the second.
        const bool inside = c.first_vertex == 0 ? x < 32 && y < 32 : x >= 32 && y >= 32;
        const uint32_t colour = inside ? c.colour : 0;
        Rgba want;
        std::memcpy(want.data(), &colour, 4);
        if (got[y * kSize + x] != want && wrong++ < 3)
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(got[y * kSize + x][0]) << " "
                        << int(got[y * kSize + x][1]) << " " << int(got[y * kSize + x][2]);
      }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace poolstest
