// CPU-write detection: uploaded textures' pages are write-watched so that a
// plain CPU store into them brings a new upload, without a flush.
#pragma once

#include <chrono>
#include <cstdint>

#include "kernel/ww.h"

namespace zolt::nvn::gpu {
class Texture;
}
namespace zolt::nvn::texture {

// The watch over the whole guest heap, made on the first call; null when
// watching is off or there is no heap.
mem::ww::Region* tex_ww();

namespace detail {
// Tests: answers whether the runtime runs under Wine (null: the host's answer).
void set_wine_probe(bool (*probe)());
// Tests: called on the arm worker just before it arms a job's pages.
void set_before_async_arm(void (*hook)(gpu::Texture* texture));
// Tests: waits until the arm worker has no job queued or running; false
// when that did not happen within `timeout`.
bool wait_arms_idle(std::chrono::milliseconds timeout);
// Tests: forgets the watch (destroyed) so the next tex_ww reads its setting again.
void reset_tex_ww_for_tests();
uint64_t arms_async();
uint64_t rewritten_before_arm();
}  // namespace detail

}  // namespace zolt::nvn::texture
