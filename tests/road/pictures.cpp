/*
 * Computes the picture a frame of the road scene should give, reads a screenshot into the same
 * form and measures how far the two differ. Both sources fill a Picture with RGB values from 0 to
 * 255, top row first, so compare can go through them pixel by pixel. Nothing is shared between
 * calls; failures come back as a false result with a text, or as a Difference with a nonzero
 * count.
 */
#include "pictures.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "game/road_scene.h"

namespace road {

namespace scene = testgame::road;

Picture expected_frame(int k, int shift) {
  // The render target: pixel centres inside a quad show its texture's texel
  // under them, the rest the clear colour; the second quad lies on top.
  Picture target(scene::kWidth, scene::kHeight);
  const std::array<uint8_t, 4> clear = scene::clear_colour(k);
  const int x0s[2] = {scene::kPlayerX0 + shift, scene::kFixedX0}, y0s[2] = {scene::kPlayerY0, scene::kFixedY0};
  for (int y = 0; y < scene::kHeight; ++y)
    for (int x = 0; x < scene::kWidth; ++x) {
      std::array<double, 3> c{double(clear[0]), double(clear[1]), double(clear[2])};
      for (int q = 0; q < 2; ++q) {
        // Sampling is at the pixel's centre: the quad's first column gives u = 0.5 / kQuad, and
        // the column just left of it a negative u, which is skipped.
        const double u = (x + 0.5 - x0s[q]) / scene::kQuad, v = (y + 0.5 - y0s[q]) / scene::kQuad;
        if (u < 0 || u >= 1 || v < 0 || v >= 1) continue;
        const std::array<uint8_t, 4> t =
            scene::texel(q, static_cast<int>(u * scene::kTexels), static_cast<int>(v * scene::kTexels));
        // Replaces the colour without blending, so where the quads overlap q = 1 wins.
        c = {double(t[0]), double(t[1]), double(t[2])};
      }
      target.at(x, y) = c;
    }
  // The picture settings, then the window's rows from the bottom.
  Picture out(scene::kWidth, scene::kHeight);
  for (int y = 0; y < scene::kHeight; ++y)
    for (int x = 0; x < scene::kWidth; ++x) {
      // Row 0 of the output takes the target's last row, which turns the picture upside down.
      const std::array<double, 3>& p = target.at(x, scene::kHeight - 1 - y);
      std::array<double, 3> c{p[0] / 255, p[1] / 255, p[2] / 255};
      // Contrast pivots on mid-grey: 0.5 stays 0.5 whatever the factor. Values may leave 0..1 here
      // and are clamped only at the end.
      for (double& v : c) v = (v - 0.5) * scene::kContrast + 0.5;
      // The weights add up to 1, so a grey pixel has l equal to its channels and saturation leaves
      // it unchanged.
      const double l = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
      for (double& v : c) v = l + (v - l) * scene::kSaturation;
      // Contrast and saturation can push a channel below zero, and pow of a negative base with a
      // fractional exponent is NaN.
      for (double& v : c) v = std::pow(std::max(v, 0.0), 1 / scene::kGamma);
      for (int ch = 0; ch < 3; ++ch) out.at(x, y)[ch] = std::round(std::clamp(c[ch], 0.0, 1.0) * 255);
    }
  return out;
}

bool load_png(const std::string& path, Picture* out, std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    *error = "no file " + path;
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    *error = "libpng could not start";
    return false;
  }
  // libpng reports errors by jumping back here, in this call or any later one, so both structs
  // must exist before this point.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    *error = path + " is not a readable PNG";
    return false;
  }
  png_init_io(png, file.get());
  png_read_info(png, info);
  // These four steps bring palette, grey, 16-bit and alpha-less files to 8-bit RGBA, the 4 bytes
  // per pixel that the buffer below counts on.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  // Must follow the transformations, so that libpng's row layout takes them into account before
  // the read.
  png_read_update_info(png, info);
  const int w = static_cast<int>(png_get_image_width(png, info)), h = static_cast<int>(png_get_image_height(png, info));
  std::vector<png_byte> rgba(static_cast<size_t>(w) * h * 4);
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) rows[static_cast<size_t>(y)] = rgba.data() + static_cast<size_t>(y) * w * 4;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  *out = Picture(w, h);
  // Alpha is dropped, not multiplied in.
  for (size_t i = 0; i < out->px.size(); ++i) out->px[i] = {double(rgba[i * 4]), double(rgba[i * 4 + 1]), double(rgba[i * 4 + 2])};
  return true;
}

Difference compare(const Picture& got, const Picture& want, double tolerance) {
  Difference d;
  if (got.width != want.width || got.height != want.height) {
    // Pictures of different size count as one bad channel; `worst` stays 0, so a caller has to
    // look at `bad`.
    d.bad = 1;
    d.first = std::to_string(got.width) + "x" + std::to_string(got.height) + ", want " + std::to_string(want.width) +
              "x" + std::to_string(want.height);
    return d;
  }
  for (int y = 0; y < got.height; ++y)
    for (int x = 0; x < got.width; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        const double e = std::fabs(got.at(x, y)[ch] - want.at(x, y)[ch]);
        d.worst = std::max(d.worst, e);
        // A difference equal to the tolerance passes, yet `worst` has already recorded it.
        if (e <= tolerance) continue;
        if (d.bad++ == 0) {
          char text[120];
          std::snprintf(text, sizeof text, "pixel %d,%d channel %d is %.0f, want %.0f", x, y, ch, got.at(x, y)[ch],
                        want.at(x, y)[ch]);
          d.first = text;
        }
      }
  return d;
}

}  // namespace road
