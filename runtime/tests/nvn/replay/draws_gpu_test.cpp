// Draws replayed on lavapipe with the validation layer watching: pixel-
// aligned shapes through every draw op, compared pixel by pixel with the
// picture the test paints on the CPU; the vertex input a program gets
// for attributes the lists never bound; the reasons a draw is skipped;
// and index reads that must not reach past a pool or behind a GPU write.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"
#include "nvn/front/objects.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/replay/unsupported.h"
#include "nvn/replay/upscale_seams.h"
#include "nvn/replay/dump_seams.h"
#include "nvn/replay/draw.h"
#include "nvn/replay/sets.h"
#include "nvn/replay/shadows.h"
#include "nvn/replay/replay.h"
#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache.h"
#include "nvn/shader_cache/shader_cache_blocks.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/replay/pool_fixture.h"
#include "nvn/replay/replay_kit.h"
#include "tex_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;
namespace texture = zolt::nvn::texture;

namespace replaytest {
namespace {

using zolt::nvn::shader_cache::ShaderInfo;
using zolt::nvn::shader_cache::ShaderStage;
using zolt::test::CmdListBuilder;
using zolt::test::TargetBytes;

// Draws rectangles whose edges fall on pixel boundaries into a 64 by 64 target and compares the
// result with a picture painted on the CPU. A test writes vertices, indices and arguments into the
// fixture's pool, then calls frame(), which binds and clears the target and runs a callback; there
// program() fills the shared guest state and the replay's draw functions read it. Many tests also
// hold a CmdShim and check which commands were recorded and with what arguments. State that
// program() does not set carries over, so several tests put it back.
constexpr int kSize = 64;
constexpr uint32_t kRG32F = 22, kRGBA8 = 37, kTriangles = 4, kQuads = 7, kPatches = 14;
// A vertex is position x and y at bytes 0 and 4 and colour at byte 8, the layout vertex() writes
// and program() describes; vertex 12 starts at byte 144.
constexpr uint32_t kStride = 12;
constexpr uint32_t kFill = 2;  // NVN's polygon mode numbers  // two floats and four colour bytes

ShaderInfo shader(const std::string& name, const char* key) {
  return fixture_shader(BRV_REPLAY_FIXTURES, name, key);
}

using Rgba = std::array<uint8_t, 4>;

struct Rect {
  int x0, y0, x1, y1;  // pixels, exclusive ends
};

// The pixels a test expects: the clear colour with rectangles painted in.
struct Picture {
  std::vector<Rgba> px = std::vector<Rgba>(kSize * kSize, Rgba{0, 0, 0, 0});
  // Later rectangles cover earlier ones. There is no clipping, so the rectangle has to lie within
  // the 64 by 64 pixels.
  void paint(Rect r, Rgba c) {
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x) px[y * kSize + x] = c;
  }
};

// Holds the shaders, the colour target and one pool that serves as vertex, index, argument and
// uniform memory. Vertices are written from the pool's start and the other data mostly from byte
// 4096 on; vertices 0 to 340 end below that byte.
class ReplayDraws : public textest::TexTest {
 protected:
  void SetUp() override {
    // A replayed list counts as play, where new pipelines build in the
    // background or wait for library parts and their draws are skipped:
    // these draws build whole pipelines at once.
    zolt::config_set("nvn", "async_whole", "false");
    zolt::config_set("nvn", "gpl", "0");
    TexTest::SetUp();
    reset_replay();
    bring_up();
    vs = shader("draw.vert", "00000000000000d1");
    vs_int = shader("draw_int.vert", "00000000000000d2");
    fs = shader("draw.frag", "ab12000000000003");
    tes = shader("draw.tese", "00000000000000d4");
    fs_ubo = shader("ubo.frag", "00000000000000d5");
    for (auto& b : fs_ubo.reflection.bindings) {
      b.used = true;
      b.meaning = zolt::nvn::shader_cache::BindingMeaning::uniform_buffer;
      b.meaning_index = 0;
    }
    target = keep(textest::make_texture(textest::info2d(kSize, kSize), nullptr));
    pool = std::make_unique<BufferPool>(dev(), 1 << 16,
                                        VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                                            VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                                            VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  }
  void TearDown() override {
    // The GPU has to finish before the replay state goes, and the pool is released after both
    // since recorded draws read from it. The base class is torn down after the pool, which was
    // made from dev().
    gpu::finish();
    gpu::run_on_render_thread([] { reset_replay(); });
    pool.reset();
    zolt::config_clear();
    TexTest::TearDown();
  }

  // Vertices of `r` at `first` in the pool: the corners in quad order.
  void quad_vertices(uint32_t first, Rect r, Rgba c) {
    // Maps pixel edges to clip space: edge 0 gives -1, 32 gives 0 and 64 gives 1. The edges then
    // fall between pixel centres, so each pixel is clearly inside or outside the shape.
    const float x0 = -1.0f + 2.0f * r.x0 / kSize, x1 = -1.0f + 2.0f * r.x1 / kSize;
    const float y0 = -1.0f + 2.0f * r.y0 / kSize, y1 = -1.0f + 2.0f * r.y1 / kSize;
    // The corners go round the outline, c0 to c3, so 0, 1, 2 and 0, 2, 3 are the two triangles of
    // the quad.
    const float corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (int i = 0; i < 4; ++i) vertex(first + i, corners[i][0], corners[i][1], c);
  }
  // The position at counts vertices, not bytes, and is not checked against the pool's end. The
  // bytes go straight into the pool's memory, so a vertex has to be in place before the submission
  // that draws it.
  void vertex(uint32_t at, float x, float y, Rgba c) {
    uint8_t* p = pool->bytes() + at * kStride;
    std::memcpy(p, &x, 4);
    std::memcpy(p + 4, &y, 4);
    std::memcpy(p + 8, c.data(), 4);
  }
  template <class T>
  uint64_t put(uint64_t offset, std::initializer_list<T> values) {
    // Copies the values as they lie in memory and returns the guest address, which is what the
    // draw calls take. The caller picks an offset that is aligned for T and clear of the vertices.
    std::memcpy(pool->bytes() + offset, values.begin(), values.size() * sizeof(T));
    return pool->address(offset);
  }

  // The state of a program drawing from the pool's stream 0: position
  // and, with `colour`, a colour attribute.
  void program(const ShaderInfo* vertex, bool colour) {
    replay::RenderContext& rc = replay::render_context();
    rc.guest.stage_shaders[0] = vertex;
    rc.guest.stage_shaders[1] = &fs;
    // Both attributes are filled in below, but without colour the count of 1 hides the second, and
    // the shader's colour input is left with nothing bound.
    rc.guest.vertex_attrib_count = colour ? 2 : 1;
    rc.guest.vertex_attribs[0] = {kRG32F, 0, 0};
    rc.guest.vertex_attribs[1] = {kRGBA8, 8, 0};
    rc.guest.vertex_streams[0] = {kStride, 0};
    // The stream covers the whole pool, so a draw can start at vertex 100 or 12 without another
    // bind.
    rc.guest.vertex_buffers[0] = {pool->address(), pool->size()};
    rc.guest.channel_masks.mask[0] = 0xf;
    rc.guest.polygon.polygon_mode = kFill;
    rc.guest.viewports[0][0] = 0;
    rc.guest.viewports[0][1] = 0;
    rc.guest.viewports[0][2] = rc.guest.viewports[0][3] = kSize;
    rc.guest.viewport_count = 1;
    rc.guest.scissors[0][0] = rc.guest.scissors[0][1] = 0;
    rc.guest.scissors[0][2] = rc.guest.scissors[0][3] = kSize;
    rc.guest.scissor_count = 1;
    // The guest state was written in place, not through calls that note what changed, so each
    // group is marked dirty by hand; without this a draw could go on with the state of the program
    // before.
    rc.replay.draw_dirty = replay::kDrawDirtyAll;
  }

  // Runs `fn` in one submission after binding the target and clearing it.
  template <class F>
  void frame(std::array<float, 4> clear, F&& fn) {
    on_render([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      CmdListBuilder b;
      b.render_targets(1, {TargetBytes{target}}).clear_color(0, clear);
      replay::run_list(replay::render_context(), *make_list(b), 0);
      fn();
      replay::replay_end_submit(f);
    });
  }

  std::vector<Rgba> pixels() {
    textest::Readback back(dev(), kSize * kSize * 4);
    on_render([&](gpu::Frame& f) {
      // The image was last drawn to, so it has to be moved to a layout a copy can read from before
      // the copy is recorded.
      texture::tex_transition(target, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      back.record(f.cmd, texture::tex_image(target), VK_IMAGE_ASPECT_COLOR_BIT, 0, {kSize, kSize, 1}, 1);
    });
    std::vector<Rgba> out(kSize * kSize);
    std::memcpy(out.data(), back.bytes(), out.size() * 4);
    return out;
  }

  // The comparison is exact. That works because the shapes end on pixel edges and the colours are
  // 0 or 255 in each channel, which 8-bit storage keeps. The count of wrong pixels goes on after
  // the first five are printed.
  void expect_picture(const Picture& want) {
    const std::vector<Rgba> got = pixels();
    int wrong = 0;
    for (int i = 0; i < kSize * kSize; ++i) {
      if (got[i] == want.px[i]) continue;
      if (wrong++ < 5)
        ADD_FAILURE() << "pixel " << i % kSize << "," << i / kSize << ": " << int(got[i][0]) << " " << int(got[i][1])
                      << " " << int(got[i][2]) << " " << int(got[i][3]) << " want " << int(want.px[i][0]) << " "
                      << int(want.px[i][1]) << " " << int(want.px[i][2]) << " " << int(want.px[i][3]);
    }
    EXPECT_EQ(wrong, 0);
  }

  uint64_t skipped() { return gpu::counters()->draws_skipped.load(); }

  ShaderInfo vs, vs_int, fs, tes, fs_ubo;
  Texture* target = nullptr;
  std::unique_ptr<BufferPool> pool;
};

constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255};
constexpr Rect kTopLeft{0, 0, 32, 32}, kTopRight{32, 0, 64, 32}, kBottomLeft{0, 32, 32, 64},
    kBottomRight{32, 32, 64, 64};

// Red, green, blue and white quadrants in reading order.
Picture quadrants() {
  Picture p;
  p.paint(kTopLeft, kRed);
  p.paint(kTopRight, kGreen);
  p.paint(kBottomLeft, kBlue);
  p.paint(kBottomRight, kWhite);
  return p;
}

TEST_F(ReplayDraws, EveryDrawOpPaintsItsShapeAsTheCpuPictureHasIt) {
  quad_vertices(0, kTopLeft, kRed);
  quad_vertices(4, kTopRight, kGreen);
  quad_vertices(8, kBottomLeft, kBlue);
  // Two triangles of the last quadrant as a plain list for the indirect draw.
  quad_vertices(100, kBottomRight, kWhite);
  // Spells out a quad as two triangles. The indirect draw takes no indices, so the four corners at
  // 100 to 103 are copied out as six vertices at 12 to 17.
  const uint32_t order[6] = {0, 1, 2, 0, 2, 3};
  for (int i = 0; i < 6; ++i)
    std::memcpy(pool->bytes() + (12 + i) * kStride, pool->bytes() + (100 + order[i]) * kStride, kStride);
  const uint64_t idx16 = put<uint16_t>(4096, {0, 1, 2, 0, 2, 3});
  const uint64_t idx8 = put<uint8_t>(4160, {0, 1, 2, 3});
  // The four words of a plain indirect draw: 6 vertices, 1 instance, first vertex 12, first
  // instance 0.
  const uint64_t args = put<uint32_t>(4224, {6, 1, 12, 0});

  CmdShim shim(true);
  const uint64_t drawn = gpu::counters()->draws.load();
  const int64_t binds = zolt::gputest::gauge("nvn.cnt.pipeline_binds");
  frame({0, 0, 0, 0}, [&] {
    program(&vs, true);
    replay::do_draw_arrays(kQuads, 0, 4, 0, 1);
    // The same indices 0 to 3 serve two quadrants: base vertex 4 moves them to vertices 4 to 7,
    // and base vertex 8 in the next draw to 8 to 11.
    replay::do_draw_elements(kTriangles, 1, 6, 0, 4, 0, idx16);
    replay::do_draw_elements(kQuads, 0, 4, 1, 8, 0, idx8);
    replay::P_DrawIndirect d;
    d.mode = kTriangles;
    d.argument_address = args;
    replay::do_draw_indirect(d);
  });
  EXPECT_EQ(gpu::counters()->draws.load(), drawn + 4);
  EXPECT_EQ(shim.count("BindPipeline"), 1u) << "one key for every draw";
  EXPECT_EQ(zolt::gputest::gauge("nvn.cnt.pipeline_binds"), binds + 1);
  EXPECT_EQ(shim.count("Draw"), 0u) << "quads are drawn as an index list";
  // One comes from the quads without indices, whose 4 vertices become 6 indices, and one from each
  // of the two draws with indices; the indirect one is counted apart. The arguments below are
  // index count, instances, first index, vertex offset and first instance.
  ASSERT_EQ(shim.count("DrawIndexed"), 3u);
  EXPECT_EQ(shim.of("DrawIndexed")[0].args, (std::vector<double>{6, 1, 0, 0, 0}));
  EXPECT_EQ(shim.of("DrawIndexed")[1].args, (std::vector<double>{6, 1, 0, 4, 0}));
  EXPECT_EQ(shim.of("DrawIndexed")[2].args, (std::vector<double>{6, 1, 0, 8, 0})) << "8-bit indices widened";
  EXPECT_EQ(shim.count("DrawIndirect"), 1u);
  expect_picture(quadrants());
}

// A bound pipeline outlives the pass a memory write ends, and a pass of
// other formats, whatever opened it, gets its own pipeline bound.
TEST_F(ReplayDraws, APipelineOutlivesAPassBreakAndOtherFormatsBindTheirOwn) {
  quad_vertices(0, kTopLeft, kRed);
  quad_vertices(4, kTopRight, kGreen);
  Texture* wide = keep(textest::make_texture(textest::info2d(kSize, kSize, textest::kRGBA16F), nullptr));
  struct Case {
    const char* name;
    Texture* second;  // null: the same target after a memory write
    size_t binds;
  };
  // Both ways end the first pass. Going on in the same format keeps the pipeline bound, while a
  // 16-bit float target cannot use a pipeline made for 8-bit colour.
  const Case cases[] = {{"a memory write ends the pass", nullptr, 1}, {"the target's format changes", wide, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmdShim shim(true);
    frame({0, 0, 0, 0}, [&] {
      replay::RenderContext& rc = replay::render_context();
      program(&vs, true);
      replay::do_draw_arrays(kQuads, 0, 4, 0, 1);
      if (c.second) {
        CmdListBuilder b;
        b.render_targets(1, {TargetBytes{c.second}});
        replay::run_list(rc, *make_list(b), 0);
      } else {
        const uint32_t word = 7;
        // Byte 8192 is far from the vertices, so the write serves to end the pass and leaves the
        // second quad as it was.
        replay::do_update_uniform_buffer(pool->address(8192), &word, sizeof word);
      }
      replay::do_draw_arrays(kQuads, 4, 4, 0, 1);
    });
    EXPECT_EQ(shim.count("BeginRendering"), 2u);
    EXPECT_EQ(shim.count("BindPipeline"), c.binds);
    EXPECT_EQ(skipped(), 0u);
    Picture want;
    want.paint(kTopLeft, kRed);
    // With a second target the green quad lands there, and the first target keeps red alone.
    if (!c.second) want.paint(kTopRight, kGreen);
    expect_picture(want);
  }
}

// Draws reading one uniform buffer at offsets of their own, and a draw
// after an update of the range an earlier one read, each show their own
// values: as dynamic uniform buffers that share one kept set, and as
// plain ones, one set per offset, past the limit of dynamic ones.
TEST_F(ReplayDraws, EachDrawSeesTheUniformsAtItsOwnOffsetAndUpdatesReachOnlyLaterDraws) {
  replay::RenderContext& rc = replay::render_context();
  quad_vertices(0, kTopLeft, kWhite);
  quad_vertices(4, kTopRight, kWhite);
  quad_vertices(8, kBottomLeft, kWhite);
  quad_vertices(12, kBottomRight, kWhite);
  // The values are 256 bytes apart, the largest offset alignment Vulkan lets a device ask for with
  // uniform buffers, so each address can be bound as it is.
  const uint64_t red = put<float>(4096, {1, 0, 0, 1}), green = put<float>(4352, {0, 1, 0, 1});
  const uint64_t white = put<float>(4608, {1, 1, 1, 1});
  const float blue[4] = {0, 0, 1, 1};
  struct Case {
    const char* name;
    const char* limit;  // [nvn] dynamic_uniforms; null: the device's
    uint32_t dynamic;
    size_t sets;
  } cases[] = {{"dynamic offsets", nullptr, 1, 1}, {"plain uniform buffers", "0", 0, 3}};
  // A program of its own for each case: layouts are made once per program.
  ShaderInfo fragments[2] = {fs_ubo, fs_ubo};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting stays until TearDown, so the case that uses the device's own limit has to come
    // first.
    if (c.limit) zolt::config_set("nvn", "dynamic_uniforms", c.limit);
    ShaderInfo& fragment = fragments[&c - cases];
    // The case before wrote blue over the red value, so it is put back.
    std::memcpy(pool->bytes() + 4096, std::array<float, 4>{1, 0, 0, 1}.data(), 16);
    const size_t held = replay::detail::lasting_sets_held();
    CmdShim shim(true);
    frame({0, 0, 0, 0}, [&] {
      program(&vs, true);
      rc.guest.stage_shaders[1] = &fragment;
      // Binds 16 bytes of uniforms through a command list and draws one white quad with them, so
      // the quadrant shows the uniform's colour.
      auto draw = [&](uint64_t uniforms, uint32_t first) {
        CmdListBuilder b;
        b.bind_buffers(1, 1, 0, {{uniforms, 16}});
        replay::run_list(rc, *make_list(b), 0);
        replay::do_draw_arrays(kQuads, first, 4, 0, 1);
      };
      draw(red, 0);
      draw(green, 4);
      // The first draw has already been recorded against this address. It has to stay red while
      // the next draw from the same address is blue, so the write must fall between the two on the
      // GPU.
      replay::do_update_uniform_buffer(red, blue, sizeof blue);
      draw(red, 8);
      draw(white, 12);
    });
    const pipeline::ProgLayout* layout = pipeline::prog_layout({&vs, &fragment, nullptr, nullptr, nullptr, nullptr});
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->dynamic_uniforms[0], c.dynamic);
    // Four draws use three different offsets. A plain uniform buffer has its offset in the set,
    // which makes three sets; a dynamic one takes it at bind time, so one set does for all four.
    EXPECT_EQ(replay::detail::lasting_sets_held() - held, c.sets);
    if (c.dynamic) {
      const auto binds = shim.of("BindDescriptorSets");
      ASSERT_EQ(binds.size(), 4u);
      for (size_t i = 0; i < binds.size(); ++i)
        EXPECT_EQ(binds[i].args, (std::vector<double>{0, 1, double(std::array{red, green, red, white}[i] - pool->address())}));
    }
    expect_picture(quadrants());
  }
}

TEST_F(ReplayDraws, IndirectQuadsWhoseArgumentsTheGpuWroteAreMadeIndexedOnTheGpu) {
  quad_vertices(0, kTopLeft, kRed);
  quad_vertices(4, kBottomRight, kBlue);
  // Two quads from vertex 0; the CPU cannot read them once the GPU wrote them.
  const uint64_t args = put<uint32_t>(4228, {8, 1, 0, 0});
  CmdShim shim(true);
  frame({0, 0, 0, 0}, [&] {
    program(&vs, true);
    // The right values are in the pool's memory too, but the range is marked as written by the
    // GPU, so the replay may not read it there. Turning quads into triangles then has to happen on
    // the GPU.
    replay::gpu_wrote(args, 16, replay::kWhyBufferWrite);
    replay::P_DrawIndirect d;
    d.mode = kQuads;
    d.argument_address = args;
    replay::do_draw_indirect(d);
  });
  // Quads need indices, so the plain arguments for 8 vertices come out as one indexed indirect
  // draw that covers both quads.
  ASSERT_EQ(shim.count("DrawIndexedIndirect"), 1u);
  EXPECT_EQ(shim.count("DrawIndexed"), 0u) << "no CPU conversion";
  EXPECT_EQ(replay::detail::unsupported_total(), 0u);
  Picture want;
  want.paint(kTopLeft, kRed);
  want.paint(kBottomRight, kBlue);
  expect_picture(want);
}

TEST_F(ReplayDraws, AttributesTheListsNeverBoundReadZeroZeroZeroOne) {
  quad_vertices(0, {0, 0, kSize, kSize}, kRed);
  struct Case {
    const char* name;
    const ShaderInfo* vertex;
  } cases[] = {{"float input", &vs}, {"integer input", &vs_int}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmdShim shim(true);
    // The clear is white so that black pixels have to come from the draw, whose colour input reads
    // 0, 0, 0, 1.
    frame({1, 1, 1, 1}, [&] {
      program(c.vertex, false);
      replay::do_draw_arrays(kQuads, 0, 4, 0, 1);
      EXPECT_EQ(replay::render_context().replay.key_dummy_binding, 2)
          << "the lowest stream no attribute uses, plus one";
    });
    const auto binds = shim.of("BindVertexBuffers2");
    // The arguments are first binding and count, then offset, size and stride for each stream. The
    // dummy is the 32 bytes at 0xffe0 with stride 0, so each vertex reads the same values.
    ASSERT_EQ(binds.size(), 1u);
    // Streams 0 and 1 in one run: the pool, then the dummy's 32 bytes.
    EXPECT_EQ(binds[0].args, (std::vector<double>{0, 2, 0, double(pool->size()), kStride, 0xffe0, 32, 0}));
    Picture want;
    want.paint({0, 0, kSize, kSize}, {0, 0, 0, 255});
    expect_picture(want);
  }
}

TEST_F(ReplayDraws, UnchangedVertexBuffersAndIndexBuffersAreNotBoundAgain) {
  quad_vertices(0, kTopLeft, kRed);
  const uint64_t idx16 = put<uint16_t>(4096, {0, 1, 2, 0, 2, 3});
  CmdShim shim(true);
  frame({0, 0, 0, 0}, [&] {
    program(&vs, true);
    replay::do_draw_elements(kTriangles, 1, 6, 1, 0, 0, idx16);
    replay::render_context().replay.draw_dirty |= 4;  // as a vertex-buffer bind of the same range would
    replay::do_draw_elements(kTriangles, 1, 6, 1, 0, 0, idx16);
  });
  // The dirty bit makes the second draw look at the vertex buffers again, but the range is the one
  // already bound.
  EXPECT_EQ(shim.count("BindVertexBuffers2"), 1u);
  EXPECT_EQ(shim.count("BindIndexBuffer"), 1u);
  EXPECT_EQ(shim.count("DrawIndexed"), 2u);
}

// A compute bind leaves the graphics state as it was: the draw after a
// dispatch records only what differs (neither its dynamic state nor its
// vertex buffer again), and still draws where it should.
TEST_F(ReplayDraws, ADrawAfterADispatchRecordsNoDynamicStateOrVertexBufferAgain) {
  ShaderInfo cs = shader("two.comp", "00000000000000d6");
  cs.local_size = {16, 1, 1};
  for (auto& b : cs.reflection.bindings) {
    b.used = true;
    b.meaning = shader_cache::BindingMeaning::storage_buffer;
    b.meaning_index = static_cast<int32_t>(b.binding);
  }
  quad_vertices(0, kTopLeft, kRed);
  quad_vertices(4, kBottomRight, kGreen);
  CmdShim shim(true);
  const uint64_t dispatched = gpu::counters()->dispatches.load();
  frame({0, 0, 0, 0}, [&] {
    program(&vs, true);
    replay::do_draw_arrays(kQuads, 0, 4, 0, 1);
    replay::RenderContext& rc = replay::render_context();
    rc.guest.stage_shaders[5] = &cs;
    rc.guest.storage_buffers[5][0] = {pool->address(8192), 256};
    rc.guest.storage_buffers[5][1] = {pool->address(12288), 256};
    replay::do_dispatch(1, 1, 1, 0);
    replay::do_draw_arrays(kQuads, 4, 4, 0, 1);
  });
  // Checked first because the counts below would mean nothing if the dispatch had been skipped.
  ASSERT_EQ(gpu::counters()->dispatches.load(), dispatched + 1);
  // A dispatch cannot be recorded inside a render pass, so the pass ends and another begins.
  // Dynamic state belongs to the command buffer and survives that, which is why one call of each
  // serves both draws.
  for (const char* name : {"SetViewportWithCount", "SetScissorWithCount", "SetCullMode", "SetFrontFace",
                           "SetDepthTestEnable", "SetStencilTestEnable", "SetBlendConstants"})
    EXPECT_EQ(shim.count(name), 1u) << name;
  EXPECT_EQ(shim.count("BindVertexBuffers2"), 1u) << "the vertex buffer stays bound across the dispatch";
  Picture want;
  want.paint(kTopLeft, kRed);
  want.paint(kBottomRight, kGreen);
  expect_picture(want);
}

std::vector<std::string> g_checkpoints;
// Writes kind, two shader keys, three numbers and a mark for indirect as one line; a null key
// becomes a dash. It has no object to write to, so the lines go to the global above.
void tap(int kind, const char* a, const char* b, uint32_t x, uint32_t y, uint32_t z, bool indirect) {
  g_checkpoints.push_back(std::to_string(kind) + " " + (a ? a : "-") + " " + (b ? b : "-") + " " + std::to_string(x) +
                          " " + std::to_string(y) + " " + std::to_string(z) + (indirect ? " indirect" : ""));
}

TEST_F(ReplayDraws, DrawsLeaveACheckpointAtLevelTwo) {
  quad_vertices(0, kTopLeft, kRed);
  const uint64_t idx16 = put<uint16_t>(4096, {0, 1, 2, 0, 2, 3});
  const uint64_t args = put<uint32_t>(8192, {6, 1, 0, 0});
  // The indirect draw's checkpoint names the address of its arguments in two 32-bit halves, the
  // low one first.
  const std::string high = std::to_string(args >> 32), low = std::to_string(args & 0xffffffffu);
  const std::string keys = "00000000000000d1 ab12000000000003 ";
  struct Case {
    int level;
    std::vector<std::string> want;
  } cases[] = {
      {1, {}},
      {2, {"2 " + keys + "6 3 0", "2 " + keys + "6 1 0", "2 " + keys + low + " " + high + " 1 indirect"}},
  };
  // Level 1 leaves draws out and level 2 takes them in. The first draw is 6 vertices and 3
  // instances, hence 6 3 at the front of its numbers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    g_checkpoints.clear();
    frame({0, 0, 0, 0}, [&] {
      replay::detail::set_checkpoint_tap(c.level, tap);
      program(&vs, true);
      replay::do_draw_arrays(kTriangles, 0, 6, 0, 3);
      replay::do_draw_elements(kTriangles, 1, 6, 1, 0, 0, idx16);
      replay::P_DrawIndirect d;
      d.mode = kTriangles;
      d.argument_address = args;
      replay::do_draw_indirect(d);
      replay::detail::set_checkpoint_tap(0, nullptr);
    });
    EXPECT_EQ(g_checkpoints, c.want);
  }
}

std::vector<std::string> g_dumps;

TEST_F(ReplayDraws, ATracedDrawDescribesItsBuffersTargetsAndTexturesAndSnapshotsEachTextureOnce) {
  replay::RenderContext& rc = replay::render_context();
  ShaderInfo fs_tex = shader("tex.frag", "00000000000000d6");
  // Binding 0 is the uniform block and the rest are textures, both looked up in slot 0 of their
  // own kind.
  for (auto& b : fs_tex.reflection.bindings) {
    b.used = true;
    b.meaning = b.binding == 0 ? zolt::nvn::shader_cache::BindingMeaning::uniform_buffer : zolt::nvn::shader_cache::BindingMeaning::texture;
    b.meaning_index = 0;
  }
  quad_vertices(0, kTopLeft, kRed);
  // In the log these show as the bits of the floats: 1.0 is 3f800000 and 0.5 is 3f000000.
  const uint64_t tint = put<float>(4096, {1.0f, 0.5f, 0.0f, 1.0f});
  Texture* sampled = keep(textest::make_texture(textest::info2d(4, 4), pool->bytes() + 8192));
  auto textures = Ref<zolt::nvn::gpu::TexturePool>::adopt(new zolt::nvn::gpu::TexturePool);
  // Entry 0 is left empty and the texture sits in entry 1, the number the handle set below
  // carries.
  textures->count = 2;
  textures->entries.resize(2);
  file_texture(*textures, 1, Ref<Texture>::share(sampled));
  const std::string folder = ::testing::TempDir() + "/trace_dump";
  zolt::config_set("nvn", "trace_dump_tex", folder.c_str());
  g_dumps.clear();
  // The first callback stands in for taking a snapshot and returns 7, which is looked for later;
  // the second notes the folder and the texture's id instead of writing a file.
  texture::detail::set_dump_tap({[](Texture*) { return 7; },
                             [](Texture* t, const std::string& to) { g_dumps.push_back(to + " " + std::to_string(t->id)); }});
  zolt::test::LogCapture log;
  frame({0, 0, 0, 0}, [&] {
    rc.replay.tracing = true;
    program(&vs, true);
    rc.guest.stage_shaders[1] = &fs_tex;
    rc.guest.texture_pool = textures;
    rc.guest.texture_handles[1][0] = 1;
    rc.guest.uniform_buffers[1][0] = {tint, 16};
    // No pool holds address 0x10, so the trace has to name the range without reading its words.
    rc.guest.uniform_buffers[1][1] = {0x10, 16};
    replay::do_draw_arrays(kQuads, 0, 4, 0, 1);
    // Without a change the second draw could be taken as a repeat of the first; with all groups
    // dirty it goes the whole way and is traced in full.
    rc.replay.draw_dirty = replay::kDrawDirtyAll;
    replay::do_draw_arrays(kQuads, 0, 4, 0, 1);
    rc.replay.tracing = false;
  });
  texture::detail::set_dump_tap({});
  const std::string id = std::to_string(sampled->id);
  EXPECT_EQ(log.count("    fs ubo0 " + zolt::strf("%llx", static_cast<unsigned long long>(tint)) +
                      "/16: 3f800000 3f000000 00000000 3f800000"),
            2u);
  EXPECT_EQ(log.count("    fs ubo1 10/16 (outside every pool):"), 2u);
  EXPECT_EQ(log.count("    rt0 t" + std::to_string(target->id) + " "), 2u);
  EXPECT_EQ(log.count("    tex set0 b1 t -> t" + id + ":"), 2u);
  EXPECT_EQ(g_dumps, std::vector<std::string>(2, folder + " " + id)) << "every traced draw dumps what it samples";
  ASSERT_EQ(rc.replay.trace_snaps.size(), 1u) << "but snapshots each texture once";
  EXPECT_EQ(rc.replay.trace_snaps[0].snapshot, 7);
  EXPECT_EQ(rc.replay.trace_snaps[0].path, folder + "/gpu_t" + id + ".bin");
  ASSERT_EQ(rc.replay.trace_targets.size(), 1u);
  EXPECT_EQ(rc.replay.trace_targets[0].get(), target);
}

TEST_F(ReplayDraws, ATracedIndexedDrawListsItsIndicesAndTheRangeOfEachAttribute) {
  replay::RenderContext& rc = replay::render_context();
  quad_vertices(0, kTopLeft, kRed);
  const uint64_t idx16 = put<uint16_t>(4096, {0, 1, 2, 0, 2, 3});
  zolt::test::LogCapture log;
  frame({0, 0, 0, 0}, [&] {
    rc.replay.tracing = true;
    program(&vs, true);
    replay::do_draw_elements(kTriangles, 1, 6, 1, 0, 0, idx16);
    // Indices past the pool's end are neither read nor drawn.
    replay::do_draw_elements(kTriangles, 1, 6, 1, 0, 0, pool->address(pool->size() - 4));
    rc.replay.tracing = false;
  });
  // The second draw starts 4 bytes before the pool's end, room for two 16-bit indices of the six
  // it asks for.
  EXPECT_EQ(log.count("      index "), 6u + 2u) << "the second draw's last two indices lie in the pool";
  // Index 2 comes up twice in 0, 1, 2, 0, 2, 3; its vertex is the corner at pixel 32, 32, which is
  // 0, 0 in clip space.
  EXPECT_EQ(log.count("      index 2: a0(fmt 22)=(0 0 "), 2u);
  // The position has two components, so the ranges of the third and fourth keep their starting
  // values, with the minimum above the maximum.
  EXPECT_EQ(log.count("    bounds: a0[-1..0, -1..0, 1e+30..-1e+30, 1e+30..-1e+30] a1(fmt 37: not decoded)"), 1u);
  EXPECT_EQ(replay::detail::unsupported_count("indexed draw: the indices run past the end of their pool"), 1u)
      << "and the GPU is not asked to read past it";
}

// The program comes from a cache folder as the front's SetShaders finds
// it: guest code and control sections, a results table and SPIR-V files.
TEST_F(ReplayDraws, AFrameFromACacheFolderDrawsWithItsUniformAndTexture) {
  replay::RenderContext& rc = replay::render_context();
  const std::string dir = ::testing::TempDir() + "/replay_cache";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const shadertest::Bytes vs_code = shadertest::code_block(71, 128), fs_code = shadertest::code_block(72, 128);
  const shadertest::Bytes vs_control = shadertest::control_201(128, 0), fs_control = shadertest::control_201(128, 1);
  // The cache names shaders by a hash of their code, so the files and the table below have to use
  // the same keys that find() will work out from these blocks.
  const std::string vs_key = zolt::nvn::shader_cache::shader_hash(vs_code.data(), 128);
  const std::string fs_key = zolt::nvn::shader_cache::shader_hash(fs_code.data(), 128);
  auto write = [&](const std::string& name, const std::string& bytes) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the cache opens the folder.
    std::ofstream(dir + "/" + name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  };
  auto spv = [](const char* fixture) {
    std::ifstream in(std::string(BRV_REPLAY_FIXTURES) + "/" + fixture + ".spv", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The fragment shader's uniform block is bank 3 and its texture the
  // handle at word 8 of the texture bank.
  write("results.tsv", "key\tstage\tresources\n" + vs_key + "\tvertex\t\n" + fs_key +
                           "\tfragment\tcb3=s0b0 tex[c-1:8]=s0b1\n");
  write(vs_key + ".spv", spv("draw.vert"));
  write(fs_key + ".spv", spv("tex.frag"));
  zolt::nvn::shader_cache::ShaderCacheSettings settings;
  settings.order_path.clear();
  settings.preload_threads = 0;
  settings.rescan_ms = 0;
  settings.pack = settings.archive = false;
  zolt::nvn::shader_cache::ShaderCache cache(settings);
  ASSERT_TRUE(cache.open(dir));
  const ShaderInfo* vertex = cache.find(vs_code.data(), vs_control.data());
  const ShaderInfo* fragment = cache.find(fs_code.data(), fs_control.data());
  ASSERT_NE(vertex, nullptr);
  ASSERT_NE(fragment, nullptr);

  // White shapes, tinted yellow by the uniform and multiplied by a magenta
  // texture: red wherever both reach the draw.
  quad_vertices(0, kTopLeft, kWhite);
  quad_vertices(4, kTopRight, kWhite);
  quad_vertices(8, kBottomLeft, kWhite);
  const uint64_t idx16 = put<uint16_t>(4096, {4, 5, 6, 4, 6, 7});
  // The bottom left again as a plain triangle list from vertex 12, for the
  // indirect draw.
  quad_vertices(12, kBottomLeft, kWhite);  // 12..15: the corners c0 to c3
  uint8_t* v = pool->bytes();
  // The order of the copies matters: c3 has to leave slot 15 before c0 is written there. Slots 12
  // to 17 end up as c0 c1 c2 c0 c2 c3, two triangles.
  std::memcpy(v + 17 * kStride, v + 15 * kStride, kStride);  // then c0 c2 c3 from 15
  std::memcpy(v + 15 * kStride, v + 12 * kStride, kStride);
  std::memcpy(v + 16 * kStride, v + 14 * kStride, kStride);
  const uint64_t args = put<uint32_t>(4352, {6, 1, 12, 0});
  // Yellow 1, 1, 0 times magenta 1, 0, 1 is 1, 0, 0: without the uniform the shape would be
  // magenta and without the texture yellow.
  const uint64_t tint = put<float>(4608, {1.0f, 1.0f, 0.0f, 1.0f});
  zolt::nvn::gpu::TextureBuilderInfo info = textest::info2d(4, 4);
  for (int i = 0; i < 4; ++i) info.swizzle[i] = 2 + i;  // red, green, blue, alpha
  Texture* magenta = keep(textest::make_texture(info, pool->bytes() + 16384));
  // Every byte of its storage, whatever texel the tiling puts there.
  for (uint64_t i = 0; i < magenta->storage_size / 4; ++i)
    std::memcpy(pool->bytes() + 16384 + 4 * i, Rgba{255, 0, 255, 255}.data(), 4);
  // The texture was made before these bytes were written by the CPU, so it has to be told to load
  // them again.
  texture::mark_texture_cpu_dirty(magenta);
  auto textures = Ref<zolt::nvn::gpu::TexturePool>::adopt(new zolt::nvn::gpu::TexturePool);
  textures->count = 2;
  textures->entries.resize(2);
  file_texture(*textures, 1, Ref<Texture>::share(magenta));
  const uint64_t drawn = gpu::counters()->draws.load();
  frame({0, 0, 0, 0}, [&] {
    program(vertex, true);
    rc.guest.stage_shaders[1] = fragment;
    rc.guest.texture_pool = textures;
    rc.guest.texture_handles[1][0] = 1;
    rc.guest.uniform_buffers[1][0] = {tint, 16};
    replay::do_draw_arrays(kQuads, 0, 4, 0, 1);                  // top left, as two triangles
    replay::do_draw_elements(kTriangles, 1, 6, 1, 0, 0, idx16);  // top right
    replay::P_DrawIndirect d;                                     // bottom left
    d.mode = kTriangles;
    d.argument_address = args;
    replay::do_draw_indirect(d);
  });
  EXPECT_EQ(gpu::counters()->draws.load() - drawn, 3u);
  Picture want;
  for (Rect r : {kTopLeft, kTopRight, kBottomLeft}) want.paint(r, kRed);
  expect_picture(want);
}

// Each case takes away or spoils one thing a draw needs and expects one more skip, no draw command
// and, where a note is given, that note. The case with a key prefix relies on the fixture's
// fragment key starting with ab12; #90 is a draw number that a single draw does not reach.
TEST_F(ReplayDraws, SkippedDrawsRecordNothingAndAreCounted) {
  replay::RenderContext& rc = replay::render_context();
  quad_vertices(0, kTopLeft, kRed);
  const std::string list = ::testing::TempDir() + "/skip_fs_list";
  struct Case {
    const char* name;
    const char* skip_tokens;  // null: no list
    std::function<void()> state;
    uint32_t mode;
    const char* note;  // the unsupported note, or null
  } cases[] = {
      {"no vertex shader", nullptr, [] { replay::render_context().guest.stage_shaders[0] = nullptr; }, kQuads, nullptr},
      {"rendering disabled", nullptr, [] { replay::render_context().guest.render_enable = false; }, kQuads, nullptr},
      {"fragment key prefix", "zz #90 ab12", [] {}, kQuads, nullptr},
      {"patches without an evaluation shader", nullptr, [] {}, kPatches,
       "tessellation draw: patches without a tessellation evaluation shader"},
      {"an evaluation shader without patches", nullptr, [&] { rc.guest.stage_shaders[4] = &vs; }, kQuads,
       "tessellation draw: tessellation program drawn without patches"},
      {"no usable target", nullptr, [] { replay::render_context().guest.color_count = 0; }, kQuads, nullptr},
      {"a set that cannot be built", nullptr,
       [&] {
         rc.guest.stage_shaders[1] = &fs_ubo;
         // A null set stands for an allocation that failed; the draw has to be given up, not
         // recorded with an empty set.
         replay::detail::set_allocator([](VkDescriptorSetLayout, unsigned) { return VkDescriptorSet{}; });
       },
       kQuads, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_replay();
    // Drops the skip list of an earlier case, which would skip the draws of the later ones for the
    // wrong reason.
    zolt::config_clear();
    if (c.skip_tokens) {
      std::ofstream(list) << c.skip_tokens << "\n";
      zolt::config_set("nvn", "skip_fs_file", list.c_str());
    }
    CmdShim shim(true);
    const uint64_t before = skipped();
    frame({0, 0, 0, 0}, [&] {
      program(&vs, true);
      // Comes after program(), which sets the vertex and fragment shaders itself and would undo
      // the change.
      c.state();
      replay::do_draw_arrays(c.mode, 0, 4, 0, 1);
      // program() touches neither of these two, so a case that changed them would spoil the next
      // one.
      rc.guest.render_enable = true;
      rc.guest.stage_shaders[4] = nullptr;
    });
    EXPECT_EQ(skipped(), before + 1);
    EXPECT_EQ(shim.count("DrawIndexed") + shim.count("Draw"), 0u);
    if (c.note) {
      EXPECT_EQ(replay::detail::unsupported_count(c.note), 1u);
    }
  }
}

// A draw after one that changed nothing records the draw alone; what
// changes without a dirty group (rendering disabled, the pipeline unbound by
// other work, another primitive mode) is still seen by the next draw.
TEST_F(ReplayDraws, ADrawAfterAnUnchangedOneSeesWhatChangedWithoutADirtyGroup) {
  replay::RenderContext& rc = replay::render_context();
  // The top left quadrant as a triangle list, then as a strip.
  const uint32_t list[6] = {0, 1, 2, 0, 2, 3}, strip[4] = {1, 2, 0, 3};
  quad_vertices(100, kTopLeft, kRed);
  for (int i = 0; i < 6; ++i) std::memcpy(pool->bytes() + i * kStride, pool->bytes() + (100 + list[i]) * kStride, kStride);
  // Strip order 1, 2, 0, 3 gives the triangles 1, 2, 0 and 2, 3, 0: the same two as the list, with
  // the same winding.
  for (int i = 0; i < 4; ++i)
    std::memcpy(pool->bytes() + (6 + i) * kStride, pool->bytes() + (100 + strip[i]) * kStride, kStride);
  constexpr uint32_t kStrip = 5;
  struct Case {
    const char* name;
    std::function<void()> between;
    uint32_t second_mode, second_first;
    size_t draws, pipeline_binds;
  } cases[] = {
      {"nothing", [] {}, kTriangles, 0, 2, 1},
      {"rendering disabled", [&] { rc.guest.render_enable = false; }, kTriangles, 0, 1, 1},
      {"the pipeline unbound by other work", [&] { rc.replay.bound_pipeline = VK_NULL_HANDLE; }, kTriangles, 0, 2, 2},
      {"another primitive mode", [] {}, kStrip, 6, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmdShim shim(true);
    frame({0, 0, 0, 0}, [&] {
      program(&vs, true);
      replay::do_draw_arrays(kTriangles, 0, 6, 0, 1);
      // Changes state without marking a dirty group, so the next draw has to find the difference
      // for itself.
      c.between();
      replay::do_draw_arrays(c.second_mode, c.second_first, c.second_mode == kStrip ? 4 : 6, 0, 1);
      rc.guest.render_enable = true;
    });
    EXPECT_EQ(shim.count("Draw"), c.draws);
    EXPECT_EQ(shim.count("BindPipeline"), c.pipeline_binds);
    // None of the changes ends the pass, and both modes paint the same quadrant, so one picture
    // fits all cases.
    EXPECT_EQ(shim.count("BeginRendering"), 1u) << shim.names();
    Picture want;
    want.paint(kTopLeft, kRed);
    expect_picture(want);
  }
}

// Without temporal upscaling a draw that changes nothing still takes the
// answers of the one before it, from a process's first draws on.
TEST_F(ReplayDraws, AnUnchangedDrawIsRepeatedWithoutTemporalUpscaling) {
  replay::RenderContext& rc = replay::render_context();
  replay::detail::set_temporal_for_test(false, [](uint32_t*, size_t, uint32_t, uint32_t, uint64_t) { return false; });
  rc.replay.upscale_hooks.audit.read = false;
  rc.replay.upscale_hooks.audit.on = false;
  quad_vertices(0, kTopLeft, kRed);
  CmdShim shim(true);
  frame({0, 0, 0, 0}, [&] {
    program(&vs, true);
    replay::do_draw_arrays(kQuads, 0, 4, 0, 1);
    replay::do_draw_arrays(kQuads, 0, 4, 0, 1);
    // Whether the short path was taken has to be asked here, as the draw count and the picture are
    // the same either way.
    EXPECT_TRUE(rc.replay.repeat.checked) << "the second draw went the whole way";
  });
  replay::detail::set_temporal_for_test(false, nullptr);
  EXPECT_EQ(shim.count("DrawIndexed"), 2u);
  Picture want;
  want.paint(kTopLeft, kRed);
  expect_picture(want);
}

TEST_F(ReplayDraws, ADrawNumberRangeSkipsThoseDrawsOfEverySubmission) {
  quad_vertices(0, kTopLeft, kRed);
  const std::string list = ::testing::TempDir() + "/skip_fs_range";
  // Draws are numbered from 1 within a submission: #5-7 and #9 leave out the loop's i = 4, 5, 6
  // and 8.
  std::ofstream(list) << "#5-7 #9\n";
  zolt::config_set("nvn", "skip_fs_file", list.c_str());
  for (int submission = 0; submission < 2; ++submission) {
    CmdShim shim(true);
    frame({0, 0, 0, 0}, [&] {
      program(&vs, true);
      // The loop counter goes in as base instance, which marks each draw so that the recorded ones
      // can be told apart.
      for (int i = 0; i < 10; ++i) replay::do_draw_arrays(kQuads, 0, 4, static_cast<uint32_t>(i), 1);
    });
    std::vector<double> drawn;
    for (const Call& c : shim.of("DrawIndexed")) drawn.push_back(c.args[4]);
    EXPECT_EQ(drawn, (std::vector<double>{0, 1, 2, 3, 7, 9})) << "base instances of the draws recorded";
  }
}

TEST_F(ReplayDraws, PatchesWithoutAControlShaderAtLevelOneDrawTheUntessellatedShape) {
  replay::RenderContext& rc = replay::render_context();
  // Two triangles of one quad, each a patch of three vertices.
  quad_vertices(100, kTopRight, kGreen);
  const uint32_t order[6] = {0, 1, 2, 0, 2, 3};
  // The draw takes no indices, so the quad is written out as 6 vertices, which make two patches of
  // 3.
  for (int i = 0; i < 6; ++i)
    std::memcpy(pool->bytes() + i * kStride, pool->bytes() + (100 + order[i]) * kStride, kStride);
  CmdShim shim(true);
  frame({0, 0, 0, 0}, [&] {
    program(&vs, true);
    rc.guest.stage_shaders[4] = &tes;
    rc.guest.patch_size = 3;
    replay::do_draw_arrays(kPatches, 0, 6, 0, 1);
    if (dev().tessellation_shader) {
      // With no control shader bound the replay makes one; its key is built from the vertex key,
      // the evaluation key and the patch size.
      ASSERT_NE(rc.replay.generated_tcs, nullptr);
      EXPECT_EQ(rc.replay.generated_tcs->key, "tcs-pass-00000000000000d1-00000000000000d4-3");
    }
    rc.guest.stage_shaders[4] = nullptr;
  });
  if (!dev().tessellation_shader) {
    // A device without tessellation shaders draws no patch, and says so.
    EXPECT_EQ(shim.count("Draw"), 0u);
    EXPECT_EQ(replay::detail::unsupported_count("tessellation draw (the device has no tessellation shaders)"), 1u);
    expect_picture(Picture{});
    return;
  }
  const auto pushes = shim.of("PushConstants");
  ASSERT_EQ(pushes.size(), 1u);
  // Four outer and two inner levels of 1.0 take 24 bytes and the zeros 8, which gives the 32 bytes
  // pushed. At level 1 a triangle stays one triangle, so the quad looks as if drawn plainly.
  EXPECT_EQ(pushes[0].args, (std::vector<double>{0, 32, 1, 1, 1, 1, 1, 1, 0, 0})) << "outer, inner, eight zero bytes";
  ASSERT_EQ(shim.count("Draw"), 1u);
  Picture want;
  want.paint(kTopRight, kGreen);
  expect_picture(want);
}

// A line is drawn as wide as the guest set it where the device has wide
// lines, and one pixel wide where it has none (the drivers over Metal).
TEST_F(ReplayDraws, ALineIsAsWideAsSetWhereTheDeviceHasWideLinesElseOnePixel) {
  replay::RenderContext& rc = replay::render_context();
  constexpr uint32_t kLines = 1;
  const float y = -1.0f + 2.0f * 16.5f / kSize;  // the middle of row 16
  // Both ends lie outside the view, so the shape of the line's ends does not show.
  vertex(0, -1.5f, y, kWhite);
  vertex(1, 1.5f, y, kWhite);
  frame({0, 0, 0, 0}, [&] {
    program(&vs, true);
    rc.guest.line_width = 3.0f;
    replay::do_draw_arrays(kLines, 0, 2, 0, 1);
    // program() does not set the width, so it is put back to 1 after the draw.
    rc.guest.line_width = 1.0f;
  });
  const std::vector<Rgba> px = pixels();
  for (int x = 8; x < kSize - 8; x += 8) {
    std::vector<int> rows;
    for (int r = 0; r < kSize; ++r)
      if (px[static_cast<size_t>(r * kSize + x)] == kWhite) rows.push_back(r);
    const std::vector<int> want = dev().wide_lines ? std::vector<int>{15, 16, 17} : std::vector<int>{16};
    EXPECT_EQ(rows, want) << "column " << x;
  }
}

// A triangle fan paints its shape where the device draws fans; where it
// has none (MoltenVK's portability subset) nothing is drawn, and it says so.
TEST_F(ReplayDraws, ATriangleFanIsDrawnOrRefusedByNameWhereTheDeviceHasNone) {
  constexpr uint32_t kTriangleFan = 6;
  // Corners in outline order work as a fan too: its triangles are 0, 1, 2 and 0, 2, 3.
  quad_vertices(0, kBottomLeft, kBlue);
  CmdShim shim(true);
  const uint64_t before = skipped();
  frame({0, 0, 0, 0}, [&] {
    program(&vs, true);
    replay::do_draw_arrays(kTriangleFan, 0, 4, 0, 1);
  });
  Picture want;
  if (dev().triangle_fans) {
    want.paint(kBottomLeft, kBlue);
    EXPECT_EQ(shim.count("Draw"), 1u);
  } else {
    EXPECT_EQ(shim.count("Draw"), 0u);
    EXPECT_EQ(skipped(), before + 1);
    EXPECT_EQ(replay::detail::unsupported_count("triangle fan draw (the device has no triangle fans)"), 1u);
  }
  expect_picture(want);
}

zolt::nvn::shader_cache::ShaderIo input(uint32_t location, uint8_t scalar) {
  zolt::nvn::shader_cache::ShaderIo io;
  io.location = location;
  io.scalar = scalar;
  io.components = 4;
  return io;
}

// The vertex input a key gets from the bound attributes and the vertex
// shader's inputs; the shader has no code, so no draw is recorded.
TEST_F(ReplayDraws, TheKeysVertexInputFollowsTheShadersInputs) {
  replay::RenderContext& rc = replay::render_context();
  using zolt::nvn::shader_cache::kScalarFloat;
  using zolt::nvn::shader_cache::kScalarSigned;
  constexpr uint32_t kRGBA32F = 46, kRGBA8UI = 39;
  // The attributes in want are in key order, each as location, binding, offset and format. The
  // value in spare is the dummy's binding plus one: in the first case stream 0 is used, the dummy
  // takes binding 1 and spare is 2, so that 0 can mean there is none.
  struct Case {
    const char* name;
    std::vector<zolt::nvn::shader_cache::ShaderIo> inputs;
    std::vector<replay::VertexAttrib> attribs;
    bool xfb;
    std::vector<pipeline::KeyAttr> want;
    uint8_t spare;
    const char* note;  // an unsupported note expected once
  } cases[] = {
      {"a missing integer input reads the dummy binding",
       {input(0, kScalarFloat), input(3, kScalarSigned)},
       {{kRG32F, 8, 0}},
       false,
       {{0, 0, 8, VK_FORMAT_R32G32_SFLOAT}, {3, 1, 16, VK_FORMAT_R32G32B32A32_SINT}},
       2,
       nullptr},
      {"an integer format feeding a float input stays integer", {input(0, kScalarFloat)}, {{kRGBA8UI, 0, 0}}, false,
       {{0, 0, 0, VK_FORMAT_R8G8B8A8_UINT}}, 0, nullptr},
      {"and is read scaled under transform feedback", {input(0, kScalarFloat)}, {{kRGBA8UI, 0, 0}}, true,
       {{0, 0, 0, VK_FORMAT_R8G8B8A8_USCALED}}, 0, nullptr},
      {"an offset of 70,000 is noted", {input(0, kScalarFloat)}, {{kRGBA32F, 70000, 2}}, false,
       {{0, 2, 70000 & 0xffff, VK_FORMAT_R32G32B32A32_SFLOAT}}, 0,
       "vertex attribute offset of 64 KiB or more (the pipeline key keeps 16 bits)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_replay();
    ShaderInfo bare;
    bare.key = "00000000000000be";
    bare.stage = bare.reflection.stage = shader_cache::ShaderStage::vertex;
    bare.reflection.inputs = c.inputs;
    frame({0, 0, 0, 0}, [&] {
      program(&bare, false);
      // These replace the attribute program() set, so they have to come after it.
      rc.guest.vertex_attrib_count = static_cast<uint32_t>(c.attribs.size());
      for (size_t i = 0; i < c.attribs.size(); ++i) rc.guest.vertex_attribs[i] = c.attribs[i];
      rc.replay.xfb_enabled = c.xfb;
      replay::do_draw_arrays(kTriangles, 0, 3, 0, 1);
      rc.replay.xfb_enabled = false;
    });
    // Holds the key worked out for the draw even though no pipeline came of it.
    const pipeline::GraphicsKey& key = replay::detail::last_graphics_key();
    ASSERT_EQ(key.attr_count, c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(key.attrs[i].location, c.want[i].location) << i;
      EXPECT_EQ(key.attrs[i].binding, c.want[i].binding) << i;
      EXPECT_EQ(key.attrs[i].offset, c.want[i].offset) << i;
      EXPECT_EQ(key.attrs[i].format, c.want[i].format) << i;
    }
    EXPECT_EQ(key.spare_binding, c.spare);
    // An offset of 70,000 does not fit in 16 bits: the key keeps 70,000 - 65,536 = 4,464, and the
    // note is what tells that it was cut.
    if (c.note) {
      EXPECT_EQ(replay::detail::unsupported_count(c.note), 1u);
    }
  }
}

TEST_F(ReplayDraws, SixteenAttributesFillTheKeyAndMissingLocationsAddNothing) {
  replay::RenderContext& rc = replay::render_context();
  ShaderInfo bare;
  bare.key = "00000000000000bf";
  bare.stage = bare.reflection.stage = shader_cache::ShaderStage::vertex;
  // There are 18 inputs against 16 attributes: locations 16 and 17 have nothing bound, and the key
  // has no room left for a dummy attribute.
  for (uint32_t l = 0; l < 18; ++l) bare.reflection.inputs.push_back(input(l, zolt::nvn::shader_cache::kScalarFloat));
  frame({0, 0, 0, 0}, [&] {
    program(&bare, false);
    rc.guest.vertex_attrib_count = 16;
    // Each attribute reads a stream of its own, so streams 0 to 15 are taken and none is left for
    // the dummy.
    for (int32_t i = 0; i < 16; ++i) rc.guest.vertex_attribs[i] = {46, 0, i};
    replay::do_draw_arrays(kTriangles, 0, 3, 0, 1);
  });
  const pipeline::GraphicsKey& key = replay::detail::last_graphics_key();
  EXPECT_EQ(key.attr_count, 16u);
  EXPECT_EQ(key.spare_binding, 0) << "every stream is in use";
}

TEST_F(ReplayDraws, ADrawWithNoPipelineForItsKeyIsSkipped) {
  ShaderInfo broken;
  broken.key = "00000000000000bb";
  broken.stage = shader_cache::ShaderStage::vertex;
  broken.reflection.stage = shader_cache::ShaderStage::vertex;
  const uint64_t before = skipped();
  CmdShim shim(true);
  frame({0, 0, 0, 0}, [&] {
    program(&broken, false);
    replay::do_draw_arrays(kTriangles, 0, 3, 0, 1);
  });
  EXPECT_EQ(skipped(), before + 1);
  EXPECT_EQ(shim.count("Draw"), 0u);
}

TEST_F(ReplayDraws, IndexReadsStopAtThePoolsEndAndBehindAGpuWrite) {
  quad_vertices(0, kTopLeft, kRed);
  const char* note = "indexed draw conversion: the indices are not readable by the CPU";
  struct Case {
    const char* name;
    uint64_t offset;
    bool gpu_written;
  } cases[] = {
      {"a range past the pool's end", (1 << 16) - 2, false},
      {"indices a copy of this submission writes", 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects the same note exactly once, so the count has to start again from 0.
    reset_replay();
    const uint64_t before = skipped();
    CmdShim shim(true);
    frame({0, 0, 0, 0}, [&] {
      program(&vs, true);
      // Marks 4 bytes, two of the four 16-bit indices: a write to part of the range is enough to
      // rule out reading it on the CPU.
      if (c.gpu_written) replay::gpu_wrote(pool->address(c.offset), 4, replay::kWhyBufferWrite);
      // Quads have to be rewritten as triangles, which needs the indices on the CPU. At 65,534
      // just one of the four 16-bit indices lies in the pool.
      replay::do_draw_elements(kQuads, 0, 4, 1, 0, 0, pool->address(c.offset));
    });
    EXPECT_EQ(skipped(), before + 1);
    EXPECT_EQ(shim.count("DrawIndexed"), 0u);
    EXPECT_EQ(replay::detail::unsupported_count(note), 1u);
  }
}

TEST_F(ReplayDraws, IndirectMultiDrawsTakeTheCountBufferOrCountTheirArgumentsOnTheCpu) {
  quad_vertices(0, kTopLeft, kRed);
  const uint64_t args = put<uint32_t>(4224, {4, 1, 0, 0, 4, 1, 0, 0});
  const uint64_t zero = put<uint32_t>(4352, {0});
  // One frame of a multi-draw of the two commands at `args` per mode,
  // their count read at `count`.
  const auto multi_draws = [&](uint64_t count, std::initializer_list<uint32_t> modes) {
    frame({0, 0, 0, 0}, [&] {
      program(&vs, true);
      replay::P_DrawIndirect d;
      d.multi = 1;
      d.max_draws = 2;
      d.stride = 16;
      d.argument_address = args;
      d.count_address = count;
      for (const uint32_t mode : modes) {
        d.mode = mode;
        replay::do_draw_indirect(d);
      }
    });
  };
  CmdShim shim(true);
  const uint64_t before = skipped();
  // The count is 0 in memory. Triangles can leave the reading of it to the GPU, while quads must
  // be turned into index lists on the CPU, which reads it and finds nothing to draw.
  multi_draws(zero, {kTriangles, kQuads});
  if (!dev().draw_indirect_count) {
    // Without a GPU draw count both read theirs on the CPU, a count of 0,
    // and a count of 2 draws the two commands through index lists.
    EXPECT_EQ(shim.count("DrawIndirectCount"), 0u);
    EXPECT_EQ(shim.count("DrawIndexed"), 0u);
    EXPECT_EQ(skipped(), before + 2);
    multi_draws(put<uint32_t>(4360, {2}), {kTriangles});
    EXPECT_EQ(shim.count("DrawIndirectCount"), 0u);
    EXPECT_EQ(shim.count("DrawIndexed"), 2u);
    return;
  }
  const auto counted = shim.of("DrawIndirectCount");
  ASSERT_EQ(counted.size(), 1u);
  // These are the argument offset in the pool, the limit of 2 draws and the stride. The count is
  // left to the GPU, so this draw is recorded and not skipped even though the count is 0.
  EXPECT_EQ(counted[0].args, (std::vector<double>{4224, 2, 16}));
  EXPECT_EQ(shim.count("DrawIndexed"), 0u) << "the CPU path read a count of 0";
  EXPECT_EQ(skipped(), before + 1);
}

// The vertex indices one indexed indirect draw {3, 1, first, 0, 0} runs,
// with its 16-bit indices bound at `offset` of a buffer holding {1, 2, 3}
// at its start and {4, 5, 6} 256 bytes in: Vulkan alone, no replay.
std::vector<uint32_t> indices_run(zolt::gfx::Device& d, uint64_t offset, uint32_t first) {
  // The result is read from a storage buffer bound to the vertex shader: a word that is no longer
  // 0 means that the index of that number was run.
  const ShaderInfo vert = shader("seen.vert", "00000000000000d6");
  VkDevice dv = d.device;
  zolt::gfx::Buffer seen, words;
  EXPECT_EQ(d.create_buffer(64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, zolt::gfx::MemoryUse::Readback, &seen, "seen"),
            VK_SUCCESS);
  EXPECT_EQ(d.create_buffer(1024, VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT,
                            zolt::gfx::MemoryUse::Upload, &words, "words"),
            VK_SUCCESS);
  auto* w = static_cast<uint8_t*>(words.mapped);
  const uint16_t low[3] = {1, 2, 3}, high[3] = {4, 5, 6};
  const uint32_t args[5] = {3, 1, first, 0, 0};
  std::memcpy(w, low, sizeof low);
  std::memcpy(w + 256, high, sizeof high);
  std::memcpy(w + 512, args, sizeof args);
  // Cleared so that a word left at 0 means its index was not run; the flushes below make both
  // buffers' contents visible to a device whose memory is not coherent.
  std::memset(seen.mapped, 0, 64);
  d.flush_buffer(words);
  d.flush_buffer(seen);

  VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  mi.codeSize = vert.spirv.size() * 4;
  mi.pCode = vert.spirv.data();
  VkShaderModule module = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateShaderModule(dv, &mi, nullptr, &module), VK_SUCCESS);
  const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT,
                                             nullptr};
  VkDescriptorSetLayoutCreateInfo si{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  si.bindingCount = 1;
  si.pBindings = &binding;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateDescriptorSetLayout(dv, &si, nullptr, &set_layout), VK_SUCCESS);
  VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  li.setLayoutCount = 1;
  li.pSetLayouts = &set_layout;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreatePipelineLayout(dv, &li, nullptr, &layout), VK_SUCCESS);
  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
  VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pi.maxSets = 1;
  pi.poolSizeCount = 1;
  pi.pPoolSizes = &size;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateDescriptorPool(dv, &pi, nullptr, &pool), VK_SUCCESS);
  VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  ai.descriptorPool = pool;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &set_layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  EXPECT_EQ(vkAllocateDescriptorSets(dv, &ai, &set), VK_SUCCESS);
  const VkDescriptorBufferInfo info{seen.buffer, 0, 64};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  write.pBufferInfo = &info;
  vkUpdateDescriptorSets(dv, 1, &write, 0, nullptr);

  VkPipelineShaderStageCreateInfo stage{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  stage.stage = VK_SHADER_STAGE_VERTEX_BIT;
  stage.module = module;
  stage.pName = "main";
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  // Vertex shading still runs with rasterization off, and the pipeline then needs no fragment
  // shader, viewport or colour state.
  rs.rasterizerDiscardEnable = VK_TRUE;
  rs.lineWidth = 1.0f;
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  gi.pNext = &rendering;
  gi.stageCount = 1;
  gi.pStages = &stage;
  gi.pVertexInputState = &vi;
  gi.pInputAssemblyState = &ia;
  gi.pRasterizationState = &rs;
  gi.layout = layout;
  VkPipeline pipe = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateGraphicsPipelines(dv, VK_NULL_HANDLE, 1, &gi, nullptr, &pipe), VK_SUCCESS);

  EXPECT_TRUE(d.submit_once([&](VkCommandBuffer cmd) {
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {1, 1}};
    ri.layerCount = 1;
    vkCmdBeginRendering(cmd, &ri);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
    // The bound offset is what is under test: the second index list can be reached through it or
    // through first in the arguments.
    vkCmdBindIndexBuffer(cmd, words.buffer, offset, VK_INDEX_TYPE_UINT16);
    vkCmdDrawIndexedIndirect(cmd, words.buffer, 512, 1, 20);
    vkCmdEndRendering(cmd);
    // The shader's writes have to be made visible to the host before the mapped memory is read; a
    // wait for the queue alone does not do that.
    VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT;
    b.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    b.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
  }));
  d.invalidate_buffer(seen);
  // Holds each index once and in rising order, whatever order the GPU ran them in and however
  // often.
  std::vector<uint32_t> run;
  const auto* marks = static_cast<const uint32_t*>(seen.mapped);
  for (uint32_t i = 0; i < 16; ++i)
    if (marks[i]) run.push_back(i);
  vkDestroyPipeline(dv, pipe, nullptr);
  vkDestroyDescriptorPool(dv, pool, nullptr);
  vkDestroyPipelineLayout(dv, layout, nullptr);
  vkDestroyDescriptorSetLayout(dv, set_layout, nullptr);
  vkDestroyShaderModule(dv, module, nullptr);
  d.destroy_buffer(words);
  d.destroy_buffer(seen);
  return run;
}

// Whether the driver drops the index buffer's offset in indexed indirect
// draws is what the replay believes of it: the draws above go through the
// CPU on lavapipe because of this.
TEST_F(ReplayDraws, TheDriverKeepsTheIndexOffsetOfIndirectDrawsUnlessTheReplayKnowsItDoesNot) {
  VkPhysicalDeviceFeatures features{};
  vkGetPhysicalDeviceFeatures(dev().physical, &features);
  // A vertex shader may write to storage buffers just where the device has this feature.
  if (!features.vertexPipelineStoresAndAtomics) GTEST_SKIP() << "no stores from vertex shaders";
  EXPECT_EQ(indices_run(dev(), 0, 0), (std::vector<uint32_t>{1, 2, 3}));
  // 128 indices of 2 bytes are 256 bytes, so this reaches the second list through the arguments
  // with the buffer bound at 0. It shows that the list itself can be read before the bound offset
  // is judged.
  EXPECT_EQ(indices_run(dev(), 0, 128), (std::vector<uint32_t>{4, 5, 6})) << "128 indices in";
  const std::vector<uint32_t> at_offset = indices_run(dev(), 256, 0);
  bool drops = false;
  // The check goes both ways: a driver that drops the offset has to be known to the replay, and
  // one that keeps it must not be taken for one that drops it.
  frame({0, 0, 0, 0}, [&] { drops = replay::render_context().replay.facts.indirect_ignores_index_offset; });
  if (drops)
    EXPECT_EQ(at_offset, (std::vector<uint32_t>{1, 2, 3})) << "lavapipe read from the buffer's start";
  else
    EXPECT_EQ(at_offset, (std::vector<uint32_t>{4, 5, 6}));
}

// Indexed indirect draws take their indices from the bound index buffer and
// their five words (count, instances, first index, vertex offset, first
// instance) from the pool; with a count buffer, each draw its own record.
TEST_F(ReplayDraws, IndexedIndirectDrawsPaintTheirQuadrants) {
  constexpr uint32_t kU16 = 1;
  quad_vertices(0, kTopLeft, kRed);
  quad_vertices(4, kTopRight, kGreen);
  quad_vertices(8, kBottomLeft, kBlue);
  quad_vertices(12, kBottomRight, kWhite);
  // Six indices per quad for quads 0 and 1; quads 2 and 3 reuse the first
  // six through their vertex offsets.
  const uint64_t idx = put<uint16_t>(4416, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7});
  struct Case {
    const char* name;
    std::vector<uint32_t> records;  // 5 words each, stride 20
    bool multi;
    std::vector<std::pair<Rect, Rgba>> painted;
  };
  // First index 6 starts in the second half of the list, which names vertices 4 to 7, while vertex
  // offset 12 turns 0 to 3 into 12 to 15, the white quad.
  const Case cases[] = {
      {"single, first index 0", {6, 1, 0, 0, 0}, false, {{kTopLeft, kRed}}},
      {"single, first index 6", {6, 1, 6, 0, 0}, false, {{kTopRight, kGreen}}},
      {"single, vertex offset 8", {6, 1, 0, 8, 0}, false, {{kBottomLeft, kBlue}}},
      {"count buffer, three draws",
       {6, 1, 0, 0, 0, 6, 1, 6, 0, 0, 6, 1, 0, 12, 0},
       true,
       {{kTopLeft, kRed}, {kTopRight, kGreen}, {kBottomRight, kWhite}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The records start at byte 4096 and take 60 bytes at most, between the count at 4032 and the
    // indices at 4416, so the three do not touch.
    std::memcpy(pool->bytes() + 4352 - 256, c.records.data(), c.records.size() * 4);
    const uint32_t n = static_cast<uint32_t>(c.records.size() / 5);
    const uint64_t count = put<uint32_t>(4096 - 64, {n});
    frame({0, 0, 0, 0}, [&] {
      program(&vs, true);
      replay::P_DrawIndirect d;
      d.mode = kTriangles;
      d.index_type = kU16;
      d.index_address = idx;
      d.argument_address = pool->address(4352 - 256);
      if (c.multi) {
        d.multi = 1;
        // The limit is one above the count of 3, so the count buffer has to be what stops the
        // draws.
        d.max_draws = 4;
        d.stride = 20;
        d.count_address = count;
      }
      replay::do_draw_indirect(d);
    });
    Picture want;
    for (const auto& [r, colour] : c.painted) want.paint(r, colour);
    expect_picture(want);
  }
}

}  // namespace
}  // namespace replaytest
