// ASTC to BC7 transcoding of one 2D image (one level of one layer): ASTC
// decoding to RGBA8, BC7 encoding, and pass-through of other BCn data.
// Calls keep no state between them and may run on several threads at once.
#pragma once

#include <cstdint>

extern "C" {

struct a2b_image_desc {
  uint32_t format;  // 1 ASTC linear, 2 ASTC sRGB, 3..16 BCn passed through (15 BC7, 16 BC7 sRGB)
  uint32_t width;
  uint32_t height;
  uint32_t block_w;  // ASTC footprint, 4..12
  uint32_t block_h;
};

struct a2b_options {
  int32_t quality;     // 0 fastest .. 6 best; negative means 5
  int32_t threads;     // 0 or negative: the hardware thread count
  int32_t perceptual;  // nonzero: perceptual colour weighting
  int32_t alpha_mode;  // how opaque blocks are treated; 0 keeps their alpha at 255
};

struct a2b_timings {
  double decode_seconds;
  double encode_seconds;
  const char* decoder;
};

enum : int32_t {
  A2B_OK = 0,
  A2B_BAD_ARGUMENTS = 1,
  A2B_SIZE_MISMATCH = 2,
  A2B_UNSUPPORTED_FORMAT = 3,
  A2B_DECODE_ERROR = 5,
};

uint64_t a2b_output_size(const a2b_image_desc* desc);
int32_t a2b_decode_astc_rgba8(const a2b_image_desc* desc, const void* data, uint64_t length, int32_t threads,
                              void* rgba, a2b_timings* timings);
int32_t a2b_encode_bc7(uint32_t width, uint32_t height, const void* rgba, const a2b_options* options, void* out,
                       uint64_t capacity, a2b_timings* timings);
int32_t a2b_transcode(const a2b_image_desc* desc, const void* source, uint64_t source_length,
                      const a2b_options* options, uint32_t* out_format, void* destination, uint64_t capacity,
                      a2b_timings* timings);
const char* a2b_status_string(int32_t status);

}  // extern "C"

// Whole images encoded on the caller's own thread, which is already off the
// frame, at the quality replacements and patches are judged by.
inline a2b_options a2b_one_thread_options() { return a2b_options{5, 1, 0, 0}; }
