// BRV_TEST_MODE=nvn-textured: one textured frame as the game makes it,
// through the NVN entry points only. A device, a queue and a memory pool;
// a window of two 270x270 render-target textures; a texture pool with an
// RGBA8 and an ASTC 4x4 texture and a sampler pool with one nearest,
// clamping sampler; a program of a vertex and a fragment shader that the
// shader cache finds by their code blocks; a vertex buffer of two quads, a
// uniform buffer with the vertex stage's pixel-to-normalised transform;
// a command buffer that clears the window texture and draws both quads;
// then a submit and a present. It does so for kFrames frames (textured_scene.h)
// and waits for the queue and the screenshots. It prints
//   guest: nvn textured <n> frames
// or "guest: nvn <what> failed" for each step that failed.
#include "game/textured_mode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/replace.h"
#include "game/textured_scene.h"
#include "gfx/renderer.h"
#include "guest/nvn_kit.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/shader_cache/shader_cache_blocks.h"

namespace testgame {
namespace {

using zolt::test::NvnArg;
using zolt::test::nvn_call;
namespace scene = textured;

constexpr int kFormatRgba8 = 37, kFormatRg32f = 22, kFormatRgb32f = 34, kFormatAstc4x4 = 121;
constexpr int kTarget2d = 1;
constexpr int kFlagsDisplay = 1, kFlagsCompressible = 8;
constexpr int kStageVertex = 0, kStageFragment = 1;
constexpr int kStageBitsGraphics = 1 | 2;
constexpr int kTriangles = 4;
constexpr int kFilterNearest = 0, kWrapClamp = 0;
// Textures, descriptors, shader code, vertices, uniforms and each frame's command memory all come
// out of these 8 MiB, so raising sizes or kFrames draws on the same budget.
constexpr uint64_t kPoolBytes = 8 << 20;
constexpr int64_t kCommandBytes = 64 << 10;
constexpr size_t kControlBytes = 16 << 10;
constexpr uint32_t kStride = 20;  // position (2 floats), then u, v and which texture

// Handed to NVN by pointer, so the field order and the 32-bit widths are part of the call's
// interface.
struct CopyRegion {
  int32_t x, y, z, width, height, depth;
};
// One stage's entry in the array given to nvnProgramSetShaders: the address of its code in the
// memory pool and of its control section in ordinary memory.
struct ShaderData {
  uint64_t code;
  uint64_t control;
};

// Game-side objects: blocks of the game's own memory.
struct alignas(16) Obj {
  // This code never looks inside; it only passes the address to NVN entry points, as the object or
  // as a builder.
  uint8_t bytes[256] = {};
};

// Calls NVN by name. The bootstrap loader yields nvnDeviceGetProcAddress once, and every later
// call looks its entry point up through that.
class Guest {
 public:
  explicit Guest(Ctx* ctx) : ctx_(ctx) {
    zolt::nvn::front::register_all_impls();
    static const char kGetProc[] = "nvnDeviceGetProcAddress";
    get_proc_ = nvn_call(*ctx, zolt::hle_address("nvnBootstrapLoader"), {kGetProc});
  }

  // Makes two guest calls: the first resolves the name with a device argument of 0, the second
  // runs the result with args. Nothing is cached, so each use resolves the name again.
  uint64_t operator()(const char* name, std::initializer_list<NvnArg> args) {
    return nvn_call(*ctx_, nvn_call(*ctx_, get_proc_, {0, name}), args);
  }
  // Only a result of exactly 1 is success. A failure is printed and remembered but does not stop
  // the caller, so later steps still run and may print failures of their own.
  void must(uint64_t result, const char* what) {
    if (result == 1) return;
    std::printf("guest: nvn %s failed\n", what);
    ok = false;
  }

  // Once false it stays false; the frame loop tests it, so a failed setup step means no frame is
  // drawn.
  bool ok = true;

 private:
  Ctx* ctx_;
  uint64_t get_proc_ = 0;
};

// Space in the memory pool, handed out in order.
class PoolSpace {
 public:
  explicit PoolSpace(uint8_t* base) : base_(base) {}
  // Rounds the next free offset up to the alignment, at least 16, then moves past the block. With
  // 100 bytes used, 50 bytes at alignment 256 land at 256 and leave 306 used. Returns -1 when the
  // block does not fit; the space stays counted, so later requests fail too.
  int64_t take(uint64_t bytes, uint64_t alignment) {
    if (alignment < 16) alignment = 16;
    used_ = (used_ + alignment - 1) / alignment * alignment;
    const int64_t at = static_cast<int64_t>(used_);
    used_ += bytes;
    return used_ <= kPoolBytes ? at : -1;
  }
  uint8_t* at(int64_t offset) const { return base_ + offset; }
  // The same place as a plain number, for the calls and structures that take an address instead of
  // a pool and an offset.
  uint64_t address(int64_t offset) const { return reinterpret_cast<uint64_t>(base_ + offset); }

 private:
  uint8_t* base_;
  uint64_t used_ = 0;
};

// Static storage keeps these addresses valid beyond textured_mode, whatever still refers to them.
Obj g_device, g_queue, g_pool, g_window, g_windows[2], g_textures[2], g_texture_pool, g_sampler, g_sampler_pool,
    g_program, g_cmd;
// Shared by all make_texture calls, which reset it to defaults first so that no setting carries
// over from the previous texture.
Obj g_builder;

// A 2D texture of the pool; `texels` (row order) written when given.
void make_texture(Guest& nvn, PoolSpace& space, Obj& texture, int width, int height, int format, int flags,
                  const void* texels, const char* what) {
  nvn("nvnTextureBuilderSetDevice", {g_builder.bytes, g_device.bytes});
  nvn("nvnTextureBuilderSetDefaults", {g_builder.bytes});
  nvn("nvnTextureBuilderSetTarget", {g_builder.bytes, kTarget2d});
  nvn("nvnTextureBuilderSetSize2D", {g_builder.bytes, width, height});
  nvn("nvnTextureBuilderSetFormat", {g_builder.bytes, format});
  nvn("nvnTextureBuilderSetFlags", {g_builder.bytes, flags});
  // Size and alignment depend on target, dimensions, format and flags, so they can be asked only
  // after those are set, and the storage must be attached before the texture is initialised.
  const uint64_t size = nvn("nvnTextureBuilderGetStorageSize", {g_builder.bytes});
  const uint64_t alignment = nvn("nvnTextureBuilderGetStorageAlignment", {g_builder.bytes});
  const int64_t offset = space.take(size, alignment);
  nvn("nvnTextureBuilderSetStorage", {g_builder.bytes, g_pool.bytes, offset});
  // When the pool has no room, initialisation is skipped and 0 is passed on, so must() reports it
  // just like a refused texture.
  nvn.must(offset >= 0 ? nvn("nvnTextureInitialize", {texture.bytes, g_builder.bytes}) : 0, what);
  if (!texels) return;
  // The region is the whole texture, counted in texels even for ASTC: 8 x 8 texels there are four
  // 16-byte blocks, 64 bytes, against 256 bytes for RGBA8.
  const CopyRegion region{0, 0, 0, width, height, 1};
  nvn("nvnTextureWriteTexels", {texture.bytes, nullptr, &region, texels});
}

// A state object at its defaults, bound in the command buffer.
void default_state(Guest& nvn, const char* defaults, const char* bind) {
  // A fresh object for each call, which lives only until the bind returns.
  Obj state;
  nvn(defaults, {state.bytes});
  nvn(bind, {g_cmd.bytes, state.bytes});
}

}  // namespace

// Setup runs straight through even after a failure, and the wait and the final line come at the
// end either way. A failed setup step therefore shows as its own message followed by a count of 0
// frames.
void textured_mode(Ctx* ctx) {
  Guest nvn(ctx);
  // One block serves in turn as the device, queue, pool, window and sampler builder; each
  // SetDefaults call starts it afresh for its new role, so the roles must not be interleaved.
  Obj builder;
  nvn("nvnDeviceBuilderSetDefaults", {builder.bytes});
  nvn.must(nvn("nvnDeviceInitialize", {g_device.bytes, builder.bytes}), "device");
  nvn("nvnQueueBuilderSetDevice", {builder.bytes, g_device.bytes});
  nvn("nvnQueueBuilderSetDefaults", {builder.bytes});
  nvn.must(nvn("nvnQueueInitialize", {g_queue.bytes, builder.bytes}), "queue");

  // PoolSpace aligns offsets, not addresses, so the base must itself meet the largest alignment
  // asked for here, 4096 for command memory. The size has to be a multiple of the alignment, and 8
  // MiB is 2048 times 4096.
  auto* storage = static_cast<uint8_t*>(std::aligned_alloc(4096, kPoolBytes));
  std::memset(storage, 0, kPoolBytes);
  nvn("nvnMemoryPoolBuilderSetDevice", {builder.bytes, g_device.bytes});
  nvn("nvnMemoryPoolBuilderSetDefaults", {builder.bytes});
  nvn("nvnMemoryPoolBuilderSetStorage", {builder.bytes, storage, kPoolBytes});
  nvn.must(nvn("nvnMemoryPoolInitialize", {g_pool.bytes, builder.bytes}), "pool");
  PoolSpace space(storage);

  // The window: two render targets the size of the output.
  for (Obj& t : g_windows)
    make_texture(nvn, space, t, scene::kSize, scene::kSize, kFormatRgba8, kFlagsDisplay | kFlagsCompressible, nullptr,
                 "window texture");
  // The order matters: the index that acquiring returns is used directly on g_windows to pick the
  // render target.
  void* window_textures[2] = {g_windows[0].bytes, g_windows[1].bytes};
  nvn("nvnWindowBuilderSetDevice", {builder.bytes, g_device.bytes});
  nvn("nvnWindowBuilderSetDefaults", {builder.bytes});
  nvn("nvnWindowBuilderSetTextures", {builder.bytes, 2, window_textures});
  nvn.must(nvn("nvnWindowInitialize", {g_window.bytes, builder.bytes}), "window");

  // The two textures the quads show.
  std::vector<uint8_t> rgba(static_cast<size_t>(scene::kTexels) * scene::kTexels * 4);
  // Rows are packed without padding, four bytes per texel: texel (3, 2) starts at byte (2 * 8 + 3)
  // * 4 = 76.
  for (int y = 0; y < scene::kTexels; ++y)
    for (int x = 0; x < scene::kTexels; ++x)
      std::memcpy(&rgba[(static_cast<size_t>(y) * scene::kTexels + x) * 4], scene::rgba8_texel(x, y).data(), 4);
  const std::vector<uint8_t> astc = scene::astc_blocks();
  make_texture(nvn, space, g_textures[0], scene::kTexels, scene::kTexels, kFormatRgba8, 0, rgba.data(),
               "RGBA8 texture");
  make_texture(nvn, space, g_textures[1], scene::kTexels, scene::kTexels, kFormatAstc4x4, 0, astc.data(),
               "ASTC texture");

  // Texture and sampler pools: ids 1 and 2, sampler 1.
  const int64_t texture_descriptors = space.take(32 * 4, 32);
  nvn.must(nvn("nvnTexturePoolInitialize", {g_texture_pool.bytes, g_pool.bytes, texture_descriptors, 4}),
           "texture pool");
  nvn("nvnTexturePoolRegisterTexture", {g_texture_pool.bytes, 1, g_textures[0].bytes, nullptr});
  nvn("nvnTexturePoolRegisterTexture", {g_texture_pool.bytes, 2, g_textures[1].bytes, nullptr});
  nvn("nvnSamplerBuilderSetDevice", {builder.bytes, g_device.bytes});
  nvn("nvnSamplerBuilderSetDefaults", {builder.bytes});
  nvn("nvnSamplerBuilderSetMinMagFilter", {builder.bytes, kFilterNearest, kFilterNearest});
  nvn("nvnSamplerBuilderSetWrapMode", {builder.bytes, kWrapClamp, kWrapClamp, kWrapClamp});
  nvn.must(nvn("nvnSamplerInitialize", {g_sampler.bytes, builder.bytes}), "sampler");
  const int64_t sampler_descriptors = space.take(32 * 4, 32);
  nvn.must(nvn("nvnSamplerPoolInitialize", {g_sampler_pool.bytes, g_pool.bytes, sampler_descriptors, 4}),
           "sampler pool");
  nvn("nvnSamplerPoolRegisterSampler", {g_sampler_pool.bytes, 1, g_sampler.bytes});
  // Each handle joins a texture id with sampler id 1, so the two differ only in the texture. The
  // ids must be the ones registered above.
  const uint64_t handles[2] = {nvn("nvnDeviceGetTextureHandle", {g_device.bytes, 1, 1}),
                               nvn("nvnDeviceGetTextureHandle", {g_device.bytes, 2, 1})};

  // The program: code blocks in the pool, control sections in the game's memory.
  static std::vector<uint8_t> controls[2];
  ShaderData stages[2];
  const uint32_t seeds[2] = {scene::kVertexSeed, scene::kFragmentSeed};
  // The index is also the stage number, 0 for vertex and 1 for fragment, so the order of seeds,
  // control sections and stages has to agree.
  for (int i = 0; i < 2; ++i) {
    const shadertest::Bytes code = shadertest::code_block(seeds[i], scene::kCodeSize);
    const int64_t at = space.take(code.size(), 256);
    std::memcpy(space.at(at), code.data(), code.size());
    controls[i] = shadertest::control_201(scene::kCodeSize, static_cast<uint16_t>(i));
    stages[i] = {space.address(at), reinterpret_cast<uint64_t>(controls[i].data())};
  }
  nvn.must(nvn("nvnProgramInitialize", {g_program.bytes, g_device.bytes}), "program");
  nvn.must(nvn("nvnProgramSetShaders", {g_program.bytes, 2, stages}), "program shaders");

  // Two quads of two triangles each, in target pixels.
  std::vector<float> vertices;
  // Each vertex ends with q as a float, which tells the quads apart in the shader. Twelve vertices
  // of five floats make 240 bytes.
  for (int q = 0; q < 2; ++q) {
    const float x0 = static_cast<float>(scene::kQuads[q].x0), y0 = static_cast<float>(scene::kQuads[q].y0);
    const float x1 = x0 + scene::kQuad, y1 = y0 + scene::kQuad;
    // Both triangles share the diagonal from (x0, y0) to (x1, y1), whose corners are repeated
    // because the draw uses no index buffer.
    const float corners[6][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x1, y1, 1, 1},
                                 {x0, y0, 0, 0}, {x1, y1, 1, 1}, {x0, y1, 0, 1}};
    for (const auto& c : corners) vertices.insert(vertices.end(), {c[0], c[1], c[2], c[3], static_cast<float>(q)});
  }
  const int64_t vertex_at = space.take(vertices.size() * sizeof(float), 256);
  std::memcpy(space.at(vertex_at), vertices.data(), vertices.size() * sizeof(float));
  // Two scales, then two offsets: pixel 0 becomes -1, pixel 135 becomes 0 and pixel 270 becomes 1.
  // Quad 0's left edge at 37 lands near -0.726.
  const float to_ndc[4] = {2.0f / scene::kSize, 2.0f / scene::kSize, -1.0f, -1.0f};
  // The four floats need only 16 bytes, but the whole 256-byte range is bound below, so all of it
  // is reserved.
  const int64_t uniform_at = space.take(256, 256);
  std::memcpy(space.at(uniform_at), to_ndc, sizeof to_ndc);

  nvn.must(nvn("nvnCommandBufferInitialize", {g_cmd.bytes, g_device.bytes}), "command buffer");
  // Every frame has its own control memory, and takes its own command memory from the pool, so
  // recording one frame does not overwrite another that the queue may still be working on.
  static uint8_t control_memory[scene::kFrames][kControlBytes];
  const float clear[4] = {scene::kClear[0] / 255.0f, scene::kClear[1] / 255.0f, scene::kClear[2] / 255.0f,
                          scene::kClear[3] / 255.0f};
  int presented = 0;
  for (int frame = 0; frame < scene::kFrames && nvn.ok; ++frame) {
    int32_t index = -1;
    // The index starts at -1, so a call that reports success without writing it is still caught,
    // and the range check guards the access to g_windows.
    if (nvn("nvnQueueAcquireTexture", {g_queue.bytes, g_window.bytes, &index}) != 0 || index < 0 || index > 1) {
      std::printf("guest: nvn acquire failed\n");
      break;
    }
    nvn("nvnCommandBufferAddCommandMemory", {g_cmd.bytes, g_pool.bytes, space.take(kCommandBytes, 4096), kCommandBytes});
    nvn("nvnCommandBufferAddControlMemory", {g_cmd.bytes, control_memory[frame], static_cast<int64_t>(kControlBytes)});
    nvn("nvnCommandBufferBeginRecording", {g_cmd.bytes});
    const void* targets[1] = {g_windows[index].bytes};
    nvn("nvnCommandBufferSetRenderTargets", {g_cmd.bytes, 1, targets, nullptr, nullptr, nullptr});
    nvn("nvnCommandBufferSetViewport", {g_cmd.bytes, 0, 0, scene::kSize, scene::kSize});
    nvn("nvnCommandBufferSetScissor", {g_cmd.bytes, 0, 0, scene::kSize, scene::kSize});
    // The mask 0xf clears all four colour channels.
    nvn("nvnCommandBufferClearColor", {g_cmd.bytes, 0, clear, 0xf});
    nvn("nvnCommandBufferBindProgram", {g_cmd.bytes, g_program.bytes, kStageBitsGraphics});
    default_state(nvn, "nvnBlendStateSetDefaults", "nvnCommandBufferBindBlendState");
    default_state(nvn, "nvnColorStateSetDefaults", "nvnCommandBufferBindColorState");
    default_state(nvn, "nvnChannelMaskStateSetDefaults", "nvnCommandBufferBindChannelMaskState");
    default_state(nvn, "nvnDepthStencilStateSetDefaults", "nvnCommandBufferBindDepthStencilState");
    default_state(nvn, "nvnMultisampleStateSetDefaults", "nvnCommandBufferBindMultisampleState");
    default_state(nvn, "nvnPolygonStateSetDefaults", "nvnCommandBufferBindPolygonState");
    // Attribute 0 is the position at byte 0, attribute 1 the three floats from byte 8: u, v and
    // the quad number. Both read stream 0, and 8 + 12 bytes give the stride of 20.
    alignas(8) uint8_t attribs[2][4] = {};
    for (auto& a : attribs) nvn("nvnVertexAttribStateSetDefaults", {a});
    nvn("nvnVertexAttribStateSetFormat", {attribs[0], kFormatRg32f, int64_t{0}});
    nvn("nvnVertexAttribStateSetFormat", {attribs[1], kFormatRgb32f, int64_t{8}});
    nvn("nvnVertexAttribStateSetStreamIndex", {attribs[0], 0});
    nvn("nvnVertexAttribStateSetStreamIndex", {attribs[1], 0});
    nvn("nvnCommandBufferBindVertexAttribState", {g_cmd.bytes, 2, attribs});
    alignas(8) uint8_t stream[8] = {};
    nvn("nvnVertexStreamStateSetDefaults", {stream});
    nvn("nvnVertexStreamStateSetStride", {stream, int64_t{kStride}});
    nvn("nvnCommandBufferBindVertexStreamState", {g_cmd.bytes, 1, stream});
    nvn("nvnCommandBufferBindVertexBuffer",
        {g_cmd.bytes, 0, space.address(vertex_at), static_cast<int64_t>(vertices.size() * sizeof(float))});
    nvn("nvnCommandBufferBindUniformBuffer", {g_cmd.bytes, kStageVertex, 0, space.address(uniform_at), int64_t{256}});
    nvn("nvnCommandBufferSetTexturePool", {g_cmd.bytes, g_texture_pool.bytes});
    nvn("nvnCommandBufferSetSamplerPool", {g_cmd.bytes, g_sampler_pool.bytes});
    // Texture slots 0 and 1 follow the quad numbers stored in the vertices, so swapping the
    // handles would swap the pictures.
    nvn("nvnCommandBufferBindTexture", {g_cmd.bytes, kStageFragment, 0, handles[0]});
    nvn("nvnCommandBufferBindTexture", {g_cmd.bytes, kStageFragment, 1, handles[1]});
    // Twelve vertices: two quads of two triangles with three corners each.
    nvn("nvnCommandBufferDrawArrays", {g_cmd.bytes, kTriangles, 0, 12});
    const uint64_t commands = nvn("nvnCommandBufferEndRecording", {g_cmd.bytes});
    // A zero handle means there is nothing to submit; leaving here keeps the frame out of the
    // printed count.
    if (commands == 0) {
      std::printf("guest: nvn recording failed\n");
      break;
    }
    nvn("nvnQueueSubmitCommands", {g_queue.bytes, 1, &commands});
    nvn("nvnQueuePresentTexture", {g_queue.bytes, g_window.bytes, index});
    ++presented;
  }
  // The queue is drained first, since its work may still produce screenshots, and then their
  // writes are waited for. The result line therefore appears only after both.
  nvn("nvnQueueFinish", {g_queue.bytes});
  zolt::gfx::wait_screenshot_writes();
  std::printf("guest: nvn textured %d frames\n", presented);
  std::fflush(stdout);
}

}  // namespace testgame
