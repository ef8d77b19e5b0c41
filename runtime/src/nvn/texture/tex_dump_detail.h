// The picture converter behind snapshots and dumps, reached by tests.
#pragma once

#include <cstdint>
#include <string>

namespace zolt::nvn::texture::detail {

// Turns width x height texels of a picture format into RGBA8, fills
// `stats` with per-channel statistics and writes a PNG to `path` (an empty
// path writes nothing and answers true).
bool convert_png_impl(const uint8_t* bytes, uint32_t format, uint32_t width, uint32_t height, uint32_t depth,
                      uint32_t bpp, uint32_t aspect, const std::string& path, std::string* stats);

}  // namespace zolt::nvn::texture::detail
