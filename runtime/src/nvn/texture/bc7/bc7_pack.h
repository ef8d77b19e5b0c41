// One BC7 block's chosen encoding and its bits.
#pragma once

#include <cstdint>

namespace zolt::nvn::texture::bc7 {

// What a block is encoded as, before the anchor texels are made to fit:
// endpoints quantised to the mode's bits (without p-bits), per subset,
// endpoint and channel (3 is alpha); in modes 4 and 5, `idx` indexes the
// colour and `idx2` the alpha, whatever the index selector says.
struct Encoding {
  int mode = 6;
  int partition = 0;
  int rotation = 0;
  int isel = 0;
  int q[3][2][4] = {};
  int p[3][2] = {};
  uint8_t idx[16] = {};
  uint8_t idx2[16] = {};
};

// The block's 16 bytes. Where an anchor texel's index has its top bit set,
// the subset's endpoints swap and its indices mirror, which decodes alike.
void pack(Encoding e, uint8_t out[16]);

}  // namespace zolt::nvn::texture::bc7
