#include "gfx/temporal_camera.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "gfx/keys.h"

namespace zolt::gfx {
namespace {

constexpr const char* kTemporalCameraTag = "temporal";

std::atomic<uint32_t> g_phases{0};
std::atomic<float> g_game_jitter_x{0};
std::atomic<float> g_game_jitter_y{0};
std::atomic<bool> g_injected{false};

double word_float(uint32_t w) { return static_cast<double>(std::bit_cast<float>(w)); }

M4 matrix_at(const uint32_t* block, size_t first) {
  M4 out;
  for (int i = 0; i < 16; ++i) out.m[i] = word_float(block[first + i]);
  return out;
}

// A float is not finite when its exponent bits are all ones; the test has
// no early exit so it runs over several words at once.
bool all_finite(const uint32_t* block, size_t first, size_t count) {
  constexpr uint32_t kExponent = 0x7f800000u;
  uint32_t any = 0;
  for (size_t i = first; i < first + count; ++i) any |= (block[i] & kExponent) == kExponent;
  return !any;
}

double row3_dot(const M4& m, int a, int b) {
  return m.at(a, 0) * m.at(b, 0) + m.at(a, 1) * m.at(b, 1) + m.at(a, 2) * m.at(b, 2);
}

double radical_inverse(uint32_t i, uint32_t base) {
  double result = 0, scale = 1.0 / base;
  while (i > 0) {
    result += (i % base) * scale;
    i /= base;
    scale /= base;
  }
  return result;
}

// Adds (dx, dy) times row 3 to rows 0 and 1 of the float matrix at `first`.
void add_jitter(uint32_t* block, size_t first, double dx, double dy) {
  for (int c = 0; c < 4; ++c) {
    const size_t base = first + 4 * static_cast<size_t>(c);
    const double w = word_float(block[base + 3]);
    block[base + 0] = std::bit_cast<uint32_t>(static_cast<float>(word_float(block[base + 0]) + dx * w));
    block[base + 1] = std::bit_cast<uint32_t>(static_cast<float>(word_float(block[base + 1]) + dy * w));
  }
}

bool jitter_enabled() {
  static const bool on = setting(keys::kUpscaleJitter) != 0;
  return on;
}

}  // namespace

M4 M4::identity() {
  M4 out;
  out.m[0] = out.m[5] = out.m[10] = out.m[15] = 1;
  return out;
}

// The products go to a plain array first: an M4 made up front would be
// cleared by a string instruction that costs more than the product.
M4 mul(const M4& a, const M4& b) {
  double o[16];
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c)
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      double sum = 0;
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) sum = std::fma(a.at(r, k), b.at(k, c), sum);
      o[4 * c + r] = sum;
    }
  M4 out;
  std::memcpy(out.m, o, sizeof o);
  return out;
}

bool inverse(const M4& m, M4& out) {
  // Each row holds the matrix's row and then the inverse's, so a row
  // operation is one pass over eight doubles; the scaled pivot row has an
  // array of its own, so the compiler sees the passes cannot change it.
  static constexpr double kIdentity[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  double rows[4][8];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      rows[r][c] = m.at(r, c);
      rows[r][4 + c] = kIdentity[r][c];
    }
  // Unrolled, the column and the rows are constants: only the pivot row is
  // found at run time and the eliminations run without loop control.
#pragma GCC unroll 4
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 4; ++r)
      if (std::fabs(rows[r][col]) > std::fabs(rows[pivot][col])) pivot = r;
    const double p = rows[pivot][col];
    if (!(std::fabs(p) >= 1e-300)) return false;
    // One division per column: the camera's matrices are well scaled.
    const double rp = 1 / p;
    double scaled[8];
    for (int c = 0; c < 8; ++c) scaled[c] = rows[pivot][c] * rp;
    if (pivot != col)
      for (int c = 0; c < 8; ++c) rows[pivot][c] = rows[col][c];
    for (int c = 0; c < 8; ++c) rows[col][c] = scaled[c];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      const double f = rows[r][col];
      if (r == col || f == 0) continue;
      for (int c = 0; c < 8; ++c) rows[r][c] -= f * scaled[c];
    }
  }
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out.at(r, c) = rows[r][4 + c];
  return true;
}

bool parse_camera(const uint32_t* block, size_t words, Camera& out, const Camera* same_view) {
  if (!block || words < kCameraBlockWords) return false;
  if (!all_finite(block, 0, kCameraBlockWords)) return false;
  const M4 vp = matrix_at(block, 0);
  const M4 v = matrix_at(block, 52);

  constexpr double kAffine = 1e-4;
  if (std::fabs(v.at(3, 0)) > kAffine || std::fabs(v.at(3, 1)) > kAffine || std::fabs(v.at(3, 2)) > kAffine ||
      std::fabs(v.at(3, 3) - 1) > kAffine)
    return false;
  for (int r = 0; r < 3; ++r)
    if (std::fabs(row3_dot(v, r, r) - 1) > 0.02) return false;

  // The same bits invert to the same bits.
  M4 inverted;
  const bool lent = same_view && std::memcmp(same_view->view.m, v.m, sizeof v.m) == 0;
  if (!lent && !inverse(v, inverted)) return false;
  const M4& v_inv = lent ? same_view->view_inverse : inverted;
  const M4 p = mul(vp, v_inv);
  if (std::fabs(std::fabs(p.at(3, 2)) - 1) > 0.01) return false;
  if (std::fabs(p.at(3, 0)) > 0.001 || std::fabs(p.at(3, 1)) > 0.001 || std::fabs(p.at(3, 3)) > 0.001) return false;
  if (std::fabs(p.at(0, 1)) > 0.001 || std::fabs(p.at(1, 0)) > 0.001) return false;
  // The y axis may be flipped; a mirrored x is not a camera.
  if (!(p.at(0, 0) >= 0.05) || !(std::fabs(p.at(1, 1)) >= 0.05)) return false;

  // Nothing below can fail, so the camera is built in `out` itself.
  Camera& cam = out;
  cam.p32 = p.at(3, 2);
  cam.w_sign = cam.p32 > 0 ? 1 : -1;
  cam.jitter_ndc[0] = p.at(0, 2) / cam.p32;
  cam.jitter_ndc[1] = p.at(1, 2) / cam.p32;
  cam.p22 = p.at(2, 2);
  cam.p23 = p.at(2, 3);
  cam.view_projection = vp;
  cam.view = v;
  cam.view_inverse = v_inv;
  cam.view_projection_unjittered = vp;
  for (int c = 0; c < 4; ++c) {
    cam.view_projection_unjittered.at(0, c) -= cam.jitter_ndc[0] * vp.at(3, c);
    cam.view_projection_unjittered.at(1, c) -= cam.jitter_ndc[1] * vp.at(3, c);
  }
  cam.projection_unjittered = mul(cam.view_projection_unjittered, v_inv);
  for (int i = 0; i < 3; ++i) {
    cam.forward[i] = cam.w_sign * v.at(2, i);
    cam.position[i] = v_inv.at(i, 3);
    cam.right[i] = v.at(0, i);
    cam.up[i] = v.at(1, i);
  }
  return true;
}

bool temporal_is_camera_block(const uint32_t* block, size_t words) {
  Camera unused;
  return block && parse_camera(block, words, unused);
}

int temporal_scene_vp_offset(const uint32_t* block, size_t words) {
  if (!block || words < 16) return -1;
  for (size_t first : {size_t{0}, size_t{4}}) {
    if (first + 16 > words) break;
    if (!all_finite(block, first, 16)) continue;
    const M4 m = matrix_at(block, first);
    if (std::fabs(row3_dot(m, 3, 3) - 1) > 0.02) continue;
    const double len0 = row3_dot(m, 0, 0), len1 = row3_dot(m, 1, 1);
    if (len0 < 1e-4 || len1 < 1e-4) continue;
    if (std::fabs(row3_dot(m, 0, 3)) > 0.001 * std::sqrt(len0)) continue;
    if (std::fabs(row3_dot(m, 1, 3)) > 0.001 * std::sqrt(len1)) continue;
    return static_cast<int>(first * 4);
  }
  return -1;
}

void temporal_frame_jitter(uint32_t width, uint32_t height, uint64_t frame, double* dx, double* dy) {
  const uint32_t count = g_phases.load(std::memory_order_relaxed);
  const uint32_t i = static_cast<uint32_t>(count > 0 ? frame % count : frame) + 1;
  *dx = (2 * radical_inverse(i, 2) - 1) / width;
  *dy = (2 * radical_inverse(i, 3) - 1) / height;
}

bool temporal_jitter_block(uint32_t* block, size_t words, uint32_t width, uint32_t height, uint64_t frame) {
  if (!jitter_enabled() || width < 16 || height < 16 || words < kCameraBlockWords) return false;
  Camera cam;
  if (!parse_camera(block, words, cam)) return false;
  // The game jitters by itself: leave its projection alone.
  if (std::fabs(cam.jitter_ndc[0]) * width > 0.01 || std::fabs(cam.jitter_ndc[1]) * height > 0.01) return false;
  double dx = 0, dy = 0;
  temporal_frame_jitter(width, height, frame, &dx, &dy);
  add_jitter(block, 0, dx, dy);
  if (!g_injected.exchange(true))
    logf(LogLevel::info, kTemporalCameraTag, "jitter injected into the scene camera (Halton 2/3, %u phases, %ux%u): first %+.4f %+.4f px",
         g_phases.load(std::memory_order_relaxed), width, height, dx * width * 0.5, -dy * height * 0.5);
  return true;
}

bool temporal_jitter_scene_block(uint32_t* block, size_t words, uint32_t width, uint32_t height, uint64_t frame) {
  if (!jitter_enabled() || width < 16 || height < 16) return false;
  const int offset = temporal_scene_vp_offset(block, words);
  if (offset < 0) return false;
  double dx = 0, dy = 0;
  temporal_frame_jitter(width, height, frame, &dx, &dy);
  add_jitter(block, static_cast<size_t>(offset) / 4, dx, dy);
  return true;
}

uint32_t temporal_jitter_phases() { return g_phases.load(std::memory_order_relaxed); }
void temporal_set_jitter_phases(uint32_t count) { g_phases.store(count, std::memory_order_relaxed); }

void temporal_note_game_jitter(float x, float y) {
  g_game_jitter_x.store(x, std::memory_order_relaxed);
  g_game_jitter_y.store(y, std::memory_order_relaxed);
}

void temporal_game_jitter(float* x, float* y) {
  *x = g_game_jitter_x.load(std::memory_order_relaxed);
  *y = g_game_jitter_y.load(std::memory_order_relaxed);
}

}  // namespace zolt::gfx
