// The block encoder behind a2b_encode_bc7, replaceable by tests that need
// blocks the project's encoder never makes (an opaque block left
// translucent). Set while no encode runs; nullptr puts the project's back.
#pragma once

#include <cstdint>

#include "nvn/texture/bc7/bc7e.h"

namespace zolt::nvn::texture::a2b_detail {

using BlockEncoder = void (*)(uint32_t count, uint8_t* out, const uint8_t* pixels, const bc7::Params& params);
void set_block_encoder(BlockEncoder encoder);

}  // namespace zolt::nvn::texture::a2b_detail
