// The textured frame of test-game mode "nvn-textured": what its guest
// draws, shared with the test that computes the same picture on the CPU.
// Two 8 x 8 textures, an RGBA8 one and an ASTC 4x4 one, each shown on a
// 96 x 96 quad of a 270 x 270 window texture, sampled at texel centres.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "nvn/texture/astc_blocks.h"

namespace testgame::textured {

constexpr int kSize = 270;     // the window textures and the offscreen output
constexpr int kTexels = 8;     // both textures are kTexels x kTexels
constexpr int kQuad = 96;      // pixels per quad side: 12 per texel
constexpr int kFrames = 3;     // presented; the last one is the one compared
constexpr uint32_t kVertexSeed = 131, kFragmentSeed = 132;  // the shaders' code blocks
constexpr uint32_t kCodeSize = 0x400;

// The clear colour, in 8-bit steps so that it converts exactly.
constexpr std::array<uint8_t, 4> kClear{51, 26, 77, 255};

// Quad 0 shows the RGBA8 texture, quad 1 the ASTC one; render-target
// pixels (row 0 is the target's first row), chosen so that at a render
// scale of 0.67 no edge and no texel boundary meets a pixel centre.
struct Quad {
  int x0, y0;
};
constexpr Quad kQuads[2] = {{37, 137}, {137, 37}};

// Texel (x, y) of the RGBA8 texture; row 0 is the first row written.
inline std::array<uint8_t, 4> rgba8_texel(int x, int y) {
  return {static_cast<uint8_t>(20 + x * 29), static_cast<uint8_t>(230 - y * 27),
          static_cast<uint8_t>((x * 53 + y * 97) % 256), 255};
}

// The ASTC texture's four blocks in row order: RGB endpoints with a 4 x 4
// grid of 2-bit weights each, so no block is flat.
inline std::vector<uint8_t> astc_blocks() {
  std::vector<uint8_t> out;
  for (int b = 0; b < 4; ++b) {
    std::array<uint8_t, 8> v{};
    for (int i = 0; i < 6; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>((b * 71 + i * 43 + (i % 2) * 120) % 256);
    std::array<uint8_t, 16> w{};
    for (int t = 0; t < 16; ++t) w[static_cast<size_t>(t)] = static_cast<uint8_t>((t * 3 + b + t / 4) % 4);
    const astcref::Block k = astcref::direct(8, v, w);
    out.insert(out.end(), k.begin(), k.end());
  }
  return out;
}

}  // namespace testgame::textured
