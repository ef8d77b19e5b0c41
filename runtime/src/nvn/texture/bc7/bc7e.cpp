#include "nvn/texture/bc7/bc7e.h"

#include <algorithm>

namespace zolt::nvn::texture::bc7 {

// Picks the instruction set once, before any worker encodes.
void init() { compress_blocks(0, nullptr, nullptr, Params{}); }

Params preset(int quality, bool perceptual) {
  Params p;
  quality = std::clamp(quality, 0, 6);
  // Fully fitted partitions, few of them: the ranking puts the winner among
  // the first few nearly always.
  static constexpr int kPartitions[7] = {0, 2, 3, 4, 8, 16, 32};
  static constexpr int kPartitions3[7] = {0, 0, 0, 0, 4, 8, 16};
  static constexpr int kRefine[7] = {1, 1, 1, 1, 2, 2, 3};
  static constexpr int kPolish[7] = {0, 1, 1, 1, 1, 1, 2};
  static constexpr int kPolishPartitioned[7] = {0, 0, 0, 0, 1, 1, 1};
  p.mode6_only = quality == 0;
  p.partitions = kPartitions[quality];
  p.partitions3 = kPartitions3[quality];
  p.refine = kRefine[quality];
  p.polish = kPolish[quality];
  p.polish_partitioned = kPolishPartitioned[quality];
  p.try_mode3 = quality >= 2;
  p.try_mode4 = quality >= 2;
  p.opaque_rotations = quality >= 5;
  if (perceptual) {
    p.weights[0] = 0.6f;
    p.weights[1] = 1.0f;
    p.weights[2] = 0.3f;
    p.weights[3] = 1.0f;
  }
  return p;
}

}  // namespace zolt::nvn::texture::bc7
