// What the op tests share: the back end on lavapipe (validation on), a
// host-visible pool the GPU reaches, the plain draw program and a
// texture-sampling one, a 64x64 target, and its pixels read back.
#pragma once

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "guest/cmd_list_builder.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/replay/replay.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/replay/pool_fixture.h"
#include "nvn/replay/replay_kit.h"
#include "tex_fixture.h"

namespace opstest {

namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;
namespace texture = zolt::nvn::texture;
using replaytest::BufferPool;
using replaytest::CmdShim;
using replaytest::make_list;
using zolt::nvn::gpu::CmdList;
using zolt::nvn::gpu::Ref;
using zolt::nvn::shader_cache::ShaderInfo;
using zolt::nvn::gpu::Texture;
using zolt::test::CmdListBuilder;
using zolt::test::Payload;
using zolt::test::TargetBytes;
using zolt::test::ViewBytes;

using Rgba = std::array<uint8_t, 4>;
// Gives op tests a device, a mapped buffer pool and a 64 by 64 colour target, and reads the
// results back. A test writes vertices with rect_vertices, sets the guest state with program,
// replays lists inside submission and then calls pixels, texels or read_u64. The guest state keeps
// raw addresses of the fixture's shaders and pool, so these have to outlive every replay. The free
// helpers write record payloads by byte offset.
constexpr int kSize = 64;
// The stride of 12 is two 4-byte floats for the position followed by four colour bytes.
constexpr uint32_t kRG32F = 22, kRGBA8 = 37, kTriangles = 4, kFill = 2, kStride = 12;

// Opcodes the builder has no helper for.
enum : uint16_t {
  kDrawArrays = 35, kDrawIndirect = 37, kClearTexture = 41, kClearBuffer = 42, kCopyBufferToBuffer = 43,
  kCopyTextureToTexture = 46, kDownsample = 47, kUpdateUniformBuffer = 48, kReportCounter = 51, kReportValue = 52,
  kResetCounter = 53, kBarrier = 54, kFenceSync = 55, kSignalEvent = 57, kBeginXfb = 63, kEndXfb = 64,
  kPushDebugGroup = 68, kPopDebugGroup = 69,
};

inline ShaderInfo load_shader(const std::string& name, const char* key) {
  return replaytest::fixture_shader(BRV_OPS_FIXTURES, name, key);
}

// Record helpers, laid out from the record format's offsets.
inline CmdListBuilder& report_counter(CmdListBuilder& b, uint32_t counter, uint64_t address) {
  // The counter takes bytes 0 to 3 and the 64-bit address starts at 8, keeping it aligned.
  return b.record(kReportCounter, Payload(16).u32(0, counter).u64(8, address));
}
inline CmdListBuilder& reset_counter(CmdListBuilder& b, uint32_t counter) {
  return b.record(kResetCounter, Payload(16).u32(0, counter));
}
inline CmdListBuilder& draw_arrays(CmdListBuilder& b, uint32_t mode, uint32_t first, uint32_t count) {
  return b.record(kDrawArrays, Payload(24).u32(0, mode).u32(4, first).u32(8, count).u32(12, 0).u32(16, 1));
}
inline CmdListBuilder& draw_indirect(CmdListBuilder& b, uint32_t mode, uint64_t args) {
  return b.record(kDrawIndirect, Payload(48).u32(0, mode).i32(4, -1).u32(12, 1).u64(32, args));
}
// A texture endpoint of a copy record at `at`: object, optional view and region.
struct Endpoint {
  Texture* texture = nullptr;
  bool has_region = false;
  std::array<int32_t, 6> region{};  // x, y, z, width, height, depth
  uint32_t flags = 0;
};
// An endpoint takes 104 bytes: the object at 0, flags at 64, the region at 68 and its presence
// word at 92. The view bytes in between are not written here.
inline void endpoint(Payload& p, size_t at, const Endpoint& e) {
  // The record holds a bare address and no reference, so the texture must stay alive until the
  // list has been replayed.
  p.u64(at, reinterpret_cast<uint64_t>(e.texture));
  p.u32(at + 64, e.flags);
  // Six values of 4 bytes fill 68 to 91, ending right where the presence word begins.
  for (int i = 0; i < 6; ++i) p.i32(at + 68 + 4 * i, e.region[static_cast<size_t>(i)]);
  p.u32(at + 92, e.has_region);
}
inline CmdListBuilder& copy_texture(CmdListBuilder& b, const Endpoint& src, const Endpoint& dst) {
  // Two endpoints of 104 bytes make 208, so the destination's region starts at 104 + 68 = 172.
  Payload p(208);
  endpoint(p, 0, src);
  endpoint(p, 104, dst);
  return b.record(kCopyTextureToTexture, p);
}
inline CmdListBuilder& clear_texture(CmdListBuilder& b, Texture* t, std::array<float, 4> value) {
  Payload p(120);
  p.u64(0, reinterpret_cast<uint64_t>(t));
  for (int i = 0; i < 4; ++i) p.f32(100 + 4 * i, value[static_cast<size_t>(i)]);
  return b.record(kClearTexture, p);
}

class OpsTest : public textest::TexTest {
 protected:
  void SetUp() override {
    // Whole pipelines at once: the replayed lists count as play.
    zolt::config_set("nvn", "async_whole", "false");
    zolt::config_set("nvn", "gpl", "0");
    TexTest::SetUp();
    replaytest::reset_replay();
    bring_up();
    vs = load_shader("draw.vert", "00000000000000e1");
    fs = load_shader("draw.frag", "00000000000000e2");
    target = keep(textest::make_texture(info(kSize, kSize), nullptr));
    // Holds 262144 bytes, of which program binds the first 65536 as vertices. Data placed beyond
    // that can't collide with them. The usage flags let one buffer serve as source, target and
    // argument store alike.
    pool = std::make_unique<BufferPool>(
        dev(), 1 << 18,
        VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT |
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT);
  }
  void TearDown() override {
    // Waits for the GPU first, since submitted work may still be using the pool and the target.
    gpu::finish();
    // The reset runs on the render thread, where the lists were replayed, and before the pool
    // goes, because the guest state still holds its address.
    gpu::run_on_render_thread([] { replaytest::reset_replay(); });
    // Freed before the base class tears down, as the buffer was made from its device.
    pool.reset();
    zolt::config_clear();
    TexTest::TearDown();
  }

  // A 2D texture description that samples as stored (identity swizzle).
  static zolt::nvn::gpu::TextureBuilderInfo info(int width, int height, int format = kRGBA8, int target_kind = 1) {
    zolt::nvn::gpu::TextureBuilderInfo i = textest::info2d(width, height, format, target_kind);
    for (int c = 0; c < 4; ++c) i.swizzle[c] = 2 + c;
    return i;
  }
  // A sampling fragment shader whose one texture reads NVN slot 0.
  ShaderInfo sampling_shader(const char* name, const char* key) {
    // Works on a copy and returns it. The caller has to keep that copy in a variable, since
    // program stores only its address.
    ShaderInfo s = load_shader(name, key);
    for (auto& b : s.reflection.bindings) {
      b.used = true;
      b.meaning = zolt::nvn::shader_cache::BindingMeaning::texture;
      b.meaning_index = 0;
    }
    return s;
  }
  // A texture pool whose entry 1 is `t` (with `view` when given).
  Ref<zolt::nvn::gpu::TexturePool> texture_pool(Texture* t, const zolt::nvn::gpu::TextureViewInfo* view = nullptr) {
    auto p = Ref<zolt::nvn::gpu::TexturePool>::adopt(new zolt::nvn::gpu::TexturePool);
    // Two entries, so that index 1 exists; entry 0 is left unfilled.
    p->count = 2;
    p->entries.resize(2);
    replaytest::file_texture(*p, 1, Ref<Texture>::share(t), view);
    return p;
  }

  // Pixel-aligned rectangle corners in quad order as two triangles from `first`.
  void rect_vertices(uint32_t first, int x0p, int y0p, int x1p, int y1p, Rgba c) {
    // Maps pixel edges to clip space: 0 gives -1, 16 gives -1 + 32 / 64 = -0.5 and 64 gives 1.
    // Multiplying by 2.0f first keeps the division in floating point.
    const float x0 = -1.0f + 2.0f * x0p / kSize, x1 = -1.0f + 2.0f * x1p / kSize;
    const float y0 = -1.0f + 2.0f * y0p / kSize, y1 = -1.0f + 2.0f * y1p / kSize;
    // The two triangles share the diagonal from (x0, y0) to (x1, y1), so together they cover the
    // rectangle without overlap.
    const float tri[6][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}};
    for (uint32_t i = 0; i < 6; ++i) {
      // Here first counts vertices, not bytes: a second rectangle starts at vertex 6, which is
      // byte 72.
      uint8_t* p = pool->bytes() + (first + i) * kStride;
      std::memcpy(p, &tri[i][0], 4);
      std::memcpy(p + 4, &tri[i][1], 4);
      std::memcpy(p + 8, c.data(), 4);
    }
  }
  // The plain program's state, drawing from the pool's start.
  void program(const ShaderInfo* fragment = nullptr) {
    replay::RenderContext& rc = replay::render_context();
    // The state is written directly instead of through records, and the shader slots take plain
    // pointers, so a fragment shader passed in must outlive the draws.
    rc.guest.stage_shaders[0] = &vs;
    rc.guest.stage_shaders[1] = fragment ? fragment : &fs;
    rc.guest.vertex_attrib_count = 2;
    rc.guest.vertex_attribs[0] = {kRG32F, 0, 0};
    // Format, offset and stream: the colour begins at byte 8, matching what rect_vertices writes.
    rc.guest.vertex_attribs[1] = {kRGBA8, 8, 0};
    rc.guest.vertex_streams[0] = {kStride, 0};
    rc.guest.vertex_buffers[0] = {pool->address(), 1 << 16};
    rc.guest.channel_masks.mask[0] = 0xf;
    rc.guest.polygon.polygon_mode = kFill;
    rc.guest.viewports[0][0] = rc.guest.viewports[0][1] = 0;
    rc.guest.viewports[0][2] = rc.guest.viewports[0][3] = kSize;
    rc.guest.viewport_count = 1;
    rc.guest.scissors[0][0] = rc.guest.scissors[0][1] = 0;
    rc.guest.scissors[0][2] = rc.guest.scissors[0][3] = kSize;
    rc.guest.scissor_count = 1;
    // No record was replayed for these writes, so every group is marked by hand; otherwise the
    // next draw could keep using older state.
    rc.replay.draw_dirty = replay::kDrawDirtyAll;
  }
  // Opens no submission of its own, so call it from the function handed to submission.
  void run(const CmdListBuilder& b) { replay::run_list(replay::render_context(), *make_list(b), 0); }
  // One submission on the render thread around `fn`, waited for.
  template <class F>
  void submission(F&& fn) {
    // Capturing by reference is fine because the call waits for the work to finish.
    on_render([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      fn();
      replay::replay_end_submit(f);
    });
  }
  std::vector<Rgba> pixels(Texture* t = nullptr) {
    if (!t) t = target;
    textest::Readback back(dev(), kSize * kSize * 4);
    on_render([&](gpu::Frame& f) {
      // The copy reads the image in the transfer-source layout, so the transition has to be
      // recorded before it.
      texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      back.record(f.cmd, texture::tex_image(t), VK_IMAGE_ASPECT_COLOR_BIT, 0, {kSize, kSize, 1}, 1);
    });
    std::vector<Rgba> out(kSize * kSize);
    // The bytes are read only after the render call has returned. The size assumes a 64 by 64
    // target with 4 bytes per texel, 16384 bytes in all.
    std::memcpy(out.data(), back.bytes(), out.size() * 4);
    return out;
  }
  // The level-0 texels of a 64x64 texture.
  std::vector<uint8_t> texels(Texture* tex, uint32_t bytes_per_texel) {
    // The caller's texel size must match the format: 8 bytes per texel makes 32768.
    textest::Readback back(dev(), kSize * kSize * bytes_per_texel);
    on_render([&](gpu::Frame& f) {
      texture::tex_transition(tex, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      back.record(f.cmd, texture::tex_image(tex), VK_IMAGE_ASPECT_COLOR_BIT, 0, {kSize, kSize, 1}, 1);
    });
    const auto* p = static_cast<const uint8_t*>(back.bytes());
    return std::vector<uint8_t>(p, p + kSize * kSize * bytes_per_texel);
  }
  uint64_t read_u64(uint64_t offset) {
    uint64_t v;
    // The offset is in bytes from the pool's start. Copying avoids any demand on its alignment.
    std::memcpy(&v, pool->bytes() + offset, 8);
    return v;
  }

  ShaderInfo vs, fs;
  Texture* target = nullptr;
  std::unique_ptr<BufferPool> pool;
};

}  // namespace opstest
