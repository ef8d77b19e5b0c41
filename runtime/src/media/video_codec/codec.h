// What the video-codec replacement's handlers share: the record tags, the
// host image pools, the settings read at installation, the statistics
// counters and the error note.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/ctx.h"

namespace zolt::media::vcodec {

inline constexpr const char* kVideoCodecTag = "vcodec";

// Eight ASCII letters each, read little-endian from the record's tag word.
inline constexpr uint64_t tag_of(const char (&text)[9]) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(text[i]);
  return v;
}
inline constexpr uint64_t kPrefTag = tag_of("ZvcPrefR");
inline constexpr uint64_t kPoolTag = tag_of("ZvcPoolR");
inline constexpr uint64_t kDecoderTag = tag_of("ZvcDecoR");
inline constexpr uint64_t kSyncPointTag = tag_of("ZvcSyncR");

// The answer of the refused H.264 and AV1 initialisers (module 111,
// description 13).
inline constexpr uint32_t kUnsupportedCodec = 0x1A6F;

// One NV12 picture per pool. `width`/`height` are the preference's (even);
// `pic_width`/`pic_height` the size of the pixels placed last, which is the
// picture's own for a 0 x 0 pool.
struct PoolRecord {
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t format = 0;
  // Placement writes and the game's reads take it: one index registered
  // twice can be placed into while the game reads it.
  std::mutex lock;
  uint16_t pic_width = 0;
  uint16_t pic_height = 0;
  std::vector<uint8_t> pixels;
};

// The host record of a guest image pool, or null when the pool is null or
// untagged.
PoolRecord* pool_record(uint64_t pool);

struct Counters {
  std::atomic<uint64_t> created{0}, finalised{0}, packets{0}, decoded{0}, placed{0}, reads{0}, errors{0};
};
Counters& counters();

// Settings read at installation.
bool log_switch();
uint32_t thread_count();
void configure(bool log, uint32_t threads);

// Counts one error; the first one since start is kept and logged.
void note_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The first error text noted, empty before any.
std::string first_error();
// Writes the statistics line at most every 5 s, when anything moved.
void stats_tick();

// Stack word `i` of the call (the ninth and later integer arguments).
uint64_t stack_word(const Ctx* ctx, int i);

// Conversions shared by the reads, the decoder and the movie test.
// One row of NV12 to RGBA: `columns` pixels from column `x`; luma and
// chroma point at the start of their rows.
void nv12_row_to_rgba(const uint8_t* luma, const uint8_t* chroma, uint32_t x, uint32_t columns, uint8_t* out);
// A whole W x H NV12 picture (strides W) to RGBA rows of 4 W bytes.
void nv12_to_rgba(const uint8_t* nv12, uint32_t width, uint32_t height, uint8_t* out);
// Planar 4:2:0 of display size dw x dh to NV12 of (dw+1)&~1 x (dh+1)&~1,
// bytes outside the picture zero. `out` is resized.
void i420_to_nv12(const uint8_t* const planes[3], const int strides[3], uint32_t dw, uint32_t dh,
                  std::vector<uint8_t>* out);

// Handlers of the pool, read and refused-codec imports.
void make_pref(Ctx* ctx);
void calc_pool(Ctx* ctx);
void calc_work(Ctx* ctx);
void init_pool(Ctx* ctx);
void fini_pool(Ctx* ctx);
void read_nv12(Ctx* ctx);
void read_rgba(Ctx* ctx);
void native_image_handle(Ctx* ctx);
void unsupported_codec(Ctx* ctx);

// Guest memory at `address` as a T; a null address writes nothing and reads
// a zero value.
template <typename T>
void put(uint64_t address, T value) {
  if (address) std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}
template <typename T>
T get(uint64_t address) {
  T value{};
  if (address) std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

namespace detail {
// Tests: forget the settings and statistics as if the process just started.
void reset_for_test();
}  // namespace detail

}  // namespace zolt::media::vcodec
