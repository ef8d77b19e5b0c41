// The game's NVNtextureBuilder and NVNtextureView, held in its own memory in
// the console's encodings, and their decoded forms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/gpu/texture_view.h"

struct NVNtextureBuilder {
  uint8_t bytes[128];
};
struct NVNtextureView {
  uint8_t bytes[16];
};

namespace zolt::nvn::gpu {

// Byte offsets inside the builder.
namespace texture_builder {
constexpr size_t kDevice = 0, kPool = 8, kOffset = 16, kStride = 24, kPackagedData = 32, kPackagedLayout = 40,
                 kGlName = 48, kFlags = 52, kTarget = 56, kWidth = 60, kHeight = 64, kDepth = 68, kLevels = 72,
                 kSamples = 76, kFormat = 80, kSwizzle = 84, kDepthStencil = 100, kPackagedPresent = 104;
}
// Byte offsets inside the view.
namespace texture_view {
constexpr size_t kBaseLevel = 0, kLevelCount = 2, kFirstLayer = 4, kLayerCount = 6, kFormat = 8, kSwizzle = 10,
                 kTarget = 12, kDepthStencil = 13, kSetMask = 14, kZero = 15;
enum : uint8_t { kLevels = 1, kLayers = 2, kFormatBit = 4, kSwizzleBit = 8, kDepthStencilBit = 16, kTargetBit = 32 };
}  // namespace texture_view

// Builder flag bits the layout and the texture read.
constexpr uint32_t kTextureFlagLinear = 0x10;
constexpr uint32_t kTextureFlagSparse = 0x20;

// What a draw sampling the texture reads (the swizzle, depth-stencil mode
// and target) leads: a texture's first cache line holds it.
struct TextureBuilderInfo {
  int32_t swizzle[4];
  int32_t depth_stencil_mode;
  int32_t target;
  uint64_t device;
  uint32_t flags;
  int32_t width;
  int32_t height;
  int32_t depth;
  int32_t levels;
  int32_t samples;
  int32_t format;
  uint64_t memory_pool;
  uint64_t offset;
  uint64_t stride;
  uint64_t packaged_data;
  uint64_t packaged_layout;  // the 8 bytes as stored
  bool packaged_layout_present;
  int32_t gl_name;
};

}  // namespace zolt::nvn::gpu
