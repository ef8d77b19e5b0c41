// The decoded form of a game NVNtextureView, as command-list records and
// texture-pool entries carry it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt::nvn::gpu {

// Plain data: `{}` is all zero, as a record's unused view is.
struct TextureViewInfo {
  bool levels_set;
  bool layers_set;
  bool format_set;
  bool swizzle_set;
  bool depth_stencil_mode_set;
  bool target_set;
  int32_t base_level;
  int32_t level_count;
  int32_t first_layer;
  int32_t layer_count;
  uint32_t format;
  uint32_t swizzle[4];  // codes: 2 red, 3 green, 4 blue, 5 alpha
  uint32_t depth_stencil_mode;
  uint32_t target;
};

// The view of a game that passed none: zero but for the identity swizzle.
constexpr TextureViewInfo identity_view() {
  TextureViewInfo v{};
  v.swizzle[0] = 2;
  v.swizzle[1] = 3;
  v.swizzle[2] = 4;
  v.swizzle[3] = 5;
  return v;
}

static_assert(sizeof(TextureViewInfo) == 52);
static_assert(offsetof(TextureViewInfo, base_level) == 8);
static_assert(offsetof(TextureViewInfo, format) == 24);
static_assert(offsetof(TextureViewInfo, swizzle) == 28);
static_assert(offsetof(TextureViewInfo, target) == 48);

}  // namespace zolt::nvn::gpu
