// Topic "prompts" of mode "brv" (brv_prompts_mode.cpp): the atlas the game
// draws its A prompt from, shared with the test that checks it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ctx.h"

namespace testgame {

constexpr uint32_t kAtlasSize = 128;
constexpr uint32_t kSpriteX = 32, kSpriteY = 16, kSpriteSize = 16;

// The atlas's level 0 as the game ships it: BC7 blocks in rows, a pattern
// of bytes (mode 6 blocks, so every one decodes).
inline std::vector<uint8_t> atlas_blocks() {
  std::vector<uint8_t> b(size_t(kAtlasSize / 4) * (kAtlasSize / 4) * 16);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x5A + i * 7);
  for (size_t i = 0; i < b.size(); i += 16) b[i] = 0x40;
  return b;
}

void brv_prompts_topic(Ctx* ctx);

}  // namespace testgame
