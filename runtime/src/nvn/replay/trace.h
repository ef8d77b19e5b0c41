// The one-frame trace's pictures: snapshots of the targets (and, when
// asked, the sampled textures) after chosen draws of the traced present,
// written out with every target it drew into once the present is done.
#pragma once

#include <cstddef>
#include <string>

namespace zolt::nvn::gpu {
class Texture;
}
namespace zolt::nvn::gpu {
struct Frame;
}

namespace zolt::nvn::replay {

// After every recorded draw; nothing outside a traced present.
void trace_snap_after_draw();
// trace_dump_targets (replay.h) writes what the traced present kept.

// "t%u:%s %dx%dx%d L%u/%u%s%s" of a texture, "-" for none, at most `size`
// bytes with its zero; returns `buffer`.
char* tex_desc(const gpu::Texture* texture, char* buffer, size_t size);

// The texture pipeline's dumps the trace writes through.
struct TraceDumps {
  int (*record)(gpu::Texture* texture, gpu::Frame& frame);
  bool (*write)(int snapshot, const std::string& name, std::string* result);
  bool (*dump)(gpu::Texture* texture, const std::string& name, std::string* result);
};

namespace detail {
// Tests: stand-ins for the dumps; null restores the texture pipeline's.
void set_trace_dumps(const TraceDumps* dumps);
// The snapshot settings are read again at the next traced draw.
void trace_reset();
}  // namespace detail

}  // namespace zolt::nvn::replay
