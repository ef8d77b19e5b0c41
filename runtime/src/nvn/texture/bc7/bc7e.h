// The project's BC7 block encoder: standard BC7 blocks from 4x4 RGBA8
// texels, with seven presets from fastest to slowest. Blocks are encoded
// several at a time, one per SIMD lane, on the widest instruction set the
// processor has.
#pragma once

#include <cstdint>

namespace zolt::nvn::texture::bc7 {

struct Params {
  bool mode6_only = false;       // every block in mode 6 (the fastest preset)
  bool mode6_for_opaque = true;  // opaque blocks may use mode 6
  bool try_mode3 = false;
  bool try_mode4 = false;
  uint32_t mode4_rotation_mask = 0xf;  // bit r: rotation r may be tried
  uint32_t mode5_rotation_mask = 0xf;
  bool opaque_rotations = false;  // opaque blocks try the masks' rotations too (else rotation 0)
  int partitions = 0;   // two-subset partitions fully fitted, best estimates first
  int partitions3 = 0;  // three-subset partitions fitted in modes 0 and 2; 0 tries neither
  int refine = 1;       // least-squares passes per fit
  int polish = 0;              // rounds of nudging one-subset endpoints by one step
  int polish_partitioned = 0;  // the same for the modes with partitions
  float weights[4] = {1, 1, 1, 1};
};

// Once per process before the first encode; cheap to call again.
void init();

// The preset of `quality` (0 fastest to 6 slowest; outside the range the
// nearest end). `perceptual` weighs green over red over blue.
Params preset(int quality, bool perceptual);

// Encodes `count` blocks (at most 64 per call is the intended batch):
// `pixels` holds 16 RGBA8 texels per block, row by row, `out` 16 bytes per
// block. Blocks whose alpha is all 255 never use mode 7. The bytes of a
// block do not depend on the other blocks of the call.
void compress_blocks(uint32_t count, uint8_t* out, const uint8_t* pixels, const Params& params);

// The instruction set the encoder runs on here ("AVX2", "SSE4", "NEON"...).
const char* target_name();

}  // namespace zolt::nvn::texture::bc7
