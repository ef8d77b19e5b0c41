// Test-game mode "nvn-present" (present_mode.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/ctx.h"
#include "guest/nvn_kit.h"

namespace testgame {

// A guest's screen through the NVN entry points: a device, a queue, a
// memory pool and a window of two pitch-linear RGBA8 textures of one
// picture. One per process.
class NvnScreen {
 public:
  using Texel = void (*)(int x, int y, uint8_t* rgba);
  // Prints "guest: nvn <what> failed" for each step that failed.
  bool open(Ctx* ctx, int width, int height, Texel texel);
  // Acquires a texture and presents it; false when none was acquired.
  bool present();
  // FNV-1a (32 bits) of the RGBA texels, row by row, of the texture
  // presented last, as nvnTextureReadTexels gives them back; 0 before the
  // first present.
  uint32_t shown_digest();
  // Waits for the queue and the screenshots it asked for.
  void finish();

 private:
  uint64_t call(const char* name, std::initializer_list<zolt::test::NvnArg> args);
  Ctx* ctx_ = nullptr;
  int width_ = 0, height_ = 0;
  int32_t shown_ = -1;
};

// FNV-1a (32 bits) of `n` bytes.
uint32_t fnv1a32(const uint8_t* bytes, size_t n);

void present_mode(Ctx* ctx);

}  // namespace testgame
