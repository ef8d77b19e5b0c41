// ASTC LDR block decoding to 8-bit RGBA, 2D footprints 4x4 to 12x12.
#pragma once

#include <cstdint>

namespace zolt::nvn::be::astc {

// Decodes one 16-byte block into bw x bh texels of RGBA8, row by row
// (`out` holds bw * bh * 4 bytes). Blocks that are not valid LDR blocks
// decode to the format's error colour (magenta) and the call answers false.
// With `srgb` the endpoints widen as sRGB values do; the texels stay
// sRGB-encoded.
bool decode_block(const uint8_t block[16], int bw, int bh, bool srgb, uint8_t* out);

// Decodes whole rows of blocks: `rows` block rows of `blocks_x` blocks into
// an image `width` texels wide, starting at texel row `y0`, clipping at
// `height`. Invalid blocks come out magenta, as the format asks.
void decode_rows(const uint8_t* blocks, uint32_t blocks_x, uint32_t rows, int bw, int bh, bool srgb, uint32_t width,
                 uint32_t height, uint32_t y0, uint8_t* image);

}  // namespace zolt::nvn::be::astc
