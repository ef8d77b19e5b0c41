// BRV_TEST_MODE=nvn-present: the guest makes a device, a queue, a heap
// memory pool, a pitch-linear 48x36 RGBA8 texture pair written with
// nvnTextureWriteTexels (texel (x, y) = (x * 5, y * 7, x + y, 255)) and a
// window of the two (NvnScreen), then acquires and presents three frames and waits
// for the queue. It prints:
//   guest: nvn presented <n> frames
#include "game/present_mode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/replace.h"
#include "gfx/renderer.h"
#include "guest/nvn_kit.h"
#include "nvn/front/nvn_loader.h"

namespace testgame {
namespace {

using zolt::test::nvn_call;

constexpr int kWidth = 48, kHeight = 36;
constexpr int kFormatRgba8 = 37;
constexpr int kPitchLinear = 1 << 4;
constexpr uint64_t kPoolBytes = 1 << 20;

// Filled in by NvnScreen::open and read by each later lookup, so open has to run before any other
// NvnScreen method makes a call.
uint64_t g_get_proc = 0;
// The device argument is passed as 0 because the first lookups, such as nvnDeviceInitialize
// itself, come before there is a device.
uint64_t proc(Ctx& ctx, const char* name) { return nvn_call(ctx, g_get_proc, {0, name}); }

struct CopyRegion {
  int32_t x, y, z, width, height, depth;
};

// These objects sit at file scope and not in NvnScreen, which is why there can be one screen per
// process: a second open would initialise the same storage again.
alignas(16) uint8_t g_device[64], g_queue[64], g_pool[64], g_window[64], g_textures[2][256];
alignas(16) uint8_t g_device_builder[64], g_queue_builder[64], g_pool_builder[64], g_window_builder[64],
    g_texture_builder[128];

}  // namespace

// A step that fails is printed and remembered in `ok`, but the steps after it still run, so one
// run can list several failures.
bool NvnScreen::open(Ctx* ctx, int width, int height, Texel texel) {
  zolt::nvn::front::register_all_impls();
  static const char kGetProc[] = "nvnDeviceGetProcAddress";
  g_get_proc = nvn_call(*ctx, zolt::hle_address("nvnBootstrapLoader"), {kGetProc});
  ctx_ = ctx;
  width_ = width;
  height_ = height;
  bool ok = true;
  auto must = [&](uint64_t result, const char* what) {
    if (result == 1) return;
    std::printf("guest: nvn %s failed\n", what);
    ok = false;
  };

  call("nvnDeviceBuilderSetDefaults", {g_device_builder});
  must(call("nvnDeviceInitialize", {g_device, g_device_builder}), "device");
  call("nvnQueueBuilderSetDevice", {g_queue_builder, g_device});
  call("nvnQueueBuilderSetDefaults", {g_queue_builder});
  must(call("nvnQueueInitialize", {g_queue, g_queue_builder}), "queue");

  // Pool storage in the guest's own heap: 4 KiB aligned.
  void* storage = std::aligned_alloc(4096, kPoolBytes);
  std::memset(storage, 0, kPoolBytes);
  call("nvnMemoryPoolBuilderSetDevice", {g_pool_builder, g_device});
  call("nvnMemoryPoolBuilderSetDefaults", {g_pool_builder});
  call("nvnMemoryPoolBuilderSetStorage", {g_pool_builder, storage, kPoolBytes});
  must(call("nvnMemoryPoolInitialize", {g_pool, g_pool_builder}), "pool");

  // Tightly packed rows of four bytes a texel: at width 48, texel (2, 1) starts at byte (1 * 48 +
  // 2) * 4 = 200.
  std::vector<uint8_t> texels(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) texel(x, y, &texels[(static_cast<size_t>(y) * width + x) * 4]);
  void* textures[2] = {g_textures[0], g_textures[1]};
  for (int i = 0; i < 2; ++i) {
    uint8_t* b = g_texture_builder;
    call("nvnTextureBuilderSetDevice", {b, g_device});
    call("nvnTextureBuilderSetDefaults", {b});
    call("nvnTextureBuilderSetTarget", {b, 1});
    call("nvnTextureBuilderSetSize2D", {b, width, height});
    call("nvnTextureBuilderSetFormat", {b, kFormatRgba8});
    call("nvnTextureBuilderSetFlags", {b, kPitchLinear});
    // Each texture gets 64 KiB of the pool. A 48x36 picture needs 48 * 36 * 4 = 6912 bytes before
    // any row padding; one that outgrew 64 KiB would run from texture 0 into texture 1.
    call("nvnTextureBuilderSetStorage", {b, g_pool, static_cast<int64_t>(i) * 65536});
    must(call("nvnTextureInitialize", {textures[i], b}), "texture");
    const CopyRegion region{0, 0, 0, width, height, 1};
    call("nvnTextureWriteTexels", {textures[i], nullptr, &region, texels.data()});
  }

  call("nvnWindowBuilderSetDevice", {g_window_builder, g_device});
  call("nvnWindowBuilderSetDefaults", {g_window_builder});
  call("nvnWindowBuilderSetTextures", {g_window_builder, 2, textures});
  must(call("nvnWindowInitialize", {g_window, g_window_builder}), "window");
  return ok;
}

// `shown_` changes only after a present, so a failed acquire leaves shown_digest on the picture
// presented before it.
bool NvnScreen::present() {
  int32_t index = -1;
  if (call("nvnQueueAcquireTexture", {g_queue, g_window, &index}) != 0) return false;
  call("nvnQueuePresentTexture", {g_queue, g_window, index});
  shown_ = index;
  return true;
}

uint32_t NvnScreen::shown_digest() {
  if (shown_ < 0 || shown_ > 1) return 0;
  std::vector<uint8_t> texels(static_cast<size_t>(width_) * height_ * 4);
  const CopyRegion region{0, 0, 0, width_, height_, 1};
  call("nvnTextureReadTexels", {g_textures[shown_], nullptr, &region, texels.data()});
  return fnv1a32(texels.data(), texels.size());
}

// The product wraps modulo 2^32, which unsigned arithmetic allows and the hash relies on. With no
// bytes the result is the starting value 2166136261.
uint32_t fnv1a32(const uint8_t* bytes, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

// The queue is drained first, so that the screenshots its last presents ask for are known before
// the wait for their writes begins.
void NvnScreen::finish() {
  call("nvnQueueFinish", {g_queue});
  zolt::gfx::wait_screenshot_writes();
}

uint64_t NvnScreen::call(const char* name, std::initializer_list<zolt::test::NvnArg> args) {
  return nvn_call(*ctx_, proc(*ctx_, name), args);
}

void present_mode(Ctx* ctx) {
  NvnScreen screen;
  screen.open(ctx, kWidth, kHeight, [](int x, int y, uint8_t* p) {
    // The casts keep the low eight bits, but nothing wraps at 48x36: the largest values are 47 * 5
    // = 235, 35 * 7 = 245 and 47 + 35 = 82. From x = 52 on, red would start again near 0.
    p[0] = static_cast<uint8_t>(x * 5);
    p[1] = static_cast<uint8_t>(y * 7);
    p[2] = static_cast<uint8_t>(x + y);
    p[3] = 255;
  });
  int presented = 0;
  for (int frame = 0; frame < 3; ++frame) presented += screen.present() ? 1 : 0;
  screen.finish();
  std::printf("guest: nvn presented %d frames\n", presented);
  std::fflush(stdout);
}

}  // namespace testgame
