/*
 * Writes and reads PNG files through libpng, with RGBA8 pixels on the memory side. Writing fills a
 * temporary file beside the target and renames it over the target only after a complete encode;
 * reading decodes into private buffers and hands them out only on success. In both directions a
 * small owner struct holds the libpng state and the open file, so its destructor cleans up on
 * every exit. A libpng error stores its message in that struct and jumps back to the setjmp of the
 * running encode or decode, which turns it into a false return with a reason.
 */
#include "core/png_file.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zolt::gfx {
namespace {

// libpng's own message, kept for the caller instead of printed.
void on_error(png_structp png, png_const_charp message) {
  if (auto* why = static_cast<std::string*>(png_get_error_ptr(png))) *why = message ? message : "";
  // libpng requires that an error handler does not return, so control goes to the setjmp point
  // instead.
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE* file = nullptr;
  std::string message;
  // Also runs after a failed start: `png` or `info` may still be null here. `file` is null once
  // encode has closed it itself.
  ~PngWriter() {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    if (file) std::fclose(file);
  }
};

// libpng reports errors by longjmp; the writer's locals are plain or owned by `w`.
bool encode(PngWriter& w, const char* path, const uint8_t* rgba, uint32_t width, uint32_t height, PngAlpha alpha,
            std::vector<uint8_t>& row, std::string* error) {
  w.file = std::fopen(path, "wb");
  if (!w.file) {
    *error = std::string("cannot create the file: ") + std::strerror(errno);
    return false;
  }
  // The address of `w.message` becomes the error pointer that on_error writes through, so the
  // string must live as long as the png struct.
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.message, on_error, on_warning);
  if (w.png) w.info = png_create_info_struct(w.png);
  if (!w.png || !w.info) {
    *error = "the PNG encoder could not start";
    return false;
  }
  // A libpng error in any call below resumes here with a non-zero value. The jump skips
  // destructors, which is why the row buffer belongs to the caller.
  if (setjmp(png_jmpbuf(w.png))) {
    *error = "the PNG encoder failed: " + w.message;
    return false;
  }
  const bool keep = alpha == PngAlpha::keep;
  png_init_io(w.png, w.file);
  png_set_IHDR(w.png, w.info, width, height, 8, keep ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(w.png, w.info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(w.png, w.info);
  for (uint32_t y = 0; y < height; ++y) {
    // The offset is computed in 64 bits: row 39999 of a 40000-pixel-wide image starts at byte
    // 6399840000, past the 32-bit range.
    const uint8_t* src = rgba + uint64_t{y} * width * 4;
    if (keep) {
      png_write_row(w.png, src);
      continue;
    }
    // Packs four bytes into three by leaving out alpha: pixel 2 moves from source bytes 8..10 to
    // row bytes 6..8.
    for (uint32_t x = 0; x < width; ++x) std::memcpy(&row[x * 3], src + x * 4, 3);
    png_write_row(w.png, row.data());
  }
  png_write_end(w.png, w.info);
  // Buffered data may reach the disk only now, so a full disk can first show here. The close runs
  // even when the flush failed.
  const bool flushed = std::fflush(w.file) == 0;
  const bool closed = std::fclose(w.file) == 0;
  // Cleared whatever fclose returned, or the destructor would close the stream a second time.
  w.file = nullptr;
  if (!flushed || !closed) {
    *error = std::string("cannot write the file: ") + std::strerror(errno);
    return false;
  }
  return true;
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE* file = nullptr;
  std::string message;
  // Here rather than on the decoder's stack, which a longjmp unwinds without destructors.
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  ~PngReader() {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (file) std::fclose(file);
  }
};

bool decode(PngReader& r, const char* path, std::vector<uint8_t>* rgba, uint32_t* width, uint32_t* height,
            std::string* error) {
  r.file = std::fopen(path, "rb");
  if (!r.file) {
    *error = std::string("cannot open the file: ") + std::strerror(errno);
    return false;
  }
  png_byte sig[8];
  if (std::fread(sig, 1, 8, r.file) != 8 || png_sig_cmp(sig, 0, 8) != 0) {
    *error = "not a PNG file";
    return false;
  }
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.message, on_error, on_warning);
  if (r.png) r.info = png_create_info_struct(r.png);
  if (!r.png || !r.info) {
    *error = "the PNG decoder could not start";
    return false;
  }
  if (setjmp(png_jmpbuf(r.png))) {
    *error = "the PNG file is damaged: " + r.message;
    return false;
  }
  png_init_io(r.png, r.file);
  // The signature check has already consumed these eight bytes; without this call libpng would
  // look for them again.
  png_set_sig_bytes(r.png, 8);
  // No picture of this runtime is larger; a hostile header must not size the allocation.
  png_set_user_limits(r.png, 16384, 16384);
  png_read_info(r.png, r.info);
  const uint32_t w = png_get_image_width(r.png, r.info);
  const uint32_t h = png_get_image_height(r.png, r.info);
  // Type and depth describe the file as stored. They choose the transformations below, which
  // together lead every accepted layout to four 8-bit channels.
  const int type = png_get_color_type(r.png, r.info);
  const int depth = png_get_bit_depth(r.png, r.info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
  // Transparency given as a separate chunk becomes a real alpha channel, so the filler below does
  // not replace it with 255.
  if (png_get_valid(r.png, r.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r.png);
  if (depth == 16) png_set_strip_16(r.png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r.png);
  png_set_filler(r.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  // The row pointers are spaced `w * 4` bytes apart, so a row of any other size would not fit: a
  // 100-pixel row must be exactly 400 bytes.
  if (png_get_rowbytes(r.png, r.info) != uint64_t{w} * 4) {
    *error = "the PNG layout cannot be read as RGBA";
    return false;
  }
  // Row pointers into the one output array: interlaced files need every row at once.
  r.pixels.resize(uint64_t{w} * h * 4);
  r.rows.resize(h);
  for (uint32_t y = 0; y < h; ++y) r.rows[y] = r.pixels.data() + uint64_t{y} * w * 4;
  png_read_image(r.png, r.rows.data());
  // Reads on to the end of the file's chunks, so damage after the pixels still fails before any
  // output is set.
  png_read_end(r.png, nullptr);
  *rgba = std::move(r.pixels);
  *width = w;
  *height = h;
  return true;
}

}  // namespace

bool png_write(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height, PngAlpha alpha,
               std::string* error) {
  std::string why;
  if (!rgba || width == 0 || height == 0) {
    why = "no image";
  } else {
    const std::string temp = path + ".tmp";
    std::vector<uint8_t> row(uint64_t{width} * 3);
    bool ok;
    {
      // The inner scope destroys the writer, and with it any open file, before the rename or the
      // remove below.
      PngWriter w;
      ok = encode(w, temp.c_str(), rgba, width, height, alpha, row, &why);
    }
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
      why = std::string("cannot rename the file: ") + std::strerror(errno);
      ok = false;
    }
    if (ok) return true;
    std::remove(temp.c_str());
  }
  if (error) *error = why;
  return false;
}

bool png_read(const std::string& path, std::vector<uint8_t>* rgba, uint32_t* width, uint32_t* height,
              std::string* error) {
  std::string why;
  std::vector<uint8_t> pixels;
  uint32_t w = 0, h = 0;
  bool ok;
  {
    PngReader r;
    ok = decode(r, path.c_str(), &pixels, &w, &h, &why);
  }
  if (!ok) {
    if (error) *error = why;
    return false;
  }
  // The outputs are touched only on success, and each pointer may be null when the caller does not
  // need that value.
  if (rgba) *rgba = std::move(pixels);
  if (width) *width = w;
  if (height) *height = h;
  return true;
}

}  // namespace zolt::gfx
