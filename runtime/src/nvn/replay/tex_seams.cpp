/*
 * Satisfies two texture calls minimally: the sparse bind does nothing, and the converting copy
 * fails with a reason.
 */
#include "nvn/replay/tex_seams.h"

namespace zolt::nvn::be::gpu {

void tex_sparse_before_copy(Texture*, uint32_t, uint32_t) {}

bool tex_copy_buffer_converted(Texture*, Frame&, VkBuffer, const VkBufferImageCopy&, bool, const char** reason) {
  if (reason) *reason = "no converting copy in this back end";
  return false;
}

}  // namespace zolt::nvn::be::gpu
