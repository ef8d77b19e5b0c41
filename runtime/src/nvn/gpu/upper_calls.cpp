#include "nvn/gpu/upper_calls.h"

#include "nvn/gpu/texture.h"

namespace zolt::nvn::gpu {
namespace {

// Written once before the core comes up, read by the render thread after.
UpperCalls g_upper_calls;

}  // namespace

void set_upper_calls(const UpperCalls& calls) { g_upper_calls = calls; }
const UpperCalls& upper_calls() { return g_upper_calls; }

Texture::~Texture() {
  if (g_upper_calls.texture_end) g_upper_calls.texture_end(this);
}

}  // namespace zolt::nvn::gpu
