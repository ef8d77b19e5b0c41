/*
 * Turns configuration keys into one settings record, keeps it behind a mutex and mirrors its
 * per-frame values into atomics that readers load without locking. The record loads on demand: the
 * upscale mode starts at -1, and accessors that find it negative call settings() first. Next to it
 * stands the HDR record, which writers change under the same mutex and readers copy without one.
 * What the game reports about its display layer or window is merged into that record, after which
 * paper white, peak and ratio are worked out again from the settings in force.
 */
#include "gfx/extras_state.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "core/log.h"
#include "gfx/keys.h"

namespace zolt::gfx {
namespace {

constexpr const char* kExtrasStateTag = "hdr";

// The HDR record as atomic words behind a sequence counter: readers copy
// word by word and retry on a change, so a copy racing a writer is never
// torn and never a data race.
static_assert(std::is_trivially_copyable_v<HdrState>);
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(HdrState) == 56);  // an odd number of 8-byte words
// HdrCell spells out its initial words by position, so a field that moves must fail here rather
// than start with another field's value.
static_assert(offsetof(HdrState, paper_white_nits) == 4 && offsetof(HdrState, peak_nits) == 8 &&
              offsetof(HdrState, peak_ratio) == 12 && offsetof(HdrState, display_hdr) == 16 &&
              offsetof(HdrState, display_sdr_white_nits) == 24 && offsetof(HdrState, window_colour_space) == 36 &&
              offsetof(HdrState, generation) == 52);
// Seven words: hdr_read copies three pairs and then the single word left over.
constexpr size_t kHdrWords = sizeof(HdrState) / sizeof(uint64_t);

// On a little-endian host `low` lands at the lower address: pair(bits(1000), bits(1)) puts 1000 at
// offset 8 (peak_nits) and 1 at offset 12 (peak_ratio).
constexpr uint64_t pair(uint32_t low, uint32_t high) { return uint64_t(low) | uint64_t(high) << 32; }
constexpr uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The counter is even while the words are stable and odd while a write is under way; each write
// adds two.
struct HdrCell {
  std::atomic<uint32_t> seq{0};
  // The initial record, word by word, so readers before any writer need no
  // start-up code.
  std::atomic<uint64_t> words[kHdrWords] = {
      pair(0, bits(203)),         // active, kind; paper white
      pair(bits(1000), bits(1)),  // peak; ratio
      pair(0, 0),                 // display_hdr; display peak
      pair(bits(80), 0),          // display SDR white; layer standard
      pair(0, uint32_t(-1)),      // layer extended; window colour space
      pair(0, 0),                 // content CLL, FALL
      pair(0, 0),                 // window display max; generation
  };
};
constinit HdrCell g_hdr;

// Leaked on purpose: the render and game threads may still read them while
// the process exits.
struct State {
  std::mutex mu;        // the stored record and every HDR write
  std::mutex notes_mu;  // taken before `mu`
  Settings stored;
  // Set by the first settings() or by set_settings(); from then on settings() no longer reads the
  // configuration.
  bool loaded = false;
  // Guarded by `notes_mu`. Holds the last line logged, so that repeated notes with the same values
  // log once.
  std::string last_native_line;
};

State& state() {
  static State* s = new State;
  return *s;
}

// Published per-frame copies.
std::atomic<int32_t> g_mode{-1};
// Starts at the UpscaleSettings default because upscale_sharpness() does not trigger the load; a
// call before it gets 0.8.
std::atomic<float> g_sharpness{0.8f};
std::atomic<int32_t> g_scene_scale{100};
std::atomic<int32_t> g_quality{1};
// Raised by upscale_fallback and cleared by set_settings.
std::atomic<bool> g_fell_back{false};
std::atomic<float> g_live_contrast{1.0f};
std::atomic<float> g_live_saturation{1.0f};
std::atomic<float> g_live_black{0.0f};
std::atomic<float> g_live_gamma{1.0f};
std::atomic<uint8_t> g_live_active{0};
std::atomic<float> g_fraction_x{1.0f};
std::atomic<float> g_fraction_y{1.0f};

// Touches ASCII letters only, so the result does not depend on the locale and UTF-8 bytes in a
// value pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string lower_key(const TextKey& k) { return lower(setting(k)); }

// A number outside the range is clamped; one that is not a number keeps
// the default.
double clamped_number(const RealKey& k) {
  const double v = setting(k);
  return std::isnan(v) ? k.fallback : v;
}

// The modes that can run here. The rest are still recognised as words and enum values, but
// reduced_mode turns them into off.
bool survives(UpscaleMode m) {
  switch (m) {
    case UpscaleMode::off:
    case UpscaleMode::fsr1:
    case UpscaleMode::nearest:
    case UpscaleMode::metalfx:
    case UpscaleMode::metalfx_aa:
      return true;
    default:
      return false;
  }
}

// The range test covers numbers that are no enumerator, since the record holds a plain byte: 8
// stays 8, 3 (dlss) becomes 0 and so does 12.
uint8_t reduced_mode(uint8_t mode) {
  const auto m = static_cast<UpscaleMode>(mode);
  return mode <= uint8_t(UpscaleMode::metalfx_aa) && survives(m) ? mode : uint8_t(UpscaleMode::off);
}

// Decides whether the quality step or the free scene scale sets the render size. It also lists
// modes that reduced_mode drops, because upscale_fallback stores its mode without reducing it.
bool temporal(int32_t mode) {
  switch (static_cast<UpscaleMode>(mode)) {
    case UpscaleMode::fsr3:
    case UpscaleMode::dlss:
    case UpscaleMode::dlaa:
    case UpscaleMode::metalfx:
    case UpscaleMode::metalfx_aa:
      return true;
    default:
      return false;
  }
}

// Expects lower case. An unknown or empty word means off, and the caller still has to pass the
// result through reduced_mode.
uint8_t upscale_mode_word(const std::string& w) {
  if (w == "fsr1" || w == "spatial") return uint8_t(UpscaleMode::fsr1);
  if (w == "fsr3") return uint8_t(UpscaleMode::fsr3);
  if (w == "dlss") return uint8_t(UpscaleMode::dlss);
  if (w == "xess") return uint8_t(UpscaleMode::xess);
  if (w == "nis") return uint8_t(UpscaleMode::nis);
  if (w == "dlaa") return uint8_t(UpscaleMode::dlaa);
  if (w == "nearest") return uint8_t(UpscaleMode::nearest);
  if (w == "metalfx") return uint8_t(UpscaleMode::metalfx);
  if (w == "metalfx_aa" || w == "metalfxaa") return uint8_t(UpscaleMode::metalfx_aa);
  return uint8_t(UpscaleMode::off);
}

// Unknown words, and "quality" itself, give 1. The result 5 (custom) has no entry in the scale
// table, which makes upscale_scene_scale use the configured scale.
uint8_t quality_word(const std::string& w) {
  if (w == "native" || w == "nativeaa" || w == "aa") return 0;
  if (w == "balanced") return 2;
  if (w == "performance") return 3;
  if (w == "ultra_performance" || w == "ultraperformance") return 4;
  if (w == "custom") return 5;
  return 1;
}

void publish_picture(const PictureSettings& given) {
  const PictureSettings p = picture_clamped(given);
  g_live_contrast.store(float(p.contrast), std::memory_order_relaxed);
  g_live_saturation.store(float(p.saturation), std::memory_order_relaxed);
  g_live_black.store(float(p.black), std::memory_order_relaxed);
  g_live_gamma.store(float(p.gamma), std::memory_order_relaxed);
  // Compared after clamping and as doubles, so an out-of-range input that clamps to neutral does
  // not count as an adjustment.
  const bool active = p.contrast != 1.0 || p.saturation != 1.0 || p.black != 0.0 || p.gamma != 1.0;
  // Stored last with release: a reader that sees 1 through its acquire load also sees the four
  // values written before it.
  g_live_active.store(active ? 1 : 0, std::memory_order_release);
}

// Under the extras mutex.
void publish_locked(const Settings& s) {
  g_mode.store(s.upscale.mode, std::memory_order_relaxed);
  g_sharpness.store(float(s.upscale.sharpness), std::memory_order_relaxed);
  g_scene_scale.store(s.upscale.scene_scale, std::memory_order_relaxed);
  g_quality.store(s.upscale.quality, std::memory_order_relaxed);
  publish_picture(s.picture);
}

void ensure_loaded() {
  // settings() is called for its side effect of loading and publishing. It locks the state mutex,
  // so this must not run with that mutex held.
  if (g_mode.load(std::memory_order_acquire) < 0) (void)settings();
}

HdrState hdr_read(const HdrCell& cell) {
  // Straight into the returned record: a copy through a buffer of 8-byte
  // words would be read back wider than it was written and stall.
  HdrState out;
  // The record is trivially copyable, so it may be filled byte by byte.
  auto* bytes = reinterpret_cast<unsigned char*>(&out);
  for (;;) {
    const uint32_t s1 = cell.seq.load(std::memory_order_acquire);
    // An odd counter means a writer is between its two counter stores; start over until it has
    // finished.
    if (s1 & 1u) continue;
    // Acquire on each word keeps the second counter load after them: a
    // word from a newer record comes with a counter that moved.
    // Stored in 16-byte pieces, the width a caller's copy reads back with.
    for (size_t i = 0; i + 1 < kHdrWords; i += 2) {
      using Pair = uint64_t __attribute__((vector_size(16)));
      const Pair p = {cell.words[i].load(std::memory_order_acquire), cell.words[i + 1].load(std::memory_order_acquire)};
      std::memcpy(bytes + i * sizeof(uint64_t), &p, sizeof p);
    }
    // The seventh word has no partner in the pair loop and is copied on its own.
    const uint64_t last = cell.words[kHdrWords - 1].load(std::memory_order_acquire);
    std::memcpy(bytes + (kHdrWords - 1) * sizeof last, &last, sizeof last);
    // An unchanged counter proves that no write overlapped the copy. If it read 4 before and 5 or
    // 6 now, the words may mix two records and the loop runs again.
    if (cell.seq.load(std::memory_order_relaxed) == s1) return out;
  }
}

// Under the extras mutex: writers are serialised by it.
void hdr_write_locked(HdrCell& cell, const HdrState& s) {
  uint64_t w[kHdrWords];
  std::memcpy(w, &s, sizeof w);
  // Relaxed is enough, as only the holder of the mutex changes the counter.
  const uint32_t seq = cell.seq.load(std::memory_order_relaxed);
  cell.seq.store(seq + 1, std::memory_order_relaxed);
  // Release on each word publishes the odd counter before the word.
  for (size_t i = 0; i < kHdrWords; ++i) cell.words[i].store(w[i], std::memory_order_release);
  // Even again, and released after the words, so a reader that starts from this value sees the
  // whole new record. Unsigned wrap-around keeps the odd and even meaning.
  cell.seq.store(seq + 2, std::memory_order_release);
}

// Text for the log line only; a kind outside the enum reads as SDR.
const char* kind_format(uint8_t kind) {
  if (kind == uint8_t(OutputKind::hdr10)) return "A2B10G10R10";
  if (kind == uint8_t(OutputKind::scrgb)) return "R16G16B16A16_SFLOAT";
  return "B8G8R8A8 (SDR)";
}

const char* kind_colour_space(uint8_t kind) {
  if (kind == uint8_t(OutputKind::hdr10)) return "HDR10_ST2084";
  if (kind == uint8_t(OutputKind::scrgb)) return "EXTENDED_SRGB_LINEAR";
  return "SRGB_NONLINEAR";
}

// After every note, with the notes mutex held.
void after_note(State& st) {
  // Takes the state mutex itself, so the callers must have let go of it before they come here.
  hdr_refresh_levels();
  if (settings().mode != 3) return;
  const HdrState h = hdr_read(g_hdr);
  char line[512];
  std::snprintf(line, sizeof line,
                "HDR native: game path on (vi layer luminance standard %.0f, extended %.0f nits; NVN window colour "
                "space %d, content max %.0f), format %s, colour space %s, peak %.0f nits, paper white %.0f nits",
                double(h.layer_standard_nits), double(h.layer_extended_nits), h.window_colour_space,
                double(h.content_max_cll), kind_format(h.kind), kind_colour_space(h.kind), double(h.peak_nits),
                double(h.paper_white_nits));
  // Waits until both luminances are known; the game reports them in separate calls, and a line
  // with a zero in it would be logged too early.
  if (!(h.layer_standard_nits > 0 && h.layer_extended_nits > 0)) return;
  if (st.last_native_line == line) return;
  st.last_native_line = line;
  logf(LogLevel::info, kExtrasStateTag, "%s", line);
}

}  // namespace

// ---- Settings ----

Settings settings_from_config() {
  Settings s;
  const std::string hdr_mode = lower_key(keys::kHdrMode);
  if (hdr_mode == "off" || hdr_mode == "false" || hdr_mode == "0") {
    s.mode = 0;
  } else if (hdr_mode == "on" || hdr_mode == "true" || hdr_mode == "1") {
    s.mode = 2;
  } else if (hdr_mode == "native") {
    s.mode = 3;
  } else {
    // "auto" and unknown words both end here, whereas an unknown latency word below means off.
    s.mode = 1;
  }
  const std::string format = lower_key(keys::kHdrFormat);
  s.format = format == "hdr10" ? 1 : format == "scrgb" ? 2 : 0;
  s.peak_nits = clamped_number(keys::kHdrPeakNits);
  // Zero means "from the display" and has to stay zero, so only positive values are raised: 150
  // becomes 200, 0 stays 0. Paper white follows the same rule with a floor of 80.
  if (s.peak_nits > 0 && s.peak_nits < 200) s.peak_nits = 200;
  s.paper_white_nits = clamped_number(keys::kHdrPaperWhiteNits);
  if (s.paper_white_nits > 0 && s.paper_white_nits < 80) s.paper_white_nits = 80;
  s.highlight_boost = clamped_number(keys::kHdrHighlightBoost);

  UpscaleSettings& u = s.upscale;
  // Reduced here as well as in set_settings, since settings() stores this record directly.
  u.mode = reduced_mode(upscale_mode_word(lower_key(keys::kUpscaleMode)));
  u.quality = quality_word(lower_key(keys::kUpscaleQuality));
  u.sharpness = clamped_number(keys::kUpscaleSharpness);
  u.scene_scale = int32_t(setting(keys::kUpscaleSceneScale));
  u.fsr_dll = setting(keys::kUpscaleFsrDll);
  u.dlss_dll = setting(keys::kUpscaleDlssDll);
  u.xess_dll = setting(keys::kUpscaleXessDll);
  u.frame_generation = setting(keys::kUpscaleFrameGeneration);

  const std::string latency = lower_key(keys::kLatencyMode);
  if (latency == "auto") {
    s.latency_mode = 1;
  } else if (latency == "on" || latency == "true" || latency == "1") {
    s.latency_mode = 2;
  } else if (latency == "boost") {
    s.latency_mode = 3;
  } else {
    s.latency_mode = 0;
  }
  s.frames_ahead = int32_t(setting(keys::kLatencyFramesAhead));
  s.log_timings = setting(keys::kLatencyLogTimings);

  // Starts neutral. picture_preset leaves `p` alone for an unknown name, so a misspelt preset acts
  // as neutral; the preset's numbers are then handed to each key's lookup.
  PictureSettings p;
  (void)picture_preset(lower_key(keys::kPicturePreset), &p);
  // Clamped together below; a value that is not a number keeps the preset's.
  auto number = [](const RealKeyFrom& k, double preset) {
    const double v = setting(k, preset);
    return std::isnan(v) ? preset : v;
  };
  p.contrast = number(keys::kPictureContrast, p.contrast);
  p.saturation = number(keys::kPictureSaturation, p.saturation);
  p.black = number(keys::kPictureBlack, p.black);
  p.gamma = number(keys::kPictureGamma, p.gamma);
  s.picture = picture_clamped(p);
  return s;
}

// Loads under the mutex, so threads that arrive together read the configuration once. Each call
// locks and copies the record with its strings, which is why per-frame readers use the atomics
// instead.
Settings settings() {
  State& st = state();
  std::lock_guard hold(st.mu);
  if (!st.loaded) {
    st.stored = settings_from_config();
    st.loaded = true;
    publish_locked(st.stored);
  }
  return st.stored;
}

// The copy is made before locking to keep the locked part short. Of the fields, only the upscale
// mode is corrected in the stored record; the picture is clamped as it is published. HDR levels
// are not recomputed here, that takes hdr_refresh_levels.
void set_settings(const Settings& given) {
  Settings s = given;
  s.upscale.mode = reduced_mode(s.upscale.mode);
  State& st = state();
  std::lock_guard hold(st.mu);
  st.stored = std::move(s);
  // Keeps a later settings() from replacing this record with the configuration.
  st.loaded = true;
  g_fell_back.store(false, std::memory_order_relaxed);
  publish_locked(st.stored);
}

bool picture_preset(const std::string& name, PictureSettings* out) {
  if (!out) return false;
  if (name == "neutral" || name == "off" || name.empty()) {
    *out = PictureSettings{};
    return true;
  }
  if (name == "vivid") {
    *out = PictureSettings{1.10, 1.15, -0.03, 1.0};
    return true;
  }
  return false;
}

// Contrast 3 becomes 1.5, black -1 becomes -0.5 and a NaN gamma becomes 1.
PictureSettings picture_clamped(PictureSettings p) {
  // A value that is not a number takes the neutral one: clamp would keep it.
  const PictureSettings neutral;
  auto fix = [](double v, double fallback, double lo, double hi) {
    return std::isnan(v) ? fallback : std::clamp(v, lo, hi);
  };
  p.contrast = fix(p.contrast, neutral.contrast, 0.5, 1.5);
  p.saturation = fix(p.saturation, neutral.saturation, 0.0, 2.0);
  p.black = fix(p.black, neutral.black, -0.5, 0.25);
  p.gamma = fix(p.gamma, neutral.gamma, 0.5, 2.0);
  return p;
}

// Lasts until the next set_settings, which publishes the stored picture over it.
void set_picture_live(const PictureSettings& p) { publish_picture(p); }

PictureLive picture_live() {
  ensure_loaded();
  PictureLive out;
  // With no adjustment active the defaults of `out` are the answer, and the four values are not
  // read.
  if (g_live_active.load(std::memory_order_acquire) == 0) return out;
  out.contrast = g_live_contrast.load(std::memory_order_relaxed);
  out.saturation = g_live_saturation.load(std::memory_order_relaxed);
  out.black = g_live_black.load(std::memory_order_relaxed);
  out.gamma = g_live_gamma.load(std::memory_order_relaxed);
  out.active = true;
  return out;
}

UpscaleMode upscale_mode() {
  ensure_loaded();
  return static_cast<UpscaleMode>(g_mode.load(std::memory_order_relaxed));
}

float upscale_sharpness() { return g_sharpness.load(std::memory_order_relaxed); }

// Temporal modes take the scale from the quality step, others from the configured scene scale.
// MetalFX at quality 1 gives 67; FSR 1 at quality 1 gives scene_scale.
int upscale_scene_scale() {
  ensure_loaded();
  const int32_t mode = g_mode.load(std::memory_order_relaxed);
  // These two only smooth edges, so the scene is rendered at full size whatever the quality says.
  if (mode == int32_t(UpscaleMode::dlaa) || mode == int32_t(UpscaleMode::metalfx_aa)) return 100;
  static constexpr int kByQuality[5] = {100, 67, 59, 50, 33};
  const int32_t quality = g_quality.load(std::memory_order_relaxed);
  int scale = temporal(mode) && quality >= 0 && quality <= 4 ? kByQuality[quality]
                                                             : g_scene_scale.load(std::memory_order_relaxed);
  // MetalFX cannot scale by more than three per axis.
  if (mode == int32_t(UpscaleMode::metalfx)) scale = std::max(scale, 34);
  return scale;
}

bool upscale_temporal() {
  ensure_loaded();
  return temporal(g_mode.load(std::memory_order_relaxed));
}

void upscale_fallback(UpscaleMode mode) {
  // Load first: otherwise a later first load would publish the configured mode over this one. The
  // stored record is not changed, so settings() still reports the configured mode.
  ensure_loaded();
  g_fell_back.store(true, std::memory_order_relaxed);
  g_mode.store(int32_t(mode), std::memory_order_relaxed);
}

bool upscale_fell_back() { return g_fell_back.load(std::memory_order_relaxed); }

void scene_fraction_set(float x, float y) {
  // Zero, negatives, 1 and above, and NaN, which fails both comparisons, all become 1; 0.67 stays.
  auto fix = [](float v) { return v > 0.0f && v < 1.0f ? v : 1.0f; };
  g_fraction_x.store(fix(x), std::memory_order_relaxed);
  g_fraction_y.store(fix(y), std::memory_order_relaxed);
}

void scene_fraction(float* x, float* y) {
  if (x) *x = g_fraction_x.load(std::memory_order_relaxed);
  if (y) *y = g_fraction_y.load(std::memory_order_relaxed);
}

const char* output_kind_name(OutputKind kind) {
  switch (kind) {
    case OutputKind::sdr8:
      return "sdr8";
    case OutputKind::hdr10:
      return "hdr10";
    case OutputKind::scrgb:
      return "scrgb";
  }
  // Reached for a value cast from a number that is no enumerator.
  return "?";
}

// ---- HDR state ----

HdrState hdr_state() { return hdr_read(g_hdr); }

// Replaces every field, also the noted layer and window values and the generation. A caller that
// wants to keep those has to carry them over in `s`.
void hdr_set_state(const HdrState& s) {
  State& st = state();
  std::lock_guard hold(st.mu);
  hdr_write_locked(g_hdr, s);
}

// For each level a positive setting wins, then a plausible display value, then a fixed default.
// With nothing set and a known display reporting white 120 and peak 1600, paper is 120 and peak
// 1600; with no display values they are 203 and 1000.
void hdr_resolve_levels(const HdrSettings& s, bool display_known, float display_peak, float display_sdr_white,
                        float* paper, float* peak) {
  float pw = 203;
  if (s.paper_white_nits > 0) {
    pw = float(s.paper_white_nits);
  } else if (display_known && display_sdr_white >= 80) {
    pw = std::clamp(display_sdr_white, 80.0f, 500.0f);
  }
  float pk = 1000;
  if (s.peak_nits > 0) {
    pk = float(s.peak_nits);
  } else if (display_peak >= 200) {
    pk = std::min(display_peak, 10000.0f);
  }
  // The peak may not lie below paper white: a configured peak of 200 with paper white 300 gives
  // 300.
  pk = std::max(pk, pw);
  if (paper) *paper = pw;
  if (peak) *peak = pk;
}

// Scales the headroom above paper white by `boost`. Peak 1000 over paper 200 gives 5 at boost 1, 3
// at boost 0.5 and 1 at boost 0.
float peak_ratio(float peak, float paper, float boost) {
  boost = std::clamp(boost, 0.0f, 2.0f);
  // Written as a negation so that NaN is replaced along with zero and negatives, before the
  // division.
  if (!(paper > 0)) paper = 203;
  const float r = 1.0f + boost * (peak / paper - 1.0f);
  return r < 1.0f ? 1.0f : r;
}

void hdr_refresh_levels() {
  State& st = state();
  // A quick way out without the lock; it also avoids loading the settings while HDR is off.
  if (!hdr_read(g_hdr).active) return;
  // Fetched before locking, because settings() takes the same non-recursive mutex and would
  // deadlock below.
  const Settings s = settings();
  std::lock_guard hold(st.mu);
  // Read again under the writers' mutex, so a record written meanwhile is
  // what the levels are worked out from and what the other fields keep.
  HdrState h = hdr_read(g_hdr);
  if (!h.active) return;
  float paper = 0, peak = 0;
  hdr_resolve_levels(s, h.display_hdr != 0, h.display_peak_nits, h.display_sdr_white_nits, &paper, &peak);
  // In native mode the game's own standard luminance serves as paper white, unless the user set
  // one: a layer at 100 nits gives 100. The peak is then raised again if it fell below.
  if (s.mode == 3 && s.paper_white_nits <= 0 && h.layer_standard_nits >= 80) {
    paper = std::clamp(h.layer_standard_nits, 80.0f, 500.0f);
    peak = std::max(peak, paper);
  }
  h.paper_white_nits = paper;
  h.peak_nits = peak;
  // SDR output has no room above white, so its ratio is fixed at 1.
  h.peak_ratio = h.kind == uint8_t(OutputKind::sdr8) ? 1.0f : peak_ratio(peak, paper, float(s.highlight_boost));
  hdr_write_locked(g_hdr, h);
}

void hdr_note_layer_luminance(bool extended, uint32_t, uint32_t nits) {
  State& st = state();
  // Held to the end, so notes run one at a time and after_note may use `last_native_line`. The
  // inner block frees the state mutex before after_note needs it.
  std::lock_guard notes(st.notes_mu);
  {
    std::lock_guard hold(st.mu);
    HdrState h = hdr_read(g_hdr);
    float& field = extended ? h.layer_extended_nits : h.layer_standard_nits;
    // A repeated value changes nothing: no new generation, no recomputation, no log line.
    if (field == float(nits)) return;
    field = float(nits);
    h.generation += 1;
    hdr_write_locked(g_hdr, h);
  }
  after_note(st);
}

void hdr_note_window_hdr(int32_t colour_space, const void* display_metadata, const void* content_metadata) {
  State& st = state();
  std::lock_guard notes(st.notes_mu);
  HdrState h;
  {
    std::lock_guard hold(st.mu);
    h = hdr_read(g_hdr);
    if (colour_space >= 0) h.window_colour_space = colour_space;
    if (display_metadata) {
      // Copied with memcpy, as the pointer carries no alignment promise. The block must hold at
      // least 36 bytes, and the content block 8.
      std::memcpy(&h.window_display_max_nits, static_cast<const uint8_t*>(display_metadata) + 32, sizeof(float));
    }
    if (content_metadata) {
      std::memcpy(&h.content_max_cll, content_metadata, sizeof(float));
      std::memcpy(&h.content_max_fall, static_cast<const uint8_t*>(content_metadata) + 4, sizeof(float));
    }
    // Advances on each call, even when the values are the same, unlike the layer luminance note.
    h.generation += 1;
    hdr_write_locked(g_hdr, h);
  }
  logf(LogLevel::info, kExtrasStateTag,
       "NVN window HDR from the game: colour space %d, display max %.0f nits, content max CLL %.0f / FALL %.0f nits",
       h.window_colour_space, double(h.window_display_max_nits), double(h.content_max_cll),
       double(h.content_max_fall));
  after_note(st);
}

uint32_t hdr_promote_target(uint32_t format, int32_t guest_flags, bool not_3d, uint32_t levels, uint32_t layers,
                            uint32_t samples, bool eligible) {
  constexpr uint32_t kR8G8B8A8Srgb = 43;
  constexpr uint32_t kR16G16B16A16Sfloat = 97;
  // Bit 0 or bit 3 of the flags must be set, and a sample count of 0 passes like 1. Format 43 with
  // flags 8, one level and one layer gives 97 while HDR is active.
  if (format != kR8G8B8A8Srgb || (guest_flags & 9) == 0 || !not_3d || levels != 1 || layers != 1 || samples > 1 ||
      !eligible) {
    return 0;
  }
  return hdr_state().active ? kR16G16B16A16Sfloat : 0;
}

}  // namespace zolt::gfx
