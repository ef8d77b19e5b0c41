// BRV_TEST_MODE=road: a small game as a player meets it. Each frame the
// guest passes its frame-update site (where the test harness takes its
// frame), polls the pad and walks its player by the left stick (the d-pad
// when the stick rests), adds the guest clock's advance to an in-game time,
// mixes in the kernel's entropy, draws the frame through the NVN entry
// points (road_scene.h: two textured quads, one following the player, on a
// clear colour of the frame) and presents it, commits a save every
// kFramesPerSave frames, and keeps pace with the sound it plays: a 16-bit
// voice on the final mix and an ADPCM voice through a reverb on a sub mix,
// in an audio renderer the guest opens on its own memory.
//
// At start it reads the save it finds and prints one of
//   guest: road save none
//   guest: road save loaded <n> whole
//   guest: road save broken (<why>)
// then after each commit
//   guest: road save <n> committed
// and at the end
//   guest: road done <frames> frames
// A step that failed prints "guest: road <what> failed" (the game goes on
// without that part).
//   BRV_TEST_ROAD_FRAMES  frames before the guest returns (default 300)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/abi.h"
#include "core/hooks.h"
#include "core/replace.h"
#include "game/guest_ipc.h"
#include "game/road_mode.h"
#include "game/road_scene.h"
#include "gfx/renderer.h"
#include "guest/nvn_kit.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/shader_cache/shader_cache_blocks.h"
#include "services/audren/update_builder.h"
#include "services/hid/input_source.h"
#include "tt/probes.h"
#include "tt/tt.h"

namespace testgame {
namespace {

namespace scene = road;
using zolt::test::NvnArg;
using zolt::test::nvn_call;

// The function registered in road_modules and the hook added in install_road_hooks both use this
// offset; if they differed, the harness would get no frames.
constexpr uint64_t kFrameSite = 0x7000;
// Shared by the player record, the save's buffers and the audio memory. The NVN pool is not part
// of it: Screen::open allocates that separately.
constexpr uint64_t kHeapBytes = 16 << 20;
constexpr uint32_t kSvcSetHeapSize = 0x01, kSvcCreateTransferMemory = 0x15, kSvcResetSignal = 0x17,
                   kSvcGetInfo = 0x29;
constexpr uint32_t kInfoRandomEntropy = 11;

// Base 0 lets the text be decimal, hex with 0x or octal with a leading 0. The fallback serves an
// unset or empty variable; text that is no number gives 0 instead.
long env_int(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 0) : fallback;
}

void note(const char* what) {
  std::printf("guest: road %s failed\n", what);
  std::fflush(stdout);
}

// Rounds up to whole 4 KiB pages: 1 becomes 4096, 4096 stays 4096, 4097 becomes 8192, and 0 stays
// 0.
uint64_t pages(uint64_t bytes) { return (bytes + 0xFFF) & ~uint64_t{0xFFF}; }

// Guest heap handed out in page-aligned pieces.
class Heap {
 public:
  // The call leaves its result in x0 and the heap's address in x1. When it fails, both bounds stay
  // 0 and a later take of one byte or more answers 0.
  bool open(Ctx* ctx) {
    ctx->x[1] = kHeapBytes;
    guest_svc(ctx, kSvcSetHeapSize);
    if (ctx->x[0] != 0) return false;
    next_ = ctx->x[1];
    end_ = next_ + kHeapBytes;
    return true;
  }
  // Answers 0 when the request does not fit, and leaves `next_` where it was, so a smaller request
  // can still succeed. Pieces are not given back; they last as long as the heap.
  uint64_t take(uint64_t bytes) {
    const uint64_t at = next_;
    if (at + pages(bytes) > end_) return 0;
    next_ += pages(bytes);
    return at;
  }

 private:
  uint64_t next_ = 0, end_ = 0;
};

// ---- the player ----

struct Player {
  // The record lives in guest memory and read_road copies it out as raw bytes, so it must stay a
  // plain struct without pointers or owning members.
  float pos[3];
  float yaw;
  double igt;  // seconds of guest clock
  uint64_t mix;
  uint32_t steps;
  uint32_t mixed;  // entropy has been mixed in
};

// Guest address of the Player record, 0 until road_run has cleared it. Storing it after the
// clearing keeps the probe from reading bytes that were not set yet.
std::atomic<uint64_t> g_player{0};

// Answers false until there is a player record, or when its memory cannot be read. Otherwise it
// works on a local copy, and the area follows from which side of kRiverX the player's x lies on.
bool read_road(zolt::tt::GameState* g) {
  const uint64_t at = g_player.load();
  Player p;
  if (!at || !zolt::tt::detail::read_mem(at, &p, sizeof p)) return false;
  g->has_region = 1;
  std::memcpy(g->world, scene::kWorld.data(), 16);
  std::memcpy(g->area, (p.pos[0] < scene::kRiverX ? scene::kMeadow : scene::kRiver).data(), 16);
  g->has_pos = 1;
  std::memcpy(g->pos, p.pos, sizeof p.pos);
  g->yaw = p.yaw;
  g->state = p.steps;
  g->has_igt = 1;
  g->igt = p.igt;
  // Before the first frame has mixed in entropy there is no progress value to report, so the field
  // is left unset. The mask drops the top bit, which keeps the signed value from going negative.
  if (p.mixed) {
    g->has_prog = 1;
    g->prog = static_cast<int32_t>(p.mix & 0x7FFFFFFF);
  }
  return true;
}

// The function has no work of its own. It exists to give the frame loop an address to call at
// which hooks can run.
void frame_site(Ctx* ctx) {
  if (nx_hook_entry(ctx, zolt::test::kMainBase + kFrameSite)) return;
}

// The harness's frames come at the frame-update site.
int harness_frame(Ctx* ctx, uint64_t, void*) {
  zolt::tt::frame_boundary(ctx);
  return 0;
}

void install_road_hooks() { zolt::hook_add_entry(zolt::test::kMainBase + kFrameSite, harness_frame, nullptr); }

constexpr zolt::game::GameProbes kRoadProbes{.install_hooks = install_road_hooks, .read_state = read_road};

// The stick, or a full deflection from the d-pad while it rests.
zolt::hid::StickValue steer(const zolt::hid::NpadInput& pad) {
  // A stick off its centre on either axis wins over the d-pad entirely. Opposite d-pad buttons
  // cancel out: right and left together give 32767 - 32767 = 0. Two neighbouring buttons give full
  // deflection on both axes.
  zolt::hid::StickValue s = pad.left_stick;
  if (s.x != 0 || s.y != 0) return s;
  if (pad.buttons & zolt::hid::kButtonRight) s.x += 32767;
  if (pad.buttons & zolt::hid::kButtonLeft) s.x -= 32767;
  if (pad.buttons & zolt::hid::kButtonUp) s.y += 32767;
  if (pad.buttons & zolt::hid::kButtonDown) s.y -= 32767;
  return s;
}

// ---- the pictures ----

constexpr int kFormatRgba8 = 37, kFormatRg32f = 22, kFormatRgb32f = 34;
constexpr int kTarget2d = 1;
constexpr int kFlagsDisplay = 1, kFlagsCompressible = 8;
constexpr int kStageVertex = 0, kStageFragment = 1;
constexpr int kStageBitsGraphics = 1 | 2;
constexpr int kTriangles = 4;
constexpr int kFilterNearest = 0, kWrapClamp = 0;
constexpr uint64_t kPoolBytes = 4 << 20;
constexpr int64_t kCommandBytes = 64 << 10;
constexpr size_t kControlBytes = 16 << 10;
// Two floats of position and three more make 5 * 4 = 20 bytes. The attribute offsets 0 and 8 in
// Screen::draw describe the same layout, so they change together with this.
constexpr uint32_t kStride = 20;  // position (2 floats), then u, v and which texture
constexpr int kSlots = 2;         // frames whose commands may be in flight
// Vertex areas rotate over more frames than kSlots allows in flight, so when frame k reuses the
// area of frame k - 8, that frame's sync was already waited for at frame k - 6.
constexpr int kVertexSlots = 8;
constexpr int64_t kSyncWaitNs = 5000000000;

struct CopyRegion {
  int32_t x, y, z, width, height, depth;
};
struct ShaderData {
  uint64_t code;
  uint64_t control;
};

// Game-side objects: blocks of the game's own memory.
struct alignas(16) Obj {
  // Builders, state objects and NVN objects all use this one zeroed block, so 256 bytes has to be
  // enough for the largest of them.
  uint8_t bytes[256] = {};
};

// `ok_` starts true and is cleared by the first step that fails. From then on draw returns at
// once, so the rest of the game runs on without pictures.
class Screen {
 public:
  bool open(Ctx* ctx);
  // Draws and presents frame k with the player's quad `shift` pixels right.
  bool draw(int k, int shift);
  void finish();

 private:
  // Two guest calls: the first asks get_proc_ for the function by name, the second runs it. It
  // needs ctx_ and get_proc_, which open sets before anything else.
  uint64_t nvn(const char* name, std::initializer_list<NvnArg> args) {
    return nvn_call(*ctx_, nvn_call(*ctx_, get_proc_, {0, name}), args);
  }
  bool must(uint64_t result, const char* what) {
    if (result == 1) return true;
    note(what);
    ok_ = false;
    return false;
  }
  // Hands out pool space as offsets from the pool's start. With 100 bytes used, a request aligned
  // to 256 lands at 256. Raising small alignments to 16 also keeps a 0 from becoming a divisor.
  // Past the end it answers -1, and since `used_` stays beyond the limit, so do later requests.
  int64_t take(uint64_t bytes, uint64_t alignment) {
    if (alignment < 16) alignment = 16;
    used_ = (used_ + alignment - 1) / alignment * alignment;
    const int64_t at = static_cast<int64_t>(used_);
    used_ += bytes;
    return used_ <= kPoolBytes ? at : -1;
  }
  void texture(Obj& t, int width, int height, int flags, const void* texels, const char* what);
  void state(const char* defaults, const char* bind) {
    // The state object is gone when this method returns, so the bind call has to take its contents
    // while recording and not keep its address.
    Obj s;
    nvn(defaults, {s.bytes});
    nvn(bind, {cmd_.bytes, s.bytes});
  }

  Ctx* ctx_ = nullptr;
  uint64_t get_proc_ = 0;
  bool ok_ = true;
  uint8_t* storage_ = nullptr;
  uint64_t used_ = 0;
  // NVN is given these objects by address, so a Screen must stay where it is from open until
  // finish.
  Obj device_, queue_, pool_, window_, windows_[2], textures_[2], texture_pool_, sampler_, sampler_pool_, program_,
      cmd_, builder_, syncs_[kSlots];
  uint64_t handles_[2] = {};
  int64_t vertex_at_[kVertexSlots] = {}, uniform_at_ = 0, command_at_[kSlots] = {};
  // One block per slot, like the command memory: control data of a frame still in flight must not
  // be written over by the next frame.
  uint8_t control_[kSlots][kControlBytes] = {};
  // The program is handed raw addresses into these vectors. As members they outlive open, while
  // the `stages` array that carries the addresses does not.
  std::vector<uint8_t> controls_[2];
};

void Screen::texture(Obj& t, int width, int height, int flags, const void* texels, const char* what) {
  nvn("nvnTextureBuilderSetDevice", {builder_.bytes, device_.bytes});
  nvn("nvnTextureBuilderSetDefaults", {builder_.bytes});
  nvn("nvnTextureBuilderSetTarget", {builder_.bytes, kTarget2d});
  nvn("nvnTextureBuilderSetSize2D", {builder_.bytes, width, height});
  nvn("nvnTextureBuilderSetFormat", {builder_.bytes, kFormatRgba8});
  nvn("nvnTextureBuilderSetFlags", {builder_.bytes, flags});
  // Size and alignment depend on the format, dimensions and flags, so they are asked for after the
  // builder has those and before the pool space is taken.
  const uint64_t size = nvn("nvnTextureBuilderGetStorageSize", {builder_.bytes});
  const uint64_t alignment = nvn("nvnTextureBuilderGetStorageAlignment", {builder_.bytes});
  const int64_t offset = take(size, alignment);
  nvn("nvnTextureBuilderSetStorage", {builder_.bytes, pool_.bytes, offset});
  // An offset of -1 means the pool is full; it counts as a failed result without calling the
  // initialise function. Window textures pass null texels and stop here, since drawing fills them.
  if (!must(offset >= 0 ? nvn("nvnTextureInitialize", {t.bytes, builder_.bytes}) : 0, what) || !texels) return;
  const CopyRegion region{0, 0, 0, width, height, 1};
  nvn("nvnTextureWriteTexels", {t.bytes, nullptr, &region, texels});
}

// Device, queue and pool failures end the setup, because the steps below need all three. Later
// failures clear `ok_` and let the setup go on, so further failures are printed too; the return
// value covers them all.
bool Screen::open(Ctx* ctx) {
  ctx_ = ctx;
  zolt::nvn::front::register_all_impls();
  static const char kGetProc[] = "nvnDeviceGetProcAddress";
  get_proc_ = nvn_call(*ctx, zolt::hle_address("nvnBootstrapLoader"), {kGetProc});
  // One block serves as the builder for each kind of object in turn; the SetDefaults call at the
  // start of each use replaces what the last one left.
  Obj b;
  nvn("nvnDeviceBuilderSetDefaults", {b.bytes});
  if (!must(nvn("nvnDeviceInitialize", {device_.bytes, b.bytes}), "device")) return false;
  nvn("nvnQueueBuilderSetDevice", {b.bytes, device_.bytes});
  nvn("nvnQueueBuilderSetDefaults", {b.bytes});
  if (!must(nvn("nvnQueueInitialize", {queue_.bytes, b.bytes}), "queue")) return false;

  // The game writes through `storage_ + offset` while NVN calls name the same bytes as pool and
  // offset, so the block must stay in place as long as the pool is used.
  storage_ = static_cast<uint8_t*>(std::aligned_alloc(4096, kPoolBytes));
  std::memset(storage_, 0, kPoolBytes);
  nvn("nvnMemoryPoolBuilderSetDevice", {b.bytes, device_.bytes});
  nvn("nvnMemoryPoolBuilderSetDefaults", {b.bytes});
  nvn("nvnMemoryPoolBuilderSetStorage", {b.bytes, storage_, kPoolBytes});
  if (!must(nvn("nvnMemoryPoolInitialize", {pool_.bytes, b.bytes}), "pool")) return false;

  for (Obj& t : windows_)
    texture(t, scene::kWidth, scene::kHeight, kFlagsDisplay | kFlagsCompressible, nullptr, "window texture");
  void* window_textures[2] = {windows_[0].bytes, windows_[1].bytes};
  nvn("nvnWindowBuilderSetDevice", {b.bytes, device_.bytes});
  nvn("nvnWindowBuilderSetDefaults", {b.bytes});
  nvn("nvnWindowBuilderSetTextures", {b.bytes, 2, window_textures});
  must(nvn("nvnWindowInitialize", {window_.bytes, b.bytes}), "window");

  for (int t = 0; t < 2; ++t) {
    std::vector<uint8_t> rgba(static_cast<size_t>(scene::kTexels) * scene::kTexels * 4);
    for (int y = 0; y < scene::kTexels; ++y)
      for (int x = 0; x < scene::kTexels; ++x)
        std::memcpy(&rgba[(static_cast<size_t>(y) * scene::kTexels + x) * 4], scene::texel(t, x, y).data(), 4);
    texture(textures_[t], scene::kTexels, scene::kTexels, 0, rgba.data(), "texture");
  }

  // Texture and sampler pools: ids 1 and 2, sampler 1.
  const int64_t texture_descriptors = take(32 * 4, 32);
  // Four entries of 32 bytes, 128 in all. The ids registered below are 1 and 2, and must stay
  // under the 4 given here.
  must(nvn("nvnTexturePoolInitialize", {texture_pool_.bytes, pool_.bytes, texture_descriptors, 4}), "texture pool");
  nvn("nvnTexturePoolRegisterTexture", {texture_pool_.bytes, 1, textures_[0].bytes, nullptr});
  nvn("nvnTexturePoolRegisterTexture", {texture_pool_.bytes, 2, textures_[1].bytes, nullptr});
  nvn("nvnSamplerBuilderSetDevice", {b.bytes, device_.bytes});
  nvn("nvnSamplerBuilderSetDefaults", {b.bytes});
  nvn("nvnSamplerBuilderSetMinMagFilter", {b.bytes, kFilterNearest, kFilterNearest});
  nvn("nvnSamplerBuilderSetWrapMode", {b.bytes, kWrapClamp, kWrapClamp, kWrapClamp});
  must(nvn("nvnSamplerInitialize", {sampler_.bytes, b.bytes}), "sampler");
  const int64_t sampler_descriptors = take(32 * 4, 32);
  must(nvn("nvnSamplerPoolInitialize", {sampler_pool_.bytes, pool_.bytes, sampler_descriptors, 4}), "sampler pool");
  nvn("nvnSamplerPoolRegisterSampler", {sampler_pool_.bytes, 1, sampler_.bytes});
  // A handle joins a texture id with a sampler id: both textures share sampler 1, and handle 0
  // belongs to texture id 1.
  handles_[0] = nvn("nvnDeviceGetTextureHandle", {device_.bytes, 1, 1});
  handles_[1] = nvn("nvnDeviceGetTextureHandle", {device_.bytes, 2, 1});

  // The program: code blocks in the pool, control sections in the game's memory.
  ShaderData stages[2];
  // Index 0 is the vertex stage and 1 the fragment stage; the seeds, `controls_` and `stages` all
  // follow this order.
  const uint32_t seeds[2] = {scene::kVertexSeed, scene::kFragmentSeed};
  for (int i = 0; i < 2; ++i) {
    const shadertest::Bytes code = shadertest::code_block(seeds[i], scene::kCodeSize);
    const int64_t at = take(code.size(), 256);
    std::memcpy(storage_ + at, code.data(), code.size());
    controls_[i] = shadertest::control_201(scene::kCodeSize, static_cast<uint16_t>(i));
    stages[i] = {reinterpret_cast<uint64_t>(storage_ + at), reinterpret_cast<uint64_t>(controls_[i].data())};
  }
  must(nvn("nvnProgramInitialize", {program_.bytes, device_.bytes}), "program");
  must(nvn("nvnProgramSetShaders", {program_.bytes, 2, stages}), "program shaders");

  // A frame writes 12 vertices of 20 bytes, 240 in all, so 256 bytes hold them. A third quad would
  // need 360 and spill into the next area.
  for (int64_t& at : vertex_at_) at = take(256, 256);
  // Two scales and then two offsets: a pixel position times 2 / width, minus 1, takes x = 0 to -1
  // and x = width to +1, and y likewise with the height.
  const float to_ndc[4] = {2.0f / scene::kWidth, 2.0f / scene::kHeight, -1.0f, -1.0f};
  uniform_at_ = take(256, 256);
  std::memcpy(storage_ + uniform_at_, to_ndc, sizeof to_ndc);
  for (int64_t& at : command_at_) at = take(kCommandBytes, 4096);
  must(nvn("nvnCommandBufferInitialize", {cmd_.bytes, device_.bytes}), "command buffer");
  for (Obj& s : syncs_) must(nvn("nvnSyncInitialize", {s.bytes, device_.bytes}), "sync");
  return ok_;
}

// Call with k rising by one from 0: k picks the command slot, the sync and the vertex area, and
// the first two frames skip the wait because no fence was queued for their slots yet.
bool Screen::draw(int k, int shift) {
  if (!ok_) return false;
  const int slot = k % kSlots;
  // The slot's commands of two frames ago are done before its memory is reused.
  if (k >= kSlots) {
    const uint64_t waited = nvn("nvnSyncWait", {syncs_[slot].bytes, kSyncWaitNs});
    // Results other than 0 and 1 end the drawing for the rest of the run, since the slot's memory
    // may still be in use by the earlier frame.
    if (waited != 0 && waited != 1) {
      note("sync wait");
      return ok_ = false;
    }
  }
  int32_t index = -1;
  // The index picks an entry of `windows_` below, so anything outside 0 and 1 is treated like a
  // failed acquire.
  if (nvn("nvnQueueAcquireTexture", {queue_.bytes, window_.bytes, &index}) != 0 || index < 0 || index > 1) {
    note("acquire");
    return ok_ = false;
  }

  // Two quads of two triangles each, in target pixels.
  const int x0s[2] = {scene::kPlayerX0 + shift, scene::kFixedX0}, y0s[2] = {scene::kPlayerY0, scene::kFixedY0};
  std::vector<float> vertices;
  for (int q = 0; q < 2; ++q) {
    const float x0 = static_cast<float>(x0s[q]), y0 = static_cast<float>(y0s[q]);
    const float x1 = x0 + scene::kQuad, y1 = y0 + scene::kQuad;
    // Two triangles that share the diagonal from (x0, y0) to (x1, y1). The last two numbers are
    // texture coordinates, so each quad shows its whole texture once.
    const float corners[6][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x1, y1, 1, 1},
                                 {x0, y0, 0, 0}, {x1, y1, 1, 1}, {x0, y1, 0, 1}};
    // The fifth float is the quad's number, which tells the shader which of the two textures to
    // use: 0 for the player's quad, 1 for the fixed one.
    for (const auto& c : corners) vertices.insert(vertices.end(), {c[0], c[1], c[2], c[3], static_cast<float>(q)});
  }
  const int64_t vertex_at = vertex_at_[k % kVertexSlots];
  std::memcpy(storage_ + vertex_at, vertices.data(), vertices.size() * sizeof(float));

  const std::array<uint8_t, 4> c = scene::clear_colour(k);
  const float clear[4] = {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, c[3] / 255.0f};
  // Command and control memory are given anew each frame, before recording begins, so that
  // recording starts at the beginning of the slot's own blocks.
  nvn("nvnCommandBufferAddCommandMemory", {cmd_.bytes, pool_.bytes, command_at_[slot], kCommandBytes});
  nvn("nvnCommandBufferAddControlMemory", {cmd_.bytes, control_[slot], static_cast<int64_t>(kControlBytes)});
  nvn("nvnCommandBufferBeginRecording", {cmd_.bytes});
  const void* targets[1] = {windows_[index].bytes};
  nvn("nvnCommandBufferSetRenderTargets", {cmd_.bytes, 1, targets, nullptr, nullptr, nullptr});
  nvn("nvnCommandBufferSetViewport", {cmd_.bytes, 0, 0, scene::kWidth, scene::kHeight});
  nvn("nvnCommandBufferSetScissor", {cmd_.bytes, 0, 0, scene::kWidth, scene::kHeight});
  nvn("nvnCommandBufferClearColor", {cmd_.bytes, 0, clear, 0xf});
  nvn("nvnCommandBufferBindProgram", {cmd_.bytes, program_.bytes, kStageBitsGraphics});
  state("nvnBlendStateSetDefaults", "nvnCommandBufferBindBlendState");
  state("nvnColorStateSetDefaults", "nvnCommandBufferBindColorState");
  state("nvnChannelMaskStateSetDefaults", "nvnCommandBufferBindChannelMaskState");
  state("nvnDepthStencilStateSetDefaults", "nvnCommandBufferBindDepthStencilState");
  state("nvnMultisampleStateSetDefaults", "nvnCommandBufferBindMultisampleState");
  state("nvnPolygonStateSetDefaults", "nvnCommandBufferBindPolygonState");
  alignas(8) uint8_t attribs[2][4] = {};
  for (auto& a : attribs) nvn("nvnVertexAttribStateSetDefaults", {a});
  // Both attributes read stream 0: the position from byte 0, and u, v and the texture number from
  // byte 8, right after the two position floats.
  nvn("nvnVertexAttribStateSetFormat", {attribs[0], kFormatRg32f, int64_t{0}});
  nvn("nvnVertexAttribStateSetFormat", {attribs[1], kFormatRgb32f, int64_t{8}});
  nvn("nvnVertexAttribStateSetStreamIndex", {attribs[0], 0});
  nvn("nvnVertexAttribStateSetStreamIndex", {attribs[1], 0});
  nvn("nvnCommandBufferBindVertexAttribState", {cmd_.bytes, 2, attribs});
  alignas(8) uint8_t stream[8] = {};
  nvn("nvnVertexStreamStateSetDefaults", {stream});
  nvn("nvnVertexStreamStateSetStride", {stream, int64_t{kStride}});
  nvn("nvnCommandBufferBindVertexStreamState", {cmd_.bytes, 1, stream});
  nvn("nvnCommandBufferBindVertexBuffer", {cmd_.bytes, 0, reinterpret_cast<uint64_t>(storage_ + vertex_at),
                                           static_cast<int64_t>(vertices.size() * sizeof(float))});
  nvn("nvnCommandBufferBindUniformBuffer",
      {cmd_.bytes, kStageVertex, 0, reinterpret_cast<uint64_t>(storage_ + uniform_at_), int64_t{256}});
  nvn("nvnCommandBufferSetTexturePool", {cmd_.bytes, texture_pool_.bytes});
  nvn("nvnCommandBufferSetSamplerPool", {cmd_.bytes, sampler_pool_.bytes});
  nvn("nvnCommandBufferBindTexture", {cmd_.bytes, kStageFragment, 0, handles_[0]});
  nvn("nvnCommandBufferBindTexture", {cmd_.bytes, kStageFragment, 1, handles_[1]});
  // Two quads of two triangles with three corners each: 2 * 2 * 3 = 12 vertices, as many as were
  // written above.
  nvn("nvnCommandBufferDrawArrays", {cmd_.bytes, kTriangles, 0, 12});
  const uint64_t commands = nvn("nvnCommandBufferEndRecording", {cmd_.bytes});
  // Without a command handle there is nothing to submit. The acquired texture is not presented,
  // and `ok_` keeps later frames from trying again.
  if (commands == 0) {
    note("recording");
    return ok_ = false;
  }
  nvn("nvnQueueSubmitCommands", {queue_.bytes, 1, &commands});
  // The fence follows the submit so that the sync signals after this frame's commands. Queued
  // before them, it would let the frame two later overwrite commands still being read.
  nvn("nvnQueueFenceSync", {queue_.bytes, syncs_[slot].bytes, 0, 0});
  nvn("nvnQueuePresentTexture", {queue_.bytes, window_.bytes, index});
  return true;
}

void Screen::finish() {
  // A screen that was never opened has no context to make calls with, so there is nothing to wait
  // for.
  if (ctx_ == nullptr) return;
  nvn("nvnQueueFinish", {queue_.bytes});
  zolt::gfx::wait_screenshot_writes();
}

// ---- the sound ----

constexpr uint32_t kVoices = 3;  // the 16-bit voice, the ADPCM voice, the clock
// Must match the voice given the silent looping buffer in Sound::open, because rendered() reads
// this voice's played samples as the clock.
constexpr uint32_t kClockVoice = 2;
constexpr uint32_t kReverbWorkBytes = 0x80000;
constexpr int32_t kNoDestination = 0x7FFFFFFF;
// Bounds the waits within one keep_pace call, so a renderer that stops advancing slows a frame but
// cannot hold the game for ever.
constexpr int kPaceWaits = 400;

template <typename T>
void put(std::vector<uint8_t>& v, size_t at, T value) {
  // Copying bytes makes any offset valid, whatever the alignment of T. The caller must keep `at +
  // sizeof(T)` inside the block.
  std::memcpy(v.data() + at, &value, sizeof(T));
}
template <typename T>
void put(uint8_t* p, size_t at, T value) {
  std::memcpy(p + at, &value, sizeof(T));
}

// The renderer and its update, and the clock voice: a looping buffer of
// silence routed nowhere, whose played samples count every sample the
// renderer rendered since it started.
class Sound {
 public:
  bool open(Ctx* ctx, Guest& g, Heap& heap);
  // Updates once and answers the samples rendered so far (0 before any).
  uint64_t rendered();
  // Waits until the renderer has rendered `samples`; a bounded wait.
  void keep_pace(uint64_t samples);
  void close();

 private:
  bool update();

  Ctx* ctx_ = nullptr;
  Guest* g_ = nullptr;
  uint32_t renderer_ = 0, event_ = 0;
  zolt::test::UpdateBuilder* b_ = nullptr;
  uint64_t in_at_ = 0, out_at_ = 0;
  size_t in_room_ = 0;
  // The last count read. rendered() answers it again when an update fails, so a failure does not
  // make the clock fall back to 0.
  uint64_t last_ = 0;
};

// A failure after the renderer exists but before `event_` is set leaves a Sound that close can
// still shut down, while keep_pace returns at once and the game runs unpaced.
bool Sound::open(Ctx* ctx, Guest& g, Heap& heap) {
  ctx_ = ctx;
  g_ = &g;
  const uint32_t port = g.client().service("audren:u");
  auto c = zolt::test::RendererConfig(11, kVoices, 1, 1, 1);
  c.mix_buffer_count = 4;
  // Commands 1 and 0 take the same configuration: the first answers how much work memory it needs,
  // the second opens a renderer with it. Sharing the bytes keeps the size right for the renderer
  // opened.
  const auto config = [&c](uint32_t cmd) { return IpcRequest::cmif(cmd).bytes(&c, sizeof c).u32(0); };
  const uint64_t size = port != 0 ? g.send(port, config(1)).u64(0) : 0;
  // Each step passes 0 on when the one before it failed, so the single test of `work` below covers
  // a missing service, a failed size request and a full heap.
  const uint64_t work = size != 0 ? heap.take(size) : 0;
  if (work == 0) return note("audio work buffer"), false;
  // The work memory is lent to the renderer as transfer memory: address in x1, whole pages in x2,
  // and the handle comes back in x1.
  ctx->x[1] = work;
  ctx->x[2] = pages(size);
  ctx->x[3] = 0;
  guest_svc(ctx, kSvcCreateTransferMemory);
  const uint32_t lent = static_cast<uint32_t>(ctx->x[1]);
  const IpcReply opened = g.send(port, config(0).u64(size).u64(0).copy_handle(lent));
  renderer_ = opened.result == 0 ? opened.move_handle() : 0;
  if (renderer_ == 0) return note("audio renderer"), false;

  // The samples and the coefficients in one pool, the reverb's work buffer in another.
  const std::vector<uint8_t> adpcm = scene::adpcm_bytes();
  const uint64_t pcm_bytes = scene::kPcmSamples * 2, silence_bytes = scene::kSamplesPerFrame * 2;
  // Each part is rounded up to whole pages so that the next one starts on a page boundary; even
  // the 32 bytes of coefficients take 4096.
  const uint64_t data_bytes = pages(pcm_bytes) + pages(adpcm.size()) + pages(32) + pages(silence_bytes);
  const uint64_t data = heap.take(data_bytes), reverb = heap.take(kReverbWorkBytes);
  if (data == 0 || reverb == 0) return note("audio memory"), false;
  const uint64_t pcm = data, adpcm_at = pcm + pages(pcm_bytes), coefficients = adpcm_at + pages(adpcm.size()),
                 silence = coefficients + pages(32);
  for (uint32_t i = 0; i < scene::kPcmSamples; ++i) {
    const int16_t s = scene::pcm_sample(i);
    std::memcpy(reinterpret_cast<void*>(pcm + 2 * i), &s, 2);
  }
  std::memcpy(reinterpret_cast<void*>(adpcm_at), adpcm.data(), adpcm.size());
  std::memcpy(reinterpret_cast<void*>(coefficients), scene::kAdpcmCoefficients.data(), 32);
  std::memset(reinterpret_cast<void*>(silence), 0, silence_bytes);

  // Static so that `b_` stays valid after open returns. It is built from the configuration of the
  // first call, which suits a run that opens its sound once.
  static zolt::test::UpdateBuilder builder(c);
  zolt::test::UpdateBuilder& b = builder;
  b_ = &b;
  b.Pool(0, data, data_bytes, 4);
  b.Pool(1, reverb, kReverbWorkBytes, 4);
  // Each voice plays its one buffer at its own rate through the plainest
  // conversion, which takes each sample as it is (kVoiceDelay behind).
  const uint8_t formats[kVoices] = {2, 6, 2};
  for (uint32_t v = 0; v < kVoices; ++v) {
    b.Voice(v, formats[v], scene::kSampleRate, 1, v);
    put<uint32_t>(b.voices, b.VoiceAt(v, 0x3C), 1);
    b.voices[b.VoiceAt(v, 0x15E)] = scene::kVoiceQuality;
  }
  put<uint32_t>(b.voices, b.VoiceAt(1, 0x58), 1);  // the ADPCM voice goes to the sub mix
  put<uint64_t>(b.voices, b.VoiceAt(1, 0x48), coefficients);
  put<uint64_t>(b.voices, b.VoiceAt(1, 0x50), 32);
  // Buffers are given both their length in bytes and their end in samples. For 16-bit data the
  // bytes are twice the samples; the ADPCM buffer has its own count because its samples are
  // packed.
  b.WaveBuffer(0, 0, pcm, pcm_bytes, 0, static_cast<int32_t>(scene::kPcmSamples));
  b.WaveBuffer(1, 0, adpcm_at, adpcm.size(), 0, static_cast<int32_t>(scene::kAdpcmSamples));
  b.WaveBuffer(2, 0, silence, silence_bytes, 0, static_cast<int32_t>(scene::kSamplesPerFrame));
  b.voices[b.VoiceAt(kClockVoice, 0x60) + 0x18] = 1;                // looping
  put<int32_t>(b.voices, b.VoiceAt(kClockVoice, 0x60) + 0x1C, -1);  // for ever
  // Channel resources 0 and 1 reach both buffers of their mix; 2 reaches none.
  for (uint32_t r = 0; r < 2; ++r)
    for (uint32_t j = 0; j < 2; ++j) put<float>(b.channels, r * 0x70 + 4 + 4 * j, 1.0f);
  // Mix 0 has no destination, so it is the final mix; mix 1, where the reverb sits, feeds into it.
  b.Mix(0, 2, kNoDestination);
  b.Mix(1, 2, 0);
  // Gains form a table 24 wide, one per pair of source and destination buffer. Only the diagonal
  // is set, so buffer 0 goes to 0 and 1 to 1; for i = 1 that is entry 25, at byte 100.
  for (uint32_t i = 0; i < 2; ++i) put<float>(b.mixes, 0x930 + 0x24 + (i * 24 + i) * 4, 1.0f);

  uint8_t* e = b.Effect(0, 4, 1, 0);
  put<uint64_t>(e, 0x08, reverb);
  put<uint64_t>(e, 0x10, uint64_t{kReverbWorkBytes});
  // Start of the reverb's own parameters within the effect record. The pointer is used again after
  // the first update, so the builder must keep its effect storage in place until then.
  uint8_t* p = e + 0x20;
  p[0] = 0, p[1] = 1, p[6] = 0, p[7] = 1;
  put<uint16_t>(p, 0x0C, 2);
  put<uint16_t>(p, 0x0E, 2);
  const scene::Reverb& r = scene::kReverb;
  put<uint32_t>(p, 0x10, r.samples_per_ms_q14);
  put<uint32_t>(p, 0x14, r.early_mode);
  put<int32_t>(p, 0x18, r.early_gain);
  put<int32_t>(p, 0x1C, r.pre_delay_ms);
  put<uint32_t>(p, 0x20, r.late_mode);
  put<int32_t>(p, 0x24, r.late_gain);
  put<int32_t>(p, 0x28, r.decay_s);
  put<int32_t>(p, 0x2C, r.hf_decay_ratio);
  put<int32_t>(p, 0x30, r.colouration);
  put<int32_t>(p, 0x34, r.base_gain);
  put<int32_t>(p, 0x38, r.wet_gain);
  put<int32_t>(p, 0x3C, r.dry_gain);
  p[0x40] = 0;

  uint8_t* sink = b.Sink(0, 1);
  put<uint32_t>(sink, 0x120, 2);
  sink[0x124] = 0, sink[0x125] = 1;

  // Sized from the first update with 4096 bytes to spare, because later updates go through the
  // same memory. update() refuses one that has grown beyond it.
  in_room_ = b.Build().size() + 4096;
  in_at_ = heap.take(in_room_);
  out_at_ = heap.take(b.OutputSize());
  // The first update hands over the voices, mixes and effect before the renderer is started below,
  // so it does not start with nothing to play.
  if (in_at_ == 0 || out_at_ == 0 || !update()) return note("audio update"), false;
  // Later updates carry the same records as a game's library sends them:
  // nothing new, every buffer already sent, the reverb's parameters taken.
  b.NotNew();
  for (uint32_t v = 0; v < kVoices; ++v) b.voices[b.VoiceAt(v, 0x60) + 0x1A] = 1;
  p[0x40] = 2;
  event_ = g.event(renderer_, 7);
  if (event_ == 0 || g.send(renderer_, IpcRequest::cmif(5)).result != 0) return note("audio start"), false;
  return true;
}

// Rebuilds the records, copies them into guest memory and sends them; the renderer writes its
// status to `out_at_`, where rendered() looks for it. The third buffer is empty.
bool Sound::update() {
  const std::vector<uint8_t> in = b_->Build();
  if (in.size() > in_room_) return false;
  std::memcpy(reinterpret_cast<void*>(in_at_), in.data(), in.size());
  return g_->send(renderer_, IpcRequest::cmif(4).a(in_at_, in.size()).b(out_at_, b_->OutputSize()).b(0, 0)).result ==
         0;
}

uint64_t Sound::rendered() {
  if (renderer_ == 0 || !update()) return last_;
  // The reply holds a 64-byte header, then a status for each memory pool, half the size of the
  // record sent in, then 16 bytes for each voice. The clock voice's entry is therefore 16 * 2 = 32
  // bytes into the voice part, and its first 8 bytes are the played samples.
  const uint64_t status = out_at_ + 64 + b_->pools.size() / 2 + 16 * kClockVoice;
  std::memcpy(&last_, reinterpret_cast<const void*>(status), 8);
  return last_;
}

// The count is refreshed before each wait, so when the sound is already far enough the call costs
// one update and no wait. Without a started renderer it returns straight away.
void Sound::keep_pace(uint64_t samples) {
  if (renderer_ == 0 || event_ == 0) return;
  for (int i = 0; i < kPaceWaits && rendered() < samples; ++i) {
    if (!g_->wait(event_)) break;
    // The event stays signalled until it is reset; without this the next wait would return at once
    // and the loop would use up its tries without any time passing.
    ctx_->x[0] = event_;
    guest_svc(ctx_, kSvcResetSignal);
  }
}

void Sound::close() {
  if (renderer_ == 0) return;
  // Stops the renderer before its handle is closed. Clearing the handle then makes a second close
  // do nothing and lets rendered() answer the last count without a request.
  g_->send(renderer_, IpcRequest::cmif(6));
  g_->client().close(renderer_);
  renderer_ = 0;
}

// ---- the saves ----

constexpr uint32_t kSlotHeader = 16;
constexpr const char* kSlotPath = "/slot.bin";
constexpr const char* kMetaPath = "/meta.txt";

// FNV-1a over 32 bits. The slot's header stores it for the payload alone; the header's own fields
// are checked one by one in load.
uint32_t checksum(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// The starting user's account save, two files committed together: the
// slot (a header of magic, number, size and checksum, then the payload)
// and a line naming the same number.
class Save {
 public:
  bool open(Guest& g, Heap& heap);
  // The number of the save found, 0 for none; prints what it found.
  uint32_t load();
  bool commit(uint32_t n);

 private:
  // Requests with a path share one guest buffer, so each must be sent before the next is built.
  // The length counts the closing zero, and the path with that zero has to fit in 0x300 bytes.
  IpcRequest with_path(uint32_t cmd, const std::string& path) {
    std::memset(reinterpret_cast<void*>(path_at_), 0, 0x300);
    std::memcpy(reinterpret_cast<void*>(path_at_), path.c_str(), path.size() + 1);
    return IpcRequest::cmif(cmd).x(path_at_, static_cast<uint32_t>(path.size() + 1));
  }
  bool write_file(const std::string& path, const uint8_t* bytes, size_t n);
  // The file's bytes; false when it cannot be read.
  bool read_file(const std::string& path, std::vector<uint8_t>* out);

  Guest* g_ = nullptr;
  uint32_t fs_ = 0;
  // `buffer_at_` serves both reading and writing and has room for exactly one slot file, the
  // larger of the two files.
  uint64_t path_at_ = 0, buffer_at_ = 0;
};

bool Save::open(Guest& g, Heap& heap) {
  g_ = &g;
  path_at_ = heap.take(0x300);
  buffer_at_ = heap.take(kSlotHeader + scene::kSavePayload);
  const uint32_t acc = g.client().service("acc:u0");
  const IpcReply user = g.send(acc, IpcRequest::cmif(4));
  const uint32_t fsp = g.client().service("fsp-srv");
  if (user.result != 0 || fsp == 0 || path_at_ == 0 || buffer_at_ == 0) return false;
  uint8_t raw[72] = {};
  raw[0] = 1;  // the user's storage
  const uint64_t uid[2] = {user.u64(0), user.u64(8)};
  // The save's 64-byte description starts at byte 8 of the request, and the user id sits 8 bytes
  // into it, at bytes 16 to 31.
  std::memcpy(raw + 8 + 8, uid, 16);
  raw[8 + 32] = 1;  // an account save
  fs_ = g.object(fsp, IpcRequest::cmif(51).bytes(raw, sizeof raw));
  if (fs_ != 0) return true;
  // A first start: the save is made, as a game makes it, then opened.
  uint8_t create[144] = {};
  // The same 64 bytes describe the save in both requests, so the save made here is the one the
  // second open asks for.
  std::memcpy(create, raw + 8, 64);
  // 1 MiB for the data and, below, as much for the journal; both files of a commit have to fit in
  // them.
  put<int64_t>(create, 64, int64_t{1} << 20);  // size
  put<int64_t>(create, 72, int64_t{1} << 20);  // journal
  if (g.send(fsp, IpcRequest::cmif(22).bytes(create, sizeof create)).result != 0) return false;
  fs_ = g.object(fsp, IpcRequest::cmif(51).bytes(raw, sizeof raw));
  return fs_ != 0;
}

bool Save::write_file(const std::string& path, const uint8_t* bytes, size_t n) {
  g_->send(fs_, with_path(0, path).u64(0).u64(0));  // there already after the first save
  const uint32_t file = g_->object(fs_, with_path(8, path).u32(6));
  if (file == 0) return false;
  std::memcpy(reinterpret_cast<void*>(buffer_at_), bytes, n);
  // The size is set to `n` first, so a longer file from an earlier save leaves no old bytes at its
  // end. Then the bytes are written at offset 0 and flushed; the first step to fail skips the
  // rest, and the file is closed either way.
  const bool ok = g_->send(file, IpcRequest::cmif(3).u64(n)).result == 0 &&
                  g_->send(file, IpcRequest::cmif(1).u32(0).u32(0).u64(0).u64(n).a(buffer_at_, n)).result == 0 &&
                  g_->send(file, IpcRequest::cmif(2)).result == 0;
  g_->client().close(file);
  return ok;
}

// `out` is filled only on success. A file larger than a slot would not fit the shared buffer, so
// it counts as unreadable, and a read that returns fewer bytes than the file's size fails as well.
bool Save::read_file(const std::string& path, std::vector<uint8_t>* out) {
  const uint32_t file = g_->object(fs_, with_path(8, path).u32(1));
  if (file == 0) return false;
  const IpcReply size = g_->send(file, IpcRequest::cmif(4));
  const uint64_t n = size.u64(0);
  bool ok = size.result == 0 && n <= kSlotHeader + scene::kSavePayload;
  if (ok) {
    const IpcReply r = g_->send(file, IpcRequest::cmif(0).u32(0).u32(0).u64(0).u64(n).b(buffer_at_, n));
    ok = r.result == 0 && r.u64(0) == n;
    const auto* p = reinterpret_cast<const uint8_t*>(buffer_at_);
    if (ok) out->assign(p, p + n);
  }
  g_->client().close(file);
  return ok;
}

uint32_t Save::load() {
  std::vector<uint8_t> slot, meta;
  // Both files are read before anything is judged, so that no save at all can be told apart from
  // one that lost a file.
  const bool has_slot = read_file(kSlotPath, &slot), has_meta = read_file(kMetaPath, &meta);
  // Answers 0 like a missing save, so after a broken one the game counts its commits from 1 again.
  const auto broken = [](const char* why) {
    std::printf("guest: road save broken (%s)\n", why);
    std::fflush(stdout);
    return 0u;
  };
  if (!has_slot && !has_meta) {
    say("road save none");
    return 0;
  }
  if (!has_slot || !has_meta) return broken("one of its two files is missing");
  uint32_t head[4] = {};
  if (slot.size() < kSlotHeader) return broken("the slot is short");
  std::memcpy(head, slot.data(), kSlotHeader);
  // The size field must be proved right before the checksum and the payload loop use it as their
  // length; otherwise they could read past the end of the slot.
  if (head[0] != scene::kSaveMagic || head[2] != scene::kSavePayload || slot.size() != kSlotHeader + head[2])
    return broken("the slot's header is wrong");
  if (checksum(slot.data() + kSlotHeader, head[2]) != head[3]) return broken("the slot's checksum is wrong");
  // A payload can be regenerated from its save's number, so this also catches bytes that match
  // their checksum but belong to a different save.
  for (uint32_t i = 0; i < head[2]; ++i)
    if (slot[kSlotHeader + i] != scene::save_byte(head[1], i)) return broken("the payload is not its save's");
  const std::string line(meta.begin(), meta.end());
  // The check on committing two files together: a slot from save 5 beside a line from save 4 would
  // show that half a commit was kept.
  if (line != "save " + std::to_string(head[1]) + "\n") return broken("the two files disagree");
  std::printf("guest: road save loaded %u whole\n", head[1]);
  std::fflush(stdout);
  return head[1];
}

bool Save::commit(uint32_t n) {
  std::vector<uint8_t> slot(kSlotHeader + scene::kSavePayload);
  for (uint32_t i = 0; i < scene::kSavePayload; ++i) slot[kSlotHeader + i] = scene::save_byte(n, i);
  // The checksum is taken from the payload, so the loop above has to have filled it in before the
  // header is built.
  const uint32_t head[4] = {scene::kSaveMagic, n, scene::kSavePayload,
                            checksum(slot.data() + kSlotHeader, scene::kSavePayload)};
  std::memcpy(slot.data(), head, kSlotHeader);
  const std::string meta = "save " + std::to_string(n) + "\n";
  // Both files are written before the one commit request, which makes them lasting together. If
  // either write fails the commit is not sent, so the save before it is still the committed one.
  if (!write_file(kSlotPath, slot.data(), slot.size()) ||
      !write_file(kMetaPath, reinterpret_cast<const uint8_t*>(meta.data()), meta.size()) ||
      g_->send(fs_, IpcRequest::cmif(10)).result != 0)
    return false;
  std::printf("guest: road save %u committed\n", n);
  std::fflush(stdout);
  return true;
}

}  // namespace

void road_setup(zolt::game::GameDescriptor& descriptor) {
  const char* mode = std::getenv("BRV_TEST_MODE");
  // Other modes leave the descriptor as it is. The probe table is a constant with static lifetime,
  // so keeping a pointer to it is fine after this returns.
  if (mode && std::string(mode) == "road") descriptor.probes = &kRoadProbes;
}

void road_modules(zolt::test::GameModules& m) { m.main.function(kFrameSite, frame_site); }

// Sets up heap, save, screen and sound, then runs one loop in a fixed order: harness frame, input,
// clock, entropy, picture, save, sound. Only a missing heap ends the game early, with x0 = 1.
void road_run(Ctx* ctx) {
  say("road");
  Heap heap;
  if (!heap.open(ctx)) {
    note("heap");
    ctx->x[0] = 1;
    return;
  }
  auto* player = reinterpret_cast<Player*>(heap.take(sizeof(Player)));
  std::memset(player, 0, sizeof *player);
  // Published once the record is zeroed; from here on the harness's probe can read it.
  g_player.store(reinterpret_cast<uint64_t>(player));

  Guest g(ctx);
  Save save;
  const bool saves = save.open(g, heap);
  uint32_t saved = 0;
  if (saves) {
    saved = save.load();
  } else {
    say("road save none");
    note("save");
  }
  Screen screen;
  // The results of this and of sound.open are not needed here: draw tests `ok_` and keep_pace
  // tests its handles, so a part that failed is skipped each frame.
  screen.open(ctx);
  Sound sound;
  sound.open(ctx, g, heap);

  const long frames = env_int("BRV_TEST_ROAD_FRAMES", 300);
  const double hz = static_cast<double>(guest_mrs(ctx, zolt::kSysregCounterFrequency));
  // Read after the setup, so the time spent opening the save, screen and sound does not count as
  // in-game time.
  uint64_t last = guest_mrs(ctx, zolt::kSysregVirtualCounter);
  long k = 0;
  for (; k < frames; ++k) {
    // The harness takes its frame before this frame's update, so it sees the state the previous
    // frame left; on the first one the player is still all zero.
    zolt::test::call(*ctx, zolt::test::kMainBase + kFrameSite);
    zolt::hid::InputSnapshot snapshot;
    // Without an input source the snapshot stays as it was constructed, and the loop goes on from
    // there.
    if (const auto source = zolt::hid::input_source()) source->poll(snapshot);
    const zolt::hid::StickValue s = steer(snapshot.pads[0]);
    // Full deflection moves the player by kSpeed in a frame. The step is per frame and not scaled
    // by time, so the same input over the same frames gives the same path.
    player->pos[0] += static_cast<float>(s.x) / 32767.0f * scene::kSpeed;
    player->pos[2] += static_cast<float>(s.y) / 32767.0f * scene::kSpeed;
    const uint64_t now = guest_mrs(ctx, zolt::kSysregVirtualCounter);
    // The ticks are subtracted as integers before the division, which keeps small steps exact
    // however large the counter is. At 19,200,000 ticks a second, an advance of 320,000 adds 1/60
    // of a second.
    player->igt += static_cast<double>(now - last) / hz;
    last = now;
    ctx->x[1] = kInfoRandomEntropy;
    ctx->x[2] = 0;
    // The index of the entropy word goes round from 0 to 7, so frame 8 asks for the same word as
    // frame 0.
    ctx->x[3] = static_cast<uint64_t>(k % 8);
    guest_svc(ctx, kSvcGetInfo);
    // The new word is mixed in and the result multiplied, so the value depends on the words of
    // earlier frames and on their order; one different word changes what follows.
    player->mix = (player->mix ^ ctx->x[1]) * 0x100000001B3ull;
    player->mixed = 1;
    player->steps += 1;

    // Drawn after the move, so the picture shows the position this frame reached.
    screen.draw(static_cast<int>(k), scene::player_shift(player->pos[0]));
    // With k + 1 the first commit comes after a full kFramesPerSave frames and not at frame 0.
    // Numbers go on from the save that was loaded: after save 4 comes 5. The number also advances
    // when a commit fails.
    if (saves && (k + 1) % scene::kFramesPerSave == 0 && !save.commit(++saved)) note("save commit");
    // The target counts from the start of the sound, not from the last frame, so a slow frame is
    // made up by shorter waits after it and the error does not add up.
    sound.keep_pace(static_cast<uint64_t>(k + 1) * scene::kSamplesPerFrame);
  }
  screen.finish();
  sound.close();
  // After the loop k equals the frames asked for, or 0 when that count was zero or negative.
  std::printf("guest: road done %ld frames\n", k);
  std::fflush(stdout);
  // The guest's result comes from the environment, 0 unless set, so a test can choose the code
  // that a finished run ends with.
  ctx->x[0] = static_cast<uint64_t>(env_int("BRV_TEST_EXIT", 0));
}

}  // namespace testgame
