// What the pools need of the texture pipeline, in least forms until the
// texture pipeline offers them: the lock that keeps its write-watch arming
// apart from imports, its setup coalescing switch, and the forgetting of
// the buffer views it caches per buffer.
#pragma once

#include <volk.h>

#include <mutex>

namespace zolt::nvn::be::gpu {

std::mutex& pool_tex_arm_import_mutex();
// The texture pipeline's names for the same.
inline std::mutex& tex_arm_import_mutex() { return pool_tex_arm_import_mutex(); }
bool pool_setup_coalesce_on();
inline bool setup_coalesce_on() { return pool_setup_coalesce_on(); }
// No views are cached per buffer yet: nothing to forget.
inline void buffer_views_forget(VkBuffer) {}

}  // namespace zolt::nvn::be::gpu
