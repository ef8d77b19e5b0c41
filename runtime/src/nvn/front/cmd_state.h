// Test seams of the state and work commands.
#pragma once

#include <cstdint>

namespace zolt::nvn::gpu {
class TexturePool;
}

namespace zolt::nvn::front {

using gpu::TexturePool;

namespace detail {
// Where texture binds report their handles; null restores the texture
// pipeline's textures_note_bound.
using NoteBound = void (*)(TexturePool* pool, const uint64_t* handles, int count);
void set_note_bound_for_test(NoteBound fn);
// Whether debug-group records are written; -1 asks the device again.
void set_debug_labels_for_test(int value);
}  // namespace detail

}  // namespace zolt::nvn::front
