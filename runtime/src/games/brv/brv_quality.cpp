/*
 * Scales the game's LOD distances and thresholds by one factor, applies a named preset to the
 * renderer's tuning, and counts and logs what the hooks see. quality_install reads the settings,
 * stores the factor and the probe switch, then places hooks that change registers or guest memory
 * as the game runs. They share one State: atomics for the values read on hot paths, a spin lock
 * for the table of LOD records, and mutexes for the logged texts. quality_frame has to run once
 * per game frame, because the record table remembers mapping checks by frame number.
 */
#include "games/brv/brv_quality.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/hooks.h"
#include "core/log.h"
#include "games/brv/brv_counter.h"
#include "games/brv/guest.h"
#include "games/brv/placed_hooks.h"
#include "gfx/frame_limiter.h"
#include "play/settings.h"
#include "games/keys.h"

namespace zolt::games::brv {
namespace {

using ull = unsigned long long;
constexpr const char* kBrvQualityTag = "brv";
// Mapped size required before a commit is read. The furthest field read is the byte at 0x1AA0
// (6816), well inside it.
constexpr uint64_t kCamSettingsBytes = 7984;
constexpr size_t kCommitTexts = 24;
constexpr size_t kProbeTexts = 8;
constexpr size_t kLoggedRecords = 24;

struct Probe {
  // Not explicit, so that State can build its array in place from bare names; the atomics and the
  // mutex rule out copying a Probe.
  Probe(const char* n) : name(n) {}  // NOLINT: the table below lists names
  const char* name;
  ThreadCounter calls;
  std::atomic<bool> first_logged{false};
  // Set once the text list is full, so later calls return before building a text or taking the
  // lock.
  std::atomic<bool> full{false};
  std::mutex lock;
  std::vector<std::string> texts;
};

// One LOD data record as first seen and as last written.
struct LodRecord {
  // Eight switch distances, then the two parts distances at indexes 8 and 9. Both arrays use this
  // layout.
  float unscaled[10];
  float scaled[10];
  int32_t valid;
  uint64_t checked_frame;  // the game frame its mapping was last checked in
};

struct State {
  std::atomic<uint64_t> base{0};
  PlacedHooks hooks;
  std::atomic<bool> installed{false};
  std::atomic<const QualityPresetRow*> configured{nullptr};
  std::atomic<bool> probe{false};
  std::atomic<float> factor{1.0f};
  std::atomic<uint64_t> frame{1};

  std::atomic<uint64_t> commits{0};
  std::mutex commit_lock;
  std::vector<std::string> commit_texts;

  SpinLock table_lock;
  // Maps a record's guest address to its position in records. Positions stay right when the vector
  // grows and moves its elements, where pointers would not.
  std::unordered_map<uint64_t, uint32_t> index;
  std::vector<LodRecord> records;
  size_t logged_records = 0;
  std::atomic<bool> full_logged{false};

  // In the order of ProbeId, which indexes this array: kErrA is 2 and finds "errA". Change both
  // together.
  Probe probes[8] = {{"inst"}, {"cell"}, {"errA"}, {"errB"}, {"sel"}, {"set"}, {"obj"}, {"objb"}};
};

// Made before main and never destroyed: hooks may still run while the
// process ends, and the hot hooks read it without a guard.
State* const g_state = new State;
State& S() { return *g_state; }

enum ProbeId { kInst, kCell, kErrA, kErrB, kSel, kSet, kObj, kObjB };

// Exact, case-sensitive match. Null or an unknown name gives null, which callers treat as no
// preset.
const QualityPresetRow* find_preset(const char* name) {
  if (!name) return nullptr;
  for (const QualityPresetRow& row : kPresets)
    if (std::strcmp(row.name, name) == 0) return &row;
  return nullptr;
}

void push_tuning(const QualityPresetRow& row) {
  gfx::Tuning* t = gfx::tuning();
  t->lod_bias.store(static_cast<float>(row.lod_bias), std::memory_order_relaxed);
  t->anisotropy.store(row.anisotropy, std::memory_order_relaxed);
}

// The probe's call is counted; with the probe on, its first few distinct
// texts are logged.
template <typename MakeText>
__attribute__((noinline)) void probe_log(ProbeId id, MakeText make_text);

// Counts even with the probe off. The text maker runs before this returns, if at all, so a lambda
// may capture the hook's ctx pointer.
template <typename MakeText>
inline void probe_call(ProbeId id, MakeText make_text) {
  State& s = S();
  s.probes[id].calls.add();
  if (s.probe.load(std::memory_order_relaxed)) [[unlikely]]
    probe_log(id, make_text);
}

template <typename MakeText>
void probe_log(ProbeId id, MakeText make_text) {
  State& s = S();
  Probe& p = s.probes[id];
  if (!p.first_logged.exchange(true))
    logf(LogLevel::info, kBrvQualityTag, "quality probe: lod %s first call (lod_distance x%.2f)", p.name,
         static_cast<double>(s.factor.load()));
  if (p.full.load(std::memory_order_relaxed)) return;
  const std::string text = make_text();
  std::lock_guard<std::mutex> hold(p.lock);
  // Checked under the lock because several threads may have passed the full test together. A text
  // already in the list is not logged twice.
  if (p.texts.size() >= kProbeTexts || std::find(p.texts.begin(), p.texts.end(), text) != p.texts.end()) return;
  p.texts.push_back(text);
  if (p.texts.size() >= kProbeTexts) p.full.store(true);
  logf(LogLevel::info, kBrvQualityTag, "quality probe: lod %s #%llu: %s", p.name, ull(p.calls.total()), text.c_str());
}

std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

bool usable(float v) { return std::isfinite(v); }

// Reads the camera from x19 and changes nothing. Commits are counted before the mapping test, so
// the count includes cameras whose settings could not be read.
int hook_cam_commit(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  const uint64_t cam = ctx->x[19];
  if (s.commits.fetch_add(1, std::memory_order_relaxed) == 0)
    logf(LogLevel::info, kBrvQualityTag, "quality: first quob camera commit (camera %llx)", ull(cam));
  if (!mem::is_mapped(cam, kCamSettingsBytes)) return 0;
  {
    // An early way out once the list is full, which spares formatting on later commits. The lock
    // is dropped while the text is built, so the size is tested again before adding.
    std::lock_guard<std::mutex> hold(s.commit_lock);
    if (s.commit_texts.size() >= kCommitTexts) return 0;
  }
  auto f = [cam](uint64_t off) { return static_cast<double>(*reinterpret_cast<const float*>(cam + off)); };
  auto i = [cam](uint64_t off) { return *reinterpret_cast<const int32_t*>(cam + off); };
  char text[512];
  std::snprintf(text, sizeof text,
                "near=%g far=%g fxaa=%d type=%d level=%d cascades=%g/%g/%g keylight_res=%d ssao_quality=%d ssao_res=%d "
                "render_ratio=%g supersampling=%d ratio=%g",
                f(0x10), f(0x14), i(0x1EC), i(0x1F0), i(0x200), f(0xAFC), f(0xB00), f(0xB04), i(0xB98), i(0x12E4),
                i(0x12E8), f(0x1A5C), int{*reinterpret_cast<const uint8_t*>(cam + 0x1AA0)}, f(0x1A9C));
  std::lock_guard<std::mutex> hold(s.commit_lock);
  if (s.commit_texts.size() >= kCommitTexts ||
      std::find(s.commit_texts.begin(), s.commit_texts.end(), text) != s.commit_texts.end())
    return 0;
  s.commit_texts.emplace_back(text);
  logf(LogLevel::info, kBrvQualityTag, "quality: camera %llx commit: %s", ull(cam), text);
  return 0;
}

// Length of the leading run of distances that are finite, within 0.01 up to but not including
// 1000000, and strictly rising. For 10, 25, 60, 0 it is 3; for 10, 20, 20, 40 it is 2, because the
// repeat ends the run.
int valid_count(const float* d) {
  int n = 0;
  for (; n < 8; ++n) {
    const float v = d[n];
    if (!std::isfinite(v) || v < 0.01f || v >= 1000000.0f) break;
    if (n > 0 && !(v > d[n - 1])) break;
  }
  return n;
}

// Divides the value in s0 where the record hook multiplies distances: with factor 2, 60 becomes
// 30. The distances on the guest side are only read, for the probe's text.
int hook_lod_inst(Ctx* ctx, uint64_t, void*) {
  const float factor = S().factor.load(std::memory_order_relaxed);
  float& v = ctx->v[0].f32[0];
  if (factor != 1.0f && usable(v)) v /= factor;
  probe_call(kInst, [ctx] {
    std::string text = "switch distances (LOD1..9)";
    const uint64_t at = peek_ptr(ctx->sp + 0xA8);
    // The stored pointer is to the ninth entry, and entries are 12 bytes apart, so 8 * 12 = 96
    // bytes back is the first. A null pointer makes this wrap, hence the test of at before first
    // is used.
    const uint64_t first = at - 96;
    if (at && mem::is_mapped(first, 9 * 12)) {
      for (int k = 0; k < 9; ++k)
        text += format(" %.3g", static_cast<double>(*reinterpret_cast<const float*>(first + 12 * uint64_t(k))));
    }
    return text;
  });
  return 0;
}

// Observes only. The limit is a 32-bit value, so just the low half of x0 is taken.
int hook_lod_cell(Ctx* ctx, uint64_t, void*) {
  probe_call(kCell, [ctx] { return "cell limit " + std::to_string(static_cast<int32_t>(ctx->x[0])); });
  return 0;
}

// Shared by both threshold sites. A larger factor lowers the threshold: 8 becomes 4 at factor 2.
// Zero, negative and non-finite values pass unchanged, and the probe shows the value from before
// the division.
int lod_err(Ctx* ctx, ProbeId id) {
  const float factor = S().factor.load(std::memory_order_relaxed);
  float& v = ctx->v[0].f32[0];
  const float before = v;
  if (factor != 1.0f && usable(v) && v > 0) v /= factor;
  probe_call(id, [before] { return format("pixel threshold %.3g", static_cast<double>(before)); });
  return 0;
}
int hook_lod_err_a(Ctx* ctx, uint64_t, void*) { return lod_err(ctx, kErrA); }
int hook_lod_err_b(Ctx* ctx, uint64_t, void*) { return lod_err(ctx, kErrB); }

int hook_lod_sel(Ctx* ctx, uint64_t, void*) {
  probe_call(kSel, [ctx] {
    char buf[64];
    std::snprintf(buf, sizeof buf, "model vtable %llx", ull(peek_ptr(ctx->x[0])));
    return std::string(buf);
  });
  return 0;
}

int hook_lod_set(Ctx* ctx, uint64_t, void*) {
  probe_call(kSet, [ctx] {
    char buf[64];
    // At function entry x30 still holds the return address, which tells the callers apart.
    std::snprintf(buf, sizeof buf, "caller %llx", ull(ctx->x[30]));
    return std::string(buf);
  });
  return 0;
}

// Scales a squared switch distance by the square of the factor.
void scale_squared(float& v, float factor) {
  // A distance of 30 arrives as 900; factor 2 makes it 3600, which is 60 squared. Multiplying by
  // the plain factor would stretch the distance only by its square root.
  if (factor != 1.0f && std::isfinite(v) && v > 0) v *= factor * factor;
}

// The squared distance is in s0 here, while hook_lod_obj finds it in s11. The probe logs the root
// of the unscaled value.
int hook_lod_obj_b(Ctx* ctx, uint64_t, void*) {
  float& v = ctx->v[0].f32[0];
  const float before = v;
  scale_squared(v, S().factor.load(std::memory_order_relaxed));
  probe_call(kObjB, [before] { return format("batch switch distance %g", std::sqrt(static_cast<double>(before))); });
  return 0;
}

void add_hook(State& s, uint32_t id) { s.hooks.add(id); }

}  // namespace

// Copies a preset into the display settings. An unknown name returns false and leaves display
// untouched; a row that does not set size and rate keeps the current render scale and frame limit.
bool quality_preset(const char* name, play::DisplaySettings& display) {
  const QualityPresetRow* row = find_preset(name);
  if (!row) return false;
  display.lod_bias = row->lod_bias;
  display.anisotropy = row->anisotropy;
  if (row->sets_size_and_rate) {
    display.render_scale = row->render_scale;
    display.fps_limit = row->frame_limit;
  }
  display.quality_preset = row->name;
  return true;
}

// Scales the record in x0 in place. The same record comes through here many times, so the table
// keeps its unscaled values and what was last written: at factor 2 a distance of 10 becomes 20 and
// stays 20 on the next call, not 40. The site is used only in the log.
int detail::hook_parts_lod(Ctx* ctx, uint64_t site, void*) {
  const uint64_t rec = ctx->x[0];
  State& s = S();
  const float factor = s.factor.load(std::memory_order_relaxed);
  const uint64_t frame = s.frame.load(std::memory_order_relaxed);
  float current[10];
  float scaled[10];
  bool fresh = false;
  int valid = 0;
  {
    std::lock_guard<SpinLock> hold(s.table_lock);
    auto it = s.index.find(rec);
    LodRecord* r = it != s.index.end() ? &s.records[it->second] : nullptr;
    // A known record checked this game frame is still there: the game frees
    // none of its LOD data while a frame runs.
    if (!(r && r->checked_frame == frame) && !mem::is_mapped(rec, kLodRecordBytes)) return 0;
    // Two separate ranges of the guest record are gathered into one array, so that a single byte
    // comparison covers all ten values. Comparing bytes also lets a NaN match itself.
    std::memcpy(current, reinterpret_cast<const void*>(rec + kLodDistances), 8 * sizeof(float));
    std::memcpy(current + 8, reinterpret_cast<const void*>(rec + kLodParts), 2 * sizeof(float));
    if (r) {
      // Still holding what was written: nothing to do.
      if (std::memcmp(current, r->scaled, sizeof current) == 0) {
        r->checked_frame = frame;
        return 0;
      }
      // Values the game wrote itself since: they are the new unscaled ones.
      std::memcpy(r->unscaled, current, sizeof current);
    } else if (s.records.size() < kLodTableMax) {
      // The position is taken before the record is appended, so it equals the new element's index.
      s.index.emplace(rec, static_cast<uint32_t>(s.records.size()));
      r = &s.records.emplace_back();
      std::memcpy(r->unscaled, current, sizeof current);
      fresh = s.logged_records < kLoggedRecords;
      if (fresh) ++s.logged_records;
    } else {
      // Without its unscaled copy a record would be scaled again on every
      // call; it keeps the game's values.
      if (!s.full_logged.exchange(true))
        logf(LogLevel::warning, kBrvQualityTag, "quality: LOD table full (%zu records): record %llx and later ones stay unscaled",
             kLodTableMax, ull(rec));
      return 0;
    }
    valid = valid_count(r->unscaled);
    std::memcpy(scaled, r->unscaled, sizeof scaled);
    // Only the leading valid distances are scaled: 10, 25, 60, 0 at factor 2 becomes 20, 50, 120,
    // 0. Always starting from the unscaled copy keeps rounding and repeated scaling from building
    // up.
    for (int k = 0; k < valid; ++k) scaled[k] = r->unscaled[k] * factor;
    // The two parts distances are judged singly, with no rising order required between them.
    for (int k = 8; k < 10; ++k)
      if (std::isfinite(r->unscaled[k]) && r->unscaled[k] > 0) scaled[k] = r->unscaled[k] * factor;
    std::memcpy(r->scaled, scaled, sizeof scaled);
    r->valid = valid;
    r->checked_frame = frame;
  }
  // At factor 1 the record is still tracked, for the probe and the record count, but guest memory
  // is not written.
  if (factor != 1.0f) {
    std::memcpy(reinterpret_cast<void*>(rec + kLodDistances), scaled, 8 * sizeof(float));
    std::memcpy(reinterpret_cast<void*>(rec + kLodParts), scaled + 8, 2 * sizeof(float));
  }
  // Logged after the spin lock is released, so other threads do not spin while text is formatted.
  if (fresh && s.probe.load(std::memory_order_relaxed)) {
    std::string joined;
    for (int k = 0; k < 8; ++k) {
      std::string part = format(k ? " %g" : "%g", static_cast<double>(current[k]));
      if (joined.size() + part.size() >= 150) break;
      joined += part;
    }
    uint32_t enable_parts = 0, enable = 0;
    peek(rec + 0x154, &enable_parts);
    peek(rec + 0x158, &enable);
    logf(LogLevel::info, kBrvQualityTag,
         "quality probe: LOD data %llx (fn %llx) distances [%s] (%d scaled) parts %g / %g, EnableLod %d "
         "EnablePartsLod %d, x%.2f",
         ull(rec), ull(site), joined.c_str(), valid, static_cast<double>(current[8]), static_cast<double>(current[9]),
         static_cast<int>(enable), static_cast<int>(enable_parts), static_cast<double>(factor));
  }
  return 0;
}

int detail::hook_lod_obj(Ctx* ctx, uint64_t, void*) {
  float& v = ctx->v[11].f32[0];
  const float before = v;
  scale_squared(v, S().factor.load(std::memory_order_relaxed));
  probe_call(kObj, [before, ctx] {
    char buf[96];
    std::snprintf(buf, sizeof buf, "switch distance %g (fov factor %g)", std::sqrt(static_cast<double>(before)),
                  static_cast<double>(ctx->v[0].f32[0]));
    return std::string(buf);
  });
  return 0;
}

// Does nothing if already installed, until quality_remove clears the flag. A preset given in the
// configuration is pushed to the tuning at once; without one the tuning's current bias and
// anisotropy stay.
void quality_install(uint64_t base, const play::Settings& settings) {
  State& s = S();
  if (s.installed.exchange(true)) return;
  s.base.store(base);

  const QualityPresetRow* row = nullptr;
  if (setting_given(keys::kBrvQualityPreset)) {
    const std::string name = setting(keys::kBrvQualityPreset);
    row = find_preset(name.c_str());
    if (!row)
      logf(LogLevel::warning, kBrvQualityTag,
           "quality: [brv] quality_preset '%s' is not switch2, high, ultra, steamdeck, legion_go_s, laptop or desktop: "
           "ignored",
           name.c_str());
  }
  s.configured.store(row);
  if (row) push_tuning(*row);

  double fog = setting(keys::kBrvFogStrength);
  // Tested before the clamp because std::clamp passes a NaN through.
  if (!std::isfinite(fog)) fog = 1.0;
  fog = std::clamp(fog, 0.0, 1.5);
  gfx::Tuning* t = gfx::tuning();
  t->constant_factor.store(static_cast<float>(fog));
  t->constant_word0.store(kFogBinding);
  t->constant_word1.store(kFogOffset);
  // Stored after the factor and both words. Keep that order, so that a thread which acquires the
  // key also sees the values that belong to it.
  t->constant_shader.store(kFogShaderKey);
  if (fog != 1.0) logf(LogLevel::info, kBrvQualityTag, "quality: fog strength x%.2f", fog);

  add_hook(s, hook_add_mid(base + kSiteCamCommit, hook_cam_commit, nullptr));
  s.probe.store(setting(keys::kBrvQualityProbe));
  float factor = 1.0f;
  if (setting_given(keys::kBrvLodDistance)) {
    const double d = setting(keys::kBrvLodDistance);
    // The lower bound also keeps the dividing hooks away from zero: a setting of 0 becomes 0.25,
    // and 20 becomes 8.
    factor = std::isfinite(d) ? static_cast<float>(std::clamp(d, 0.25, 8.0)) : 1.0f;
  }
  // The factor and the probe switch are stored before the LOD hooks go in, since a hook may run as
  // soon as it is placed.
  s.factor.store(factor);
  for (uint64_t site : kSitePartsLod) add_hook(s, hook_add_entry(base + site, detail::hook_parts_lod, nullptr));
  add_hook(s, hook_add_mid(base + kSiteLodInst, hook_lod_inst, nullptr));
  add_hook(s, hook_add_mid(base + kSiteLodCell, hook_lod_cell, nullptr));
  add_hook(s, hook_add_mid(base + kSiteLodErrA, hook_lod_err_a, nullptr));
  add_hook(s, hook_add_mid(base + kSiteLodErrB, hook_lod_err_b, nullptr));
  add_hook(s, hook_add_entry(base + kSiteLodSel, hook_lod_sel, nullptr));
  add_hook(s, hook_add_entry(base + kSiteLodSet, hook_lod_set, nullptr));
  add_hook(s, hook_add_mid(base + kSiteLodObj, detail::hook_lod_obj, nullptr));
  add_hook(s, hook_add_mid(base + kSiteLodObjB, hook_lod_obj_b, nullptr));

  std::string source = row ? std::string(row->name) + ", from [brv] quality_preset" : settings.display.quality_preset;
  logf(LogLevel::info, kBrvQualityTag, "quality: texture LOD bias %.2f, anisotropy %d (preset %s)",
       static_cast<double>(t->lod_bias.load()), t->anisotropy.load(), source.c_str());
}

// Pushes the configured preset again, so it wins over any values a settings change put in the
// tuning. With no configured preset it does nothing.
void quality_settings_changed(const play::Settings&) {
  if (const QualityPresetRow* row = S().configured.load()) push_tuning(*row);
}

void quality_frame() { S().frame.fetch_add(1, std::memory_order_relaxed); }

void quality_remove() {
  State& s = S();
  // Hooks go before the flag is cleared; the other way round, an install starting in between could
  // lose its new hooks.
  s.hooks.remove_all();
  s.installed = false;
}

void quality_status_text(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  State& s = S();
  const int n = std::snprintf(buffer, size, " cam_commits=%llu", ull(s.commits.load()));
  // snprintf returns the full length even when it cuts the text. The second part is tried only
  // with room for at least one more character and the terminator: a 14-character first part needs
  // a size of 16.
  if (n < 0 || static_cast<size_t>(n) + 2 > size) return;
  auto c = [&s](int id) { return ull(s.probes[id].calls.total()); };
  std::snprintf(buffer + n, size - static_cast<size_t>(n),
                " lod=inst:%llu,cell:%llu,errA:%llu,errB:%llu,sel:%llu,set:%llu,obj:%llu,objb:%llu", c(kInst), c(kCell),
                c(kErrA), c(kErrB), c(kSel), c(kSet), c(kObj), c(kObjB));
}

namespace detail {

float quality_lod_factor() { return S().factor.load(); }

size_t quality_lod_records() {
  State& s = S();
  std::lock_guard<SpinLock> hold(s.table_lock);
  return s.records.size();
}

// Counts are kept whether or not the probe is on. An unknown name gives 0; name must not be null.
uint64_t quality_probe_calls(const char* name) {
  for (const Probe& p : S().probes)
    if (std::strcmp(p.name, name) == 0) return p.calls.total();
  return 0;
}

// Drops the unscaled copies too, so a record that still holds scaled values would be taken as new
// and scaled again. Use it only when the old records are no longer in play.
void quality_reset_tables() {
  State& s = S();
  std::lock_guard<SpinLock> hold(s.table_lock);
  s.index.clear();
  s.records.clear();
  s.logged_records = 0;
  s.full_logged = false;
}

}  // namespace detail

}  // namespace zolt::games::brv
