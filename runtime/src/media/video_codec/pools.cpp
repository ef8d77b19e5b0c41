// The image pools the decoded pictures are placed into, the game's reads of
// them (NV12 copies and an RGBA conversion), the statistics line and the
// error note.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/log.h"
#include "core/replace.h"
#include "media/video_codec/codec.h"

namespace zolt::media::vcodec {
namespace {

using ull = unsigned long long;

// Five seconds, the shortest time between two statistics lines.
constexpr uint64_t kStatsPeriodNs = 5000000000ull;
// Longer messages are cut by vsnprintf to 319 characters and the terminator.
constexpr size_t kErrorBytes = 320;

// State shared by the whole process. The atomics are read and written without a lock; `error_lock`
// guards `first_error` alone.
struct Global {
  Counters counters;
  // Zero means that no line has been written yet, so the first tick with activity logs without
  // waiting for the period.
  std::atomic<uint64_t> last_line_ns{0};
  // The sum of the five activity counters at the last line; an equal sum means nothing has
  // happened since.
  std::atomic<uint64_t> last_sum{0};
  std::mutex error_lock;
  std::string first_error;
  std::atomic<bool> native_warned{false};
  std::atomic<bool> unsupported_logged{false};
  std::atomic<bool> log{false};
  std::atomic<uint32_t> threads{4};
};

Global& g() {
  static Global* global = new Global;  // handlers may run during exit
  return *global;
}

// The steady clock does not follow changes of the system time, so the difference of two readings
// cannot go negative.
uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

Counters& counters() { return g().counters; }
bool log_switch() { return g().log.load(std::memory_order_relaxed); }
uint32_t thread_count() { return g().threads.load(std::memory_order_relaxed); }

// The first eight integer arguments of a call come in x0..x7, so i = 0 is the ninth argument, at
// the stack pointer itself, and i = 1 the tenth, 8 bytes above it.
uint64_t stack_word(const Ctx* ctx, int i) { return get<uint64_t>(ctx->sp + 8ull * static_cast<uint64_t>(i)); }

// The pool's first word holds the host record's address and its second the tag. Null comes back
// for a null pool, one never initialised and one already finalised, so callers must test the
// result. A pool address that is not null must be readable.
PoolRecord* pool_record(uint64_t pool) {
  if (pool == 0 || get<uint64_t>(pool + 8) != kPoolTag) return nullptr;
  return reinterpret_cast<PoolRecord*>(get<uint64_t>(pool));
}

// Counts each error but keeps and logs only the first text. The formatting is done before the lock
// is taken, so the lock covers just the check and the store.
void note_error(const char* format, ...) {
  Global& s = g();
  s.counters.errors.fetch_add(1, std::memory_order_relaxed);
  char text[kErrorBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard hold(s.error_lock);
  if (!s.first_error.empty()) return;
  s.first_error = text;
  logf(LogLevel::error, kVideoCodecTag, "first error: %s", text);
}

std::string first_error() {
  std::lock_guard hold(g().error_lock);
  return g().first_error;
}

// Writes one statistics line when the period has passed and a counter has moved. It is called from
// the handlers themselves, so there is no timer: an idle decoder writes nothing.
void stats_tick() {
  Global& s = g();
  const uint64_t now = steady_ns();
  const uint64_t last = s.last_line_ns.load(std::memory_order_acquire);
  if (last != 0 && now - last < kStatsPeriodNs) return;
  Counters& c = s.counters;
  const uint64_t packets = c.packets.load(), decoded = c.decoded.load(), placed = c.placed.load();
  const uint64_t reads = c.reads.load(), errors = c.errors.load();
  const uint64_t sum = packets + decoded + placed + reads + errors;
  // The time stamp is left as it is here, so after an idle stretch longer than the period the next
  // activity is logged at once.
  if (sum == s.last_sum.load(std::memory_order_acquire)) return;
  uint64_t expected = last;
  // Several threads may have read the same `last` and come this far; the exchange succeeds for one
  // of them, and the others leave without a second line.
  if (!s.last_line_ns.compare_exchange_strong(expected, now, std::memory_order_acq_rel)) return;
  s.last_sum.store(sum, std::memory_order_release);
  const std::string first = first_error();
  const uint64_t created = c.created.load(), finalised = c.finalised.load();
  // The temporary string made by `first + ")"` lives until the whole call ends, so its c_str()
  // stays valid while logf reads it.
  logf(LogLevel::info, kVideoCodecTag,
       "stats: decoders %llu/%llu live, packets %llu, decoded %llu, placed in output buffers %llu, read by the game "
       "%llu, errors %llu%s%s",
       ull(created - finalised), ull(created), ull(packets), ull(decoded), ull(placed), ull(reads), ull(errors),
       first.empty() ? "" : " (first: ", first.empty() ? "" : (first + ")").c_str());
}

// Converts `columns` pixels from column `x` on, in integers with 8 fraction bits. `x` counts from
// the start of the source row, while `out` points at the first pixel written.
void nv12_row_to_rgba(const uint8_t* luma, const uint8_t* chroma, uint32_t x, uint32_t columns, uint8_t* out) {
  for (uint32_t j = x; j < x + columns; ++j) {
    // Two neighbouring columns share one U, V pair: columns 4 and 5 both read U at byte 4 and V at
    // byte 5. Using the source column keeps this right when `x` is odd.
    const int u = chroma[j & ~1u] - 128;
    const int v = chroma[j | 1u] - 128;
    // 4640 is 298 * 16 - 128: it takes off a black level of 16 and adds a half for rounding. With
    // neutral chroma, luma 16 gives 128 >> 8 = 0 and luma 235 gives 65390 >> 8 = 255.
    const int c = 298 * luma[j] - 4640;
    // The sum can be negative or pass 255 after the shift, so each channel is clamped before it is
    // narrowed to a byte.
    out[0] = clamp8((c + 459 * v) >> 8);
    out[1] = clamp8((c - 55 * u - 136 * v) >> 8);
    out[2] = clamp8((c + 541 * u) >> 8);
    out[3] = 255;
    out += 4;
  }
}

// Expects rows without padding and the chroma plane straight after the luma. `width` has to be
// even: in an odd one the last column would look for its V one byte past its chroma row.
void nv12_to_rgba(const uint8_t* nv12, uint32_t width, uint32_t height, uint8_t* out) {
  const uint8_t* chroma = nv12 + size_t(width) * height;
  for (uint32_t r = 0; r < height; ++r)
    nv12_row_to_rgba(nv12 + size_t(r) * width, chroma + size_t(r / 2) * width, 0, width, out + size_t(r) * width * 4);
}

// Packs three planes with their own strides into one buffer without padding. Both sizes are
// rounded up to even: a 5x3 picture becomes 6x4, with 24 luma bytes and 12 chroma bytes. The added
// luma column and row keep the zeros from assign.
void i420_to_nv12(const uint8_t* const planes[3], const int strides[3], uint32_t dw, uint32_t dh,
                  std::vector<uint8_t>* out) {
  const uint32_t w = (dw + 1) & ~1u, h = (dh + 1) & ~1u;
  out->assign(size_t(w) * h * 3 / 2, 0);
  uint8_t* dst = out->data();
  // The strides are signed, so the offset is computed as ptrdiff_t; a product in an unsigned type
  // would break a negative stride.
  for (uint32_t r = 0; r < dh; ++r) std::memcpy(dst + size_t(r) * w, planes[0] + ptrdiff_t(r) * strides[0], dw);
  uint8_t* chroma = dst + size_t(w) * h;
  // Rounded up as well, so 2 * cw equals w and each chroma row is filled to its end.
  const uint32_t cw = (dw + 1) / 2, ch = (dh + 1) / 2;
  for (uint32_t r = 0; r < ch; ++r) {
    const uint8_t* u = planes[1] + ptrdiff_t(r) * strides[1];
    const uint8_t* v = planes[2] + ptrdiff_t(r) * strides[2];
    uint8_t* row = chroma + size_t(r) * w;
    uint32_t i = 0;
#if defined(__SSE2__)
    // Interleaves 16 U and 16 V bytes into 32 output bytes a round, the low halves first. The
    // condition keeps the loads inside the row: with cw = 40 two rounds cover 0..31 and the plain
    // loop below does 32..39.
    for (; i + 16 <= cw; i += 16) {
      const __m128i uu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
      const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * i), _mm_unpacklo_epi8(uu, vv));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * i + 16), _mm_unpackhi_epi8(uu, vv));
    }
#endif
    for (; i < cw; ++i) {
      row[2 * i] = u[i];
      row[2 * i + 1] = v[i];
    }
  }
}

// Arguments: width, height, output format, codec mode; the record goes to x8.
void make_pref(Ctx* ctx) {
  const uint64_t area = ctx->x[8];
  // Zeroed first, so the bytes that no field fills reach the game as zeros.
  uint8_t record[64] = {};
  const auto width = static_cast<uint16_t>(ctx->x[0]), height = static_cast<uint16_t>(ctx->x[1]);
  const auto format = static_cast<uint32_t>(ctx->x[2]), mode = static_cast<uint32_t>(ctx->x[3]);
  std::memcpy(record, &width, 2);
  std::memcpy(record + 2, &height, 2);
  std::memcpy(record + 4, &format, 4);
  std::memcpy(record + 8, &mode, 4);
  // init_pool reads this tag at offset 16 before it takes the sizes and the format from a
  // preference.
  std::memcpy(record + 16, &kPrefTag, 8);
  if (area) std::memcpy(reinterpret_cast<void*>(area), record, sizeof record);
  ctx->x[0] = area;
}

// Arguments: size out, alignment out, preference, count.
void calc_pool(Ctx* ctx) {
  const uint64_t count = static_cast<uint32_t>(ctx->x[3]);
  // One 4096-byte page per image whatever the picture size, as the game's memory holds no pixels:
  // 3 images give 12288. A count of 0 still gives one page, so the size is never 0.
  put<uint64_t>(ctx->x[0], (count == 0 ? 1 : count) * 4096);
  put<uint64_t>(ctx->x[1], 4096);
  ctx->x[0] = 0;
}

void calc_work(Ctx* ctx) {
  put<uint64_t>(ctx->x[0], 4096);
  put<uint64_t>(ctx->x[1], 4096);
  ctx->x[0] = 0;
}

// Arguments: pool, buffer, size, preference, count, codec mode. The game's
// buffer is never touched: the pixels live on the host.
void init_pool(Ctx* ctx) {
  const uint64_t pool = ctx->x[0], pref = ctx->x[3];
  auto* record = new PoolRecord;
  // Without a tagged preference the record keeps the values PoolRecord starts with.
  if (pref && get<uint64_t>(pref + 16) == kPrefTag) {
    // Rounded up to even like the output of i420_to_nv12, so 1081 becomes 1082.
    record->width = static_cast<uint16_t>((get<uint16_t>(pref) + 1u) & ~1u);
    record->height = static_cast<uint16_t>((get<uint16_t>(pref + 2) + 1u) & ~1u);
    record->format = get<uint32_t>(pref + 4);
  }
  if (pool) {
    // From here the pool's words own the record, until fini_pool deletes it.
    put<uint64_t>(pool, reinterpret_cast<uint64_t>(record));
    put<uint64_t>(pool + 8, kPoolTag);
  } else {
    delete record;
  }
  // The test of `pool` also protects the log call: without a pool the record has just been
  // deleted.
  if (log_switch() && pool)
    logf(LogLevel::info, kVideoCodecTag, "InitializeDecoderImagePool %llx: %ux%u format %u", ull(pool), record->width,
         record->height, record->format);
  ctx->x[0] = 0;
}

// An untagged pool gives a null record, which delete ignores. Clearing both words makes a second
// finalise, or a later read, find no record.
void fini_pool(Ctx* ctx) {
  const uint64_t pool = ctx->x[0];
  if (pool) {
    delete pool_record(pool);
    put<uint64_t>(pool, 0);
    put<uint64_t>(pool + 8, 0);
  }
  ctx->x[0] = 0;
}

// Arguments: pool, buffer index, x, y, w, h, luma out, luma stride; on the
// stack luma size, chroma out, chroma stride, chroma size.
void read_nv12(Ctx* ctx) {
  counters().reads.fetch_add(1, std::memory_order_relaxed);
  stats_tick();
  PoolRecord* record = pool_record(ctx->x[0]);
  // Set early so that each return below answers 0, also when nothing could be copied.
  ctx->x[0] = 0;
  const auto x = static_cast<uint16_t>(ctx->x[2]), y = static_cast<uint16_t>(ctx->x[3]);
  const auto w = static_cast<uint16_t>(ctx->x[4]), h = static_cast<uint16_t>(ctx->x[5]);
  auto* luma = reinterpret_cast<uint8_t*>(ctx->x[6]);
  const uint64_t luma_stride = ctx->x[7], luma_size = stack_word(ctx, 0);
  auto* chroma = reinterpret_cast<uint8_t*>(stack_word(ctx, 1));
  const uint64_t chroma_stride = stack_word(ctx, 2), chroma_size = stack_word(ctx, 3);
  if (!record || !luma) return;
  // Held until the copy ends, so a thread that takes this lock to change the pixels cannot do so
  // between two rows.
  std::lock_guard hold(record->lock);
  if (record->pixels.empty()) return;
  const uint32_t W = record->pic_width, H = record->pic_height;
  const uint8_t* src = record->pixels.data();
  // Bytes per row, cut at the picture's right edge: W = 1920, x = 1900 and w = 64 leave 20. At or
  // past the edge it is 0.
  const uint64_t L = x < W ? std::min<uint32_t>(W - x, w) : 0;
  const uint32_t rows = y > H ? 0 : std::min<uint32_t>(H - y, h);
  // A row goes in only when its own L bytes fit: with a stride below L,
  // "the stride fits" would let the copy run past the game's buffer.
  uint64_t d = 0;
  for (uint32_t r = 0; r < rows; ++r, d += luma_stride) {
    if (d + L > luma_size) break;
    std::memcpy(luma + d, src + size_t(y + r) * W + x, L);
  }
  if (!chroma || h / 2 == 0) return;
  // Signed, because y / 2 can lie below the last chroma row; the count is then negative and the
  // loop does not run. H = 1080, y = 1000 and h = 200 give min(540 - 500, 100) = 40 rows.
  const int64_t chroma_rows = std::min<int64_t>(int64_t(H / 2) - int64_t(y / 2), h / 2);
  d = 0;
  for (int64_t r = 0; r < chroma_rows; ++r, d += chroma_stride) {
    if (d + L > chroma_size) break;
    // The chroma rows start after H luma rows. An odd `x` is moved down by one so that the first
    // byte copied is a U and not a V.
    std::memcpy(chroma + d, src + (size_t(H) + y / 2 + size_t(r)) * W + (x & ~1u), L);
  }
}

// Arguments: pool, buffer index, x, y, w, h, destination, row stride; on
// the stack the destination size.
void read_rgba(Ctx* ctx) {
  counters().reads.fetch_add(1, std::memory_order_relaxed);
  PoolRecord* record = pool_record(ctx->x[0]);
  ctx->x[0] = 0;
  const auto x = static_cast<uint16_t>(ctx->x[2]), y = static_cast<uint16_t>(ctx->x[3]);
  const auto w = static_cast<uint16_t>(ctx->x[4]), h = static_cast<uint16_t>(ctx->x[5]);
  auto* out = reinterpret_cast<uint8_t*>(ctx->x[6]);
  const uint64_t stride = ctx->x[7], size = stack_word(ctx, 0);
  if (!record || !out || w == 0 || h == 0) return;
  std::lock_guard hold(record->lock);
  if (record->pixels.empty()) return;
  const uint32_t W = record->pic_width, H = record->pic_height;
  const uint32_t rows = y > H ? 0 : std::min<uint32_t>(H - y, h);
  const uint32_t columns = x > W ? 0 : std::min<uint32_t>(w, W - x);
  const uint8_t* src = record->pixels.data();
  for (uint32_t r = 0; r < rows; ++r) {
    // The row's own bytes must fit; "(r + 1) x stride fits" lets a stride
    // below 4 x columns write past the end on the last row.
    if (uint64_t(r) * stride + 4ull * columns > size) break;
    // The chroma row comes from the picture's row and not from `r`: with y = 3 the first two
    // output rows use chroma rows 1 and 2.
    nv12_row_to_rgba(src + size_t(y + r) * W, src + (size_t(H) + (y + r) / 2) * W, x, columns,
                     out + uint64_t(r) * stride);
  }
}

void native_image_handle(Ctx* ctx) {
  if (!g().native_warned.exchange(true))
    logf(LogLevel::warning, kVideoCodecTag,
         "GetDecoderImagePoolNativeImageHandle: GPU (native texture) output is not implemented; only CPU reads work");
  ctx->x[0] = 0;
}

// The flag is shared by all imports that end here, so only the first one called is named in the
// log; each call still gets the error code.
void unsupported_codec(Ctx* ctx) {
  if (!g().unsupported_logged.exchange(true)) {
    const char* name = ctx->cur_import ? ctx->cur_import : hle_current_name();
    logf(LogLevel::error, kVideoCodecTag, "%s: H.264 / AV1 hardware decoding is not implemented on the host",
         name ? name : "nn::codec");
  }
  ctx->x[0] = kUnsupportedCodec;
}

namespace detail {

// The log switch and the thread count are left as `configure` set them.
void reset_for_test() {
  Global& s = g();
  for (auto* c : {&s.counters.created, &s.counters.finalised, &s.counters.packets, &s.counters.decoded,
                  &s.counters.placed, &s.counters.reads, &s.counters.errors})
    c->store(0);
  s.last_line_ns.store(0);
  s.last_sum.store(0);
  std::lock_guard hold(s.error_lock);
  s.first_error.clear();
  s.native_warned.store(false);
  s.unsupported_logged.store(false);
}

}  // namespace detail

void configure(bool log, uint32_t threads) {
  g().log.store(log);
  g().threads.store(threads);
}

}  // namespace zolt::media::vcodec
