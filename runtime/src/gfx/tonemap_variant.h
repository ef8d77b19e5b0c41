// HDR tone-map variants of the game's fragment shaders: the game tone-maps
// through 3D lookups that end at display white, so with the HDR path on its
// tone-map shader is rewritten to keep highlights above white. Both
// rewrites recognise that one shader by its instruction pattern; any other
// module gets no variant.
#pragma once

#include <cstdint>
#include <vector>

namespace zolt::gfx {

// A fragment module's HDR variant in `out`, or false to keep the module
// (`out` is then unspecified). Nothing while the HDR path is off.
bool hdr_tonemap_variant(const std::vector<uint32_t>& words, const char* key, std::vector<uint32_t>& out);

// Whether the shader under `key` is the game's tone-map pass; the answer is
// kept per key for the process.
bool hdr_is_tonemap(const std::vector<uint32_t>& words, const char* key);

// The curve variant: the lookup colour times max(scene, 1) per channel.
bool spirv_hdr_tonemap(const std::vector<uint32_t>& words, std::vector<uint32_t>& out);

// The LUT variant: near-white results scaled towards `ratio` as the scene
// value rises above 1.
bool spirv_hdr_tonemap_lut(const std::vector<uint32_t>& words, float ratio, std::vector<uint32_t>& out);

namespace detail {
// Tests: a stand-in for the variant maker; null restores the real one.
void set_hdr_tonemap_for_test(bool (*fn)(const std::vector<uint32_t>& words, const char* key,
                                         std::vector<uint32_t>& out));
}  // namespace detail
}  // namespace zolt::gfx
