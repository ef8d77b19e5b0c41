// HDR tone-map variants of the game's fragment shaders. Until the tone-map
// pass lands no shader gets a variant.
#pragma once

#include <cstdint>
#include <vector>

namespace zolt::extras {
// A fragment module's HDR variant in `out`, or false to keep the module.
bool hdr_tonemap_variant(const std::vector<uint32_t>& words, const char* key, std::vector<uint32_t>& out);
namespace detail {
// Tests: a stand-in for the variant maker; null restores the answer above.
void set_hdr_tonemap_for_test(bool (*fn)(const std::vector<uint32_t>& words, const char* key,
                                         std::vector<uint32_t>& out));
}  // namespace detail
}  // namespace zolt::extras
