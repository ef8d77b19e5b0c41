// The texture handles the next draws of a list bind, read a few draws
// ahead of the walk, so that their pool entries, textures and texture
// records are on their way into the cache before the draw that reads them
// asks. Hints only: what a draw reads is resolved as ever when it runs.
// Render thread only.
#pragma once

#include <cstdint>

namespace zolt::nvn::replay {

struct RenderContext;

constexpr int kAheadDraws = 3;
constexpr int kAheadHandles = 8;

// The texture handles bound before one draw, since the draw before it.
struct AheadGroup {
  const uint8_t* draw = nullptr;  // the draw's record
  uint32_t count = 0;
  uint64_t handles[kAheadHandles] = {};
};

// The groups of the kAheadDraws draws from `from` on (fewer where the list
// ends first). The walk stops at a record too short or too long for what
// is left, as the interpreter does, and after a bounded run of records
// without a draw.
struct AheadHandles {
  AheadGroup groups[kAheadDraws];
  uint32_t count = 0;
};
AheadHandles handles_ahead(const uint8_t* from, const uint8_t* end);

// One walk's look-ahead, each record read once: at every draw it starts
// the next draw's texture records, the second's textures and the third's
// pool entries, each through what the stage before brought in.
class LookAhead {
 public:
  // At the draw record `draw` of a list ending at `end`.
  void at_draw(RenderContext& rc, const uint8_t* draw, const uint8_t* end);

 private:
  AheadGroup groups_[kAheadDraws];
  uint32_t first_ = 0, filled_ = 0;
  const uint8_t* scanned_ = nullptr;  // null: no further draw in reach
};

}  // namespace zolt::nvn::replay
