// Process-wide counters that readers compare with a saved value instead of
// rescanning pools: raised by every texture registration or initialisation
// (the scan epoch) and by every texture or sampler registration and every
// change of a texture's image (the binding generation).
#pragma once

#include <atomic>
#include <cstdint>

namespace zolt::nvn::gpu {

extern std::atomic<uint64_t> g_tex_scan_epoch;
extern std::atomic<uint64_t> g_bind_gen;

}  // namespace zolt::nvn::gpu
