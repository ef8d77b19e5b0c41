// Texture images turned into files for diagnostics: snapshots recorded
// during a traced frame and written later, dumps of render targets, and
// what preparation makes of a guest texture. Render thread only.
#pragma once

#include <cstdint>
#include <string>

namespace zolt::nvn::gpu {
class Texture;
}
namespace zolt::nvn::gpu {
struct Frame;
}

namespace zolt::nvn::texture {

inline constexpr uint32_t kNoSnapshot = 0xFFFFFFFF;

// Records a copy of level 0, every layer (or depth slice) stacked one below
// the other, into the frame's command buffer; the snapshot's index, or
// kNoSnapshot.
uint32_t snapshot_record(gpu::Texture* texture, gpu::Frame& frame);
// The same for block-compressed images: every level's blocks as they are.
uint32_t snapshot_record_raw(gpu::Texture* texture, gpu::Frame& frame);
// Writes a recorded snapshot once its GPU work is complete (it does not
// wait): a PNG, plus `path`.bin of the texel bytes for depth and 16-bit
// UNORM images, or the raw bytes. `description` gets a one-line summary.
bool snapshot_write(int index, const std::string& path, std::string* description = nullptr);
// Level 0, layer 0 as a PNG; waits for the GPU itself.
bool dump_texture(gpu::Texture* texture, const std::string& path, std::string* description = nullptr);
// Writes `folder`/t<id>.txt and .bin with the texture's prepared form,
// once per texture id.
void trace_dump_prepared(gpu::Texture* texture, const std::string& folder);

namespace detail {
// Tests of the trace: diverts snapshot_record_raw and trace_dump_prepared.
struct DumpTap {
  int (*snapshot)(gpu::Texture* texture) = nullptr;
  void (*dump)(gpu::Texture* texture, const std::string& folder) = nullptr;
};
void set_dump_tap(const DumpTap& tap);
}  // namespace detail

}  // namespace zolt::nvn::texture
