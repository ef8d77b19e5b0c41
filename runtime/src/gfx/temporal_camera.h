// The game's camera as its uniform blocks hold it: 4 x 4 double matrices,
// the G-buffer camera block (view-projection and view), the scene camera
// block (a view-projection at float 0 or 4), and the Halton (2, 3) jitter
// added to either when the game does not jitter by itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt::gfx {

// Column-major: element (row r, column c) at 4 * c + r.
struct M4 {
  double m[16] = {};
  double& at(int r, int c) { return m[4 * c + r]; }
  double at(int r, int c) const { return m[4 * c + r]; }
  static M4 identity();
};

M4 mul(const M4& a, const M4& b);
// Gauss-Jordan with partial pivoting; false (and `out` untouched) for a
// pivot below 1e-300.
bool inverse(const M4& m, M4& out);

struct Camera {
  M4 view_projection;
  M4 view_projection_unjittered;
  M4 view;
  M4 view_inverse;
  M4 projection_unjittered;
  double jitter_ndc[2] = {0, 0};
  double w_sign = -1;
  double p22 = 0, p23 = 0, p32 = -1;
  double forward[3] = {0, 0, 0};
  double position[3] = {0, 0, 0};
  double right[3] = {0, 0, 0};
  double up[3] = {0, 0, 0};
};

inline constexpr size_t kCameraBlockWords = 68;

// A G-buffer camera block: view-projection in floats 0..15, a rigid view in
// 52..67, their quotient a perspective projection. `same_view`, a camera
// parsed before, lends its view's inverse when the block holds that view
// (a camera that stands still while the jitter moves the projection).
bool parse_camera(const uint32_t* block, size_t words, Camera& out, const Camera* same_view = nullptr);

// False for a null block, else whether it parses as a G-buffer camera block.
bool temporal_is_camera_block(const uint32_t* block, size_t words);
// Byte offset (0 or 16) of a scene block's view-projection, -1 when neither fits.
int temporal_scene_vp_offset(const uint32_t* block, size_t words);

// This frame's jitter in NDC for a render size, by the phase count the
// front publishes.
void temporal_frame_jitter(uint32_t width, uint32_t height, uint64_t frame, double* dx, double* dy);
// Adds the jitter to a G-buffer camera block / a scene block in place.
bool temporal_jitter_block(uint32_t* block, size_t words, uint32_t width, uint32_t height, uint64_t frame);
bool temporal_jitter_scene_block(uint32_t* block, size_t words, uint32_t width, uint32_t height, uint64_t frame);

// The phase count the front last chose (0 before the first evaluation).
uint32_t temporal_jitter_phases();
void temporal_set_jitter_phases(uint32_t count);

// What the game's own anti-aliasing last stored (NDC); any thread.
void temporal_note_game_jitter(float x, float y);
void temporal_game_jitter(float* x, float* y);

}  // namespace zolt::gfx
