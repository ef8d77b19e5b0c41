/*
 * Turns one image into BCn blocks: ASTC input is decoded to an RGBA8 buffer and encoded again as
 * BC7, while BCn input is checked for size and copied. Both heavy stages cut the image into
 * independent jobs that write separate parts of the output, and share them among short-lived
 * threads through one counter. Only the one-time encoder tables and a replaceable block encoder
 * pointer outlive a call. Errors come back as status codes, and output may be partly written when
 * decoding fails.
 */
#include "nvn/texture/a2b.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <astcenc.h>

#include "nvn/texture/a2b_detail.h"
#include "nvn/texture/bc7/bc7e.h"

namespace texture = zolt::nvn::texture;

#ifndef BRV_ASTCENC_ISA
// The build may define this to name the decoder variant it links; it is only reported through the
// timings.
#define BRV_ASTCENC_ISA "neon"
#endif

namespace {

namespace bc7 = zolt::nvn::texture::bc7;

// The encoder's tables, made once per process.
std::once_flag g_bc7e_once;

// Null selects the built-in bc7 encoder. Relaxed ordering is enough for the pointer itself, but
// publishes no other data along with it.
std::atomic<texture::a2b_detail::BlockEncoder> g_block_encoder{nullptr};

// Rounds up, so 5 texels need 2 blocks. Widening comes before the addition so that sizes near the
// 32-bit limit do not wrap.
uint64_t blocks_of(uint32_t n) { return (static_cast<uint64_t>(n) + 3) / 4; }

// The standard library may report 0 when the count is unknown.
uint32_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Never more workers than jobs and never fewer than one: 3 jobs with 8 threads give 3, and 0 jobs
// still give 1.
uint32_t worker_count(uint64_t jobs, int32_t threads) {
  const uint64_t t = threads <= 0 ? hardware_threads() : static_cast<uint64_t>(threads);
  return static_cast<uint32_t>(std::max<uint64_t>(1, std::min(jobs, t)));
}

// Runs job(i) for every i below `jobs` on `workers` threads taking numbers
// from one counter; one worker runs them in order here.
template <typename Job>
void run_jobs(uint64_t jobs, uint32_t workers, const Job& job) {
  if (workers <= 1) {
    for (uint64_t i = 0; i < jobs; ++i) job(i, 0u);
    return;
  }
  // Each worker claims a number before testing it, so the counter ends above `jobs`; the test
  // keeps those extra numbers from running. The index w stays fixed per thread, which lets a job
  // own per-worker state without locks.
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (uint32_t w = 0; w < workers; ++w) {
    pool.emplace_back([&, w] {
      for (uint64_t i = next.fetch_add(1); i < jobs; i = next.fetch_add(1)) job(i, w);
    });
  }
  // Joining is also what makes the jobs' writes visible to the caller.
  for (std::thread& t : pool) t.join();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
         1e9;
}

// Bit 0 is the lowest bit of byte 0, and bits are only ever set. From 49 with count 16, it touches
// byte 6 from its bit 1 up to bit 0 of byte 8.
void set_bits(uint8_t* b, int from, int count) {
  for (int i = from; i < from + count; ++i) b[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
}

// Opaque blocks must decode with alpha exactly 255 whatever the encoder
// rounded to: every alpha-carrying endpoint bit is set.
void force_opaque(uint8_t* b) {
  // A BC7 mode is the number of zero bits below the first set one.
  int mode = 0;
  while (mode < 8 && !((b[0] >> mode) & 1)) ++mode;
  if (mode == 4 || mode == 5) {
    const int rotation = (b[0] >> (mode + 1)) & 3;
    const int cbits = mode == 4 ? 5 : 7, abits = mode == 4 ? 6 : 8;
    const int colour_start = 8;  // mode bits, rotation and (mode 4) the index selector
    // Rotation swaps alpha with red, green or blue, so for 1 to 3 the true alpha sits in that
    // colour channel's two endpoints. In mode 5 with rotation 2 this sets the 14 bits from 8 + 14
    // = 22.
    if (rotation == 0)
      set_bits(b, colour_start + 6 * cbits, 2 * abits);
    else
      set_bits(b, colour_start + 2 * cbits * (rotation - 1), 2 * cbits);
  } else if (mode == 6) {
    // Mode 6 has 7 mode bits and 42 colour bits, so alpha starts at 49: two 7-bit endpoints, then
    // the two shared low bits. Those low bits also belong to the colours, which may shift by one
    // step.
    set_bits(b, 7 + 6 * 7, 2 * 7 + 2);
  }
}

}  // namespace

extern "C" {

// Returns 0 for a description that cannot be sized. A 5 by 5 image has 2 by 2 blocks, so 64 bytes
// at 16 bytes a block or 32 at 8.
uint64_t a2b_output_size(const a2b_image_desc* desc) {
  if (!desc || desc->width == 0 || desc->height == 0 || desc->format < 1 || desc->format > 16) return 0;
  const uint64_t blocks = blocks_of(desc->width) * blocks_of(desc->height);
  if (desc->format <= 2) return blocks * 16;
  const uint32_t f = desc->format;
  const uint64_t bytes = (f == 3 || f == 4 || f == 9 || f == 10) ? 8 : 16;
  return blocks * bytes;
}

int32_t a2b_decode_astc_rgba8(const a2b_image_desc* desc, const void* data, uint64_t length, int32_t threads,
                              void* rgba, a2b_timings* timings) {
  if (!desc || !data || !rgba || (desc->format != 1 && desc->format != 2) || desc->width == 0 || desc->height == 0 ||
      desc->block_w < 4 || desc->block_w > 12 || desc->block_h < 4 || desc->block_h > 12)
    return A2B_BAD_ARGUMENTS;
  const uint64_t bx = (desc->width + desc->block_w - 1) / desc->block_w;
  const uint64_t by = (desc->height + desc->block_h - 1) / desc->block_h;
  const uint64_t expected = bx * by * 16;
  if (expected == 0) return A2B_BAD_ARGUMENTS;
  // The length must match exactly, not merely suffice, since every job's source offset is computed
  // from the block counts.
  if (expected != length) return A2B_SIZE_MISMATCH;
  const auto start = std::chrono::steady_clock::now();
  astcenc_config config{};
  if (astcenc_config_init(desc->format == 2 ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, desc->block_w, desc->block_h,
                          1, 0.0f, ASTCENC_FLG_DECOMPRESS_ONLY, &config) != ASTCENC_SUCCESS)
    return A2B_BAD_ARGUMENTS;
  // A band is about 64 texel rows made of whole block rows: 16 rows of height 4, or 5 rows of
  // height 12. With height 100 and block height 8 there are 13 block rows in bands of 8, hence 2
  // jobs.
  const uint64_t band = std::max<uint64_t>(1, 64 / desc->block_h);
  const uint64_t jobs = (by + band - 1) / band;
  const uint32_t workers = worker_count(jobs, threads);
  const auto* src = static_cast<const uint8_t*>(data);
  auto* out = static_cast<uint8_t*>(rgba);
  // A context is costly to make: each worker makes one on its first job.
  std::vector<astcenc_context*> contexts(workers, nullptr);
  std::atomic<bool> failed{false};
  run_jobs(jobs, workers, [&](uint64_t job, uint32_t worker) {
    // After one failure the remaining jobs are taken but do nothing, so the threads still finish
    // and the contexts are still freed below.
    if (failed.load(std::memory_order_relaxed)) return;
    astcenc_context*& context = contexts[worker];
    if (!context && astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS) {
      context = nullptr;
      failed = true;
      return;
    }
    const uint64_t row0 = job * band, rows = std::min(band, by - row0);
    // The last band is cut at the image height: in the example above it covers texel rows 64 to
    // 100, not 104, so nothing is written past the buffer.
    const uint64_t y0 = row0 * desc->block_h, y1 = std::min<uint64_t>((row0 + rows) * desc->block_h, desc->height);
    void* slice = out + y0 * desc->width * 4;
    astcenc_image image{desc->width, static_cast<unsigned>(y1 - y0), 1, ASTCENC_TYPE_U8, &slice};
    const astcenc_swizzle identity{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    if (astcenc_decompress_image(context, src + row0 * bx * 16, bx * rows * 16, &image, &identity, 0) !=
        ASTCENC_SUCCESS)
      failed = true;
  });
  for (astcenc_context* context : contexts)
    if (context) astcenc_context_free(context);
  if (timings) {
    timings->decode_seconds = seconds_since(start);
    timings->decoder = BRV_ASTCENC_ISA;
  }
  return failed ? A2B_DECODE_ERROR : A2B_OK;
}

int32_t a2b_encode_bc7(uint32_t width, uint32_t height, const void* rgba, const a2b_options* options, void* out,
                       uint64_t capacity, a2b_timings* timings) {
  if (width == 0 || height == 0 || !rgba || !out) return A2B_BAD_ARGUMENTS;
  const uint64_t bw = blocks_of(width), bh = blocks_of(height);
  if (capacity < bw * bh * 16) return A2B_SIZE_MISMATCH;
  // Must come before any block is compressed; concurrent first calls wait here until the tables
  // are ready.
  std::call_once(g_bc7e_once, texture::bc7::init);
  const auto start = std::chrono::steady_clock::now();

  int quality = 5;
  bool perceptual = false;
  int alpha_mode = 0;
  if (options) {
    quality = options->quality < 0 ? 5 : std::min(options->quality, 6);
    perceptual = options->perceptual != 0;
    alpha_mode = options->alpha_mode;
  }
  const texture::bc7::Params general = texture::bc7::preset(quality, perceptual);
  // Opaque blocks keep mode 6: without its 4-bit indices the presets
  // above the fastest (which is mode 6 alone) scored below it on smooth
  // pictures, so more effort gave a worse picture.
  texture::bc7::Params opaque = general;
  // Mode 1 treats all blocks alike. Other values put opaque blocks in their own batch, but only
  // mode 0 always forces their alpha bits afterwards; mode 2 does so just when the preset uses
  // mode 6 alone.
  const bool split = alpha_mode != 1;
  bool fix = alpha_mode == 0;
  if (alpha_mode == 2) {
    opaque.mode4_rotation_mask = 1;
    opaque.mode5_rotation_mask = 1;
    fix = general.mode6_only;
  }

  // Read once, so a change of encoder during the call does not mix two encoders in one image.
  const texture::a2b_detail::BlockEncoder encoder = g_block_encoder.load(std::memory_order_relaxed);
  const auto compress = [encoder](uint32_t count, uint8_t* blocks, const uint8_t* texels,
                                  const texture::bc7::Params& p) {
    if (encoder)
      encoder(count, blocks, texels, p);
    else
      texture::bc7::compress_blocks(count, blocks, texels, p);
  };
  // A job is a run of at most 64 blocks within one block row, which bounds the stack buffers
  // below. A width of 1000 gives 250 blocks and 4 runs, the last holding 58.
  const uint64_t runs = (bw + 63) / 64;
  const auto* px = static_cast<const uint8_t*>(rgba);
  auto* dst = static_cast<uint8_t*>(out);
  run_jobs(bh * runs, worker_count(bh * runs, options ? options->threads : 0), [&](uint64_t job, uint32_t) {
    const uint64_t row = job / runs, first = (job % runs) * 64, count = std::min<uint64_t>(64, bw - first);
    uint8_t texels[2][64 * 64];
    uint32_t slot[2][64];
    uint32_t n[2] = {0, 0};
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t block[64];
      bool all_opaque = true;
      for (uint32_t y = 0; y < 4; ++y) {
        // Coordinates are clamped to the image, so partial blocks repeat the last row or column:
        // at width 5 the second block reads column 4 four times.
        const uint64_t sy = std::min<uint64_t>(row * 4 + y, height - 1);
        for (uint32_t x = 0; x < 4; ++x) {
          const uint64_t sx = std::min<uint64_t>((first + i) * 4 + x, width - 1);
          std::memcpy(block + (y * 4 + x) * 4, px + (sy * width + sx) * 4, 4);
          all_opaque = all_opaque && block[(y * 4 + x) * 4 + 3] == 255;
        }
      }
      const int batch = (split && all_opaque) ? 1 : 0;
      std::memcpy(texels[batch] + n[batch] * 64, block, 64);
      // Batching breaks the block order; slot remembers each block's place in the run so the
      // results can be put back.
      slot[batch][n[batch]++] = static_cast<uint32_t>(i);
    }
    uint8_t encoded[2][64 * 16] = {};
    if (n[0]) compress(n[0], encoded[0], texels[0], general);
    if (n[1]) compress(n[1], encoded[1], texels[1], opaque);
    for (int b = 0; b < 2; ++b) {
      for (uint32_t k = 0; k < n[b]; ++k) {
        uint8_t* blk = encoded[b] + k * 16;
        if (b == 1 && fix) force_opaque(blk);
        std::memcpy(dst + (row * bw + first + slot[b][k]) * 16, blk, 16);
      }
    }
  });
  if (timings) timings->encode_seconds = seconds_since(start);
  return A2B_OK;
}

int32_t a2b_transcode(const a2b_image_desc* desc, const void* source, uint64_t source_length,
                      const a2b_options* options, uint32_t* out_format, void* destination, uint64_t capacity,
                      a2b_timings* timings) {
  if (!desc || !source || !destination) return A2B_BAD_ARGUMENTS;
  // Cleared up front so a stage that is not reached reports zero; the encode call later fills only
  // its own field.
  if (timings) *timings = {};
  if (desc->width == 0 || desc->height == 0 || desc->format < 1 || desc->format > 16)
    return (desc->format == 1 || desc->format == 2) ? A2B_BAD_ARGUMENTS : A2B_UNSUPPORTED_FORMAT;
  const uint64_t size = a2b_output_size(desc);
  if (capacity < size) return A2B_SIZE_MISMATCH;
  if (desc->format <= 2) {
    std::vector<uint8_t> rgba(static_cast<size_t>(desc->width) * desc->height * 4, 0);
    int32_t status =
        a2b_decode_astc_rgba8(desc, source, source_length, options ? options->threads : 0, rgba.data(), timings);
    if (status != A2B_OK) return status;
    status = a2b_encode_bc7(desc->width, desc->height, rgba.data(), options, destination, capacity, timings);
    if (status != A2B_OK) return status;
    if (out_format) *out_format = desc->format == 2 ? 16 : 15;
    return A2B_OK;
  }
  // Pass-through data needs an exact length, while the destination may be larger than required.
  if (source_length != size) return A2B_SIZE_MISMATCH;
  std::memcpy(destination, source, size);
  // The format is reported only on success, and a null pointer skips it.
  if (out_format) *out_format = desc->format;
  return A2B_OK;
}

// Returns string literals, which the caller must not free; unknown codes give "?".
const char* a2b_status_string(int32_t status) {
  switch (status) {
    case A2B_OK: return "ok";
    case A2B_BAD_ARGUMENTS: return "bad arguments";
    case A2B_SIZE_MISMATCH: return "buffer size does not match dimensions";
    case A2B_UNSUPPORTED_FORMAT: return "unsupported format";
    case 4: return "decoder library not available";
    case A2B_DECODE_ERROR: return "astcenc decode error";
    default: return "?";
  }
}

}  // extern "C"

namespace zolt::nvn::texture::a2b_detail {

// Affects calls that start encoding afterwards; passing null returns to the built-in encoder.
void set_block_encoder(BlockEncoder encoder) { g_block_encoder.store(encoder, std::memory_order_relaxed); }

}  // namespace zolt::nvn::texture::a2b_detail
