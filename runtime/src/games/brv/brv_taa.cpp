/*
 * Watches the engine's temporal anti-aliasing through six hooks and, by level, switches it on. At
 * level 0 the hooks only log, count and pass the game's jitter to the temporal camera. From level
 * 1 the parameter block is forced on in both the copy hook and the jitter hook, and from level 2
 * the TemporalAA3 pass switch is set too. taa_install reads the level once, and the hooks share it
 * with the counters that taa_status_text prints.
 */
#include "games/brv/brv_taa.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "core/hooks.h"
#include "core/log.h"
#include "games/brv/guest.h"
#include "games/brv/placed_hooks.h"
#include "gfx/temporal_camera.h"
#include "games/keys.h"

namespace zolt::games::brv {
namespace {

using ull = unsigned long long;
constexpr const char* kBrvTaaTag = "brv";
// The length of the view record that must be mapped before its jitter is read.
constexpr uint64_t kViewBytes = 6700;
constexpr uint64_t kActiveLine = 16;

struct State {
  PlacedHooks hooks;
  std::atomic<bool> installed{false};
  std::atomic<int> level{0};
  std::atomic<bool> copy_logged{false}, step_logged{false}, active_logged{false}, setup_logged{false},
      render_logged{false}, v1_logged{false}, zusp_logged{false};
  // The game's values as found at the first jitter step; 0 until then.
  std::atomic<int32_t> game_enable{0}, game_type{0}, game_pattern{0};
  std::atomic<uint64_t> copies{0}, steps{0}, steps_on{0}, renders{0};
};

State& S() {
  static State* const s = new State;  // hooks may still run while the process ends
  return *s;
}

int32_t i32(uint64_t address) { return *reinterpret_cast<const int32_t*>(address); }

// Switches the engine's TAA on and gives it a real pattern.
void force(uint64_t block) {
  *reinterpret_cast<int32_t*>(block + kTaaEnable) = 1;
  // Patterns of 0 and 1 become 8, while a pattern of 2 or more is the game's own and stays.
  if (i32(block + kTaaPattern) <= 1) *reinterpret_cast<int32_t*>(block + kTaaPattern) = 8;
}

int hook_copy(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  const uint64_t block = ctx->x[20];
  if (!mem::is_mapped(block, kTaaBlockBytes)) return 0;
  s.copies.fetch_add(1, std::memory_order_relaxed);
  // Logged before force() runs, so on the first copy the line shows the values the hook found.
  if (!s.copy_logged.exchange(true))
    logf(LogLevel::info, kBrvTaaTag, "taa: camera block copy, game values: enable %d type %d jitter pattern %d",
         i32(block + kTaaEnable), i32(block + kTaaType), i32(block + kTaaPattern));
  if (s.level.load(std::memory_order_relaxed) >= 1) force(block);
  return 0;
}

// Counts each step, forces the block from level 1, and passes the view's jitter on. At level 0 it
// goes on only when the game itself has TAA enabled.
int hook_jitter(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  const uint64_t block = ctx->x[9];
  if (!mem::is_mapped(block, kTaaBlockBytes)) return 0;
  s.steps.fetch_add(1, std::memory_order_relaxed);
  const int level = s.level.load(std::memory_order_relaxed);
  const int32_t enable = i32(block + kTaaEnable);
  if (!s.step_logged.exchange(true)) {
    s.game_enable = enable;
    s.game_type = i32(block + kTaaType);
    s.game_pattern = i32(block + kTaaPattern);
    logf(LogLevel::info, kBrvTaaTag,
         "taa: jitter step reached, parameter block %llx: game values enable %d type %d pattern %d%s", ull(block),
         enable, s.game_type.load(), s.game_pattern.load(),
         level >= 1 ? " (enable overridden to 1 before the game reads it)" : "");
  }
  if (level >= 1)
    force(block);
  else if (enable <= 0)
    return 0;
  // Counts steps with TAA on, even when the view then turns out to be unmapped. The active line
  // waits for the 16th.
  const uint64_t n = s.steps_on.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t view = ctx->x[25];
  if (!mem::is_mapped(view, kViewBytes)) return 0;
  const float x = *reinterpret_cast<const float*>(view + kTaaJitterX);
  const float y = *reinterpret_cast<const float*>(view + kTaaJitterY);
  gfx::temporal_note_game_jitter(x, y);
  if (n >= kActiveLine && !s.active_logged.exchange(true))
    logf(LogLevel::info, kBrvTaaTag, "taa: jitter active (16 frames), view %llx, last jitter %.6f %.6f", ull(view),
         static_cast<double>(x), static_cast<double>(y));
  return 0;
}

// `what` ends with the opening of the bracket the pass address goes in.
void pass_line(const char* what, uint64_t pass, const char* suffix) {
  // Reads the pass directly, so both callers check that it is mapped first.
  logf(LogLevel::info, kBrvTaaTag, "taa: TemporalAA3 %s%llx): switch byte %u, colour / depth / output slot ids %d %d %d%s",
       what, ull(pass), unsigned{*reinterpret_cast<const uint8_t*>(pass + kTaa3Switch)}, i32(pass + 0x13C),
       i32(pass + 0x140), i32(pass + 0x144), suffix);
}

int hook_taa3_setup(Ctx* ctx, uint64_t, void*) {
  const uint64_t pass = ctx->x[0];
  if (!mem::is_mapped(pass, kTaa3Bytes)) return 0;
  if (!S().setup_logged.exchange(true)) pass_line("pass exists (", pass, "");
  return 0;
}

int hook_taa3_render(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  const uint64_t pass = ctx->x[0];
  if (!mem::is_mapped(pass, kTaa3Bytes)) return 0;
  s.renders.fetch_add(1, std::memory_order_relaxed);
  const bool forced = s.level.load(std::memory_order_relaxed) >= 2;
  // Must come before the switch is written, or the logged byte would show the forced 1.
  if (!s.render_logged.exchange(true))
    pass_line("render called (pass ", pass, forced ? " (game_taa 2: switch forced on)" : "");
  if (forced) *reinterpret_cast<uint8_t*>(pass + kTaa3Switch) = 1;
  return 0;
}

// Shared by two sites: a non-null user pointer means TemporalAA v1, null means ZUSP. Each has its
// own flag, so each logs once.
int hook_setup_once(Ctx* ctx, uint64_t, void* user) {
  State& s = S();
  const bool v1 = user != nullptr;
  if (!(v1 ? s.v1_logged : s.zusp_logged).exchange(true))
    logf(LogLevel::info, kBrvTaaTag, "taa: %s pass slot setup called (pass %llx)", v1 ? "TemporalAA (v1)" : "ZUSP",
         ull(ctx->x[0]));
  return 0;
}

void add_hook(State& s, uint32_t id) { s.hooks.add(id); }

}  // namespace

// The exchange makes a second call do nothing until taa_remove clears the flag. The level is
// stored before any hook is placed, so no hook runs with an old one.
void taa_install(uint64_t base) {
  State& s = S();
  if (s.installed.exchange(true)) return;
  const int level = static_cast<int>(setting(keys::kBrvGameTaa));
  s.level.store(level);
  // Only its address matters, as a non-null user pointer; it is static so that it outlives this
  // call.
  static int v1_marker;
  add_hook(s, hook_add_mid(base + kSiteTaaCopy, hook_copy, nullptr));
  add_hook(s, hook_add_mid(base + kSiteTaaJitter, hook_jitter, nullptr));
  add_hook(s, hook_add_entry(base + kSiteTaa3Setup, hook_taa3_setup, nullptr));
  add_hook(s, hook_add_entry(base + kSiteTaa3Render, hook_taa3_render, nullptr));
  add_hook(s, hook_add_entry(base + kSiteTaaSetupV1, hook_setup_once, &v1_marker));
  add_hook(s, hook_add_entry(base + kSiteTaaSetupZusp, hook_setup_once, nullptr));
  if (level >= 1)
    logf(LogLevel::info, kBrvTaaTag, "taa: [brv] game_taa = %d: the engine's temporal AA is switched on (experimental)",
         level);
}

// Lets taa_install place the hooks again. The counters, the level and the log-once flags stay, so
// a second start does not repeat those lines.
void taa_remove() {
  State& s = S();
  s.hooks.remove_all();
  s.installed = false;
}

// Does nothing for a null or empty buffer, and cuts long text to fit. Values are loaded one by
// one, so they may come from slightly different moments.
void taa_status_text(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  State& s = S();
  std::snprintf(buffer, size,
                "game TAA %d: game enable %d type %d pattern %d; copies %llu, jitter steps %llu (TAA on %llu), TAA3 "
                "renders %llu",
                s.level.load(), s.game_enable.load(), s.game_type.load(), s.game_pattern.load(), ull(s.copies.load()),
                ull(s.steps.load()), ull(s.steps_on.load()), ull(s.renders.load()));
}

namespace detail {
int taa_level() { return S().level.load(); }
}  // namespace detail

}  // namespace zolt::games::brv
