// The road game's frames computed here: the scene of road_scene.h drawn by
// nearest sampling at texel centres, the picture settings' formula of the
// output pass and the window's lower-left origin; and screenshots read
// with libpng.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace road {

// RGB values 0..255, rows top to bottom as a screenshot holds them.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::array<double, 3>> px;
  Picture() = default;
  Picture(int w, int h) : width(w), height(h), px(static_cast<size_t>(w) * h) {}
  std::array<double, 3>& at(int x, int y) { return px[static_cast<size_t>(y) * width + x]; }
  const std::array<double, 3>& at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

// Guest frame k (0 first) as the screenshot of present k + 1 shows it,
// with the player's quad `shift` pixels right of its start.
Picture expected_frame(int k, int shift);

// False with `error` set when the file is not a readable PNG.
bool load_png(const std::string& path, Picture* out, std::string* error);

struct Difference {
  int bad = 0;         // channels further apart than the tolerance
  double worst = 0;    // the largest difference
  std::string first;   // the first bad pixel, described
};
Difference compare(const Picture& got, const Picture& want, double tolerance);

}  // namespace road
