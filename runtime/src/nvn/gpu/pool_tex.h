// What the pools share with the texture pipeline: the lock that keeps its
// write-watch arming apart from imports, its setup coalescing switch (both
// kept here, where the pools reach them first), and the forgetting of the
// buffer views it caches per buffer.
#pragma once

#include <volk.h>

#include <mutex>

namespace zolt::nvn::gpu {

std::mutex& pool_tex_arm_import_mutex();
// The texture pipeline's names for the same.
inline std::mutex& tex_arm_import_mutex() { return pool_tex_arm_import_mutex(); }
bool pool_setup_coalesce_on();
inline bool setup_coalesce_on() { return pool_setup_coalesce_on(); }
}  // namespace zolt::nvn::gpu
