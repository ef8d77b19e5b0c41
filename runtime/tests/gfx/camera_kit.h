// Camera blocks as the game writes them: a perspective projection and a
// rigid view, their product in floats 0..15 and the view in 52..67.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gfx/temporal_camera.h"

namespace temporaltest {

namespace ex = zolt::gfx;

// OpenGL-style: depth -1..1 for view distances n..f looking down -z.
inline ex::M4 perspective(double fy, double aspect, double n, double f) {
  ex::M4 p;
  p.at(0, 0) = fy / aspect;
  p.at(1, 1) = fy;
  p.at(2, 2) = -(f + n) / (f - n);
  p.at(2, 3) = -2 * f * n / (f - n);
  p.at(3, 2) = -1;
  return p;
}

// Reversed 0..1 depth (1 at the near plane, 0 at infinity).
inline ex::M4 reversed_infinite(double fy, double aspect, double n) {
  ex::M4 p;
  p.at(0, 0) = fy / aspect;
  p.at(1, 1) = fy;
  p.at(2, 2) = 0;
  p.at(2, 3) = n;
  p.at(3, 2) = -1;
  return p;
}

// A view that puts the camera at `pos`, turned by `yaw` radians about y.
inline ex::M4 view_at(double x, double y, double z, double yaw = 0) {
  ex::M4 rot = ex::M4::identity();
  rot.at(0, 0) = std::cos(yaw);
  rot.at(0, 2) = -std::sin(yaw);
  rot.at(2, 0) = std::sin(yaw);
  rot.at(2, 2) = std::cos(yaw);
  ex::M4 move = ex::M4::identity();
  move.at(0, 3) = -x;
  move.at(1, 3) = -y;
  move.at(2, 3) = -z;
  return ex::mul(rot, move);
}

inline std::vector<uint32_t> camera_block(const ex::M4& projection, const ex::M4& view, size_t words = 68) {
  std::vector<uint32_t> block(std::max<size_t>(words, 68), 0);
  const ex::M4 vp = ex::mul(projection, view);
  for (int i = 0; i < 16; ++i) {
    block[i] = std::bit_cast<uint32_t>(static_cast<float>(vp.m[i]));
    block[52 + i] = std::bit_cast<uint32_t>(static_cast<float>(view.m[i]));
  }
  block.resize(words);
  return block;
}

inline float word(const std::vector<uint32_t>& b, size_t i) { return std::bit_cast<float>(b[i]); }

}  // namespace temporaltest
