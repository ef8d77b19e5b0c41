// The one harness state behind every harness entry point, and the helpers
// the harness parts share. Internal to the harness (and its tests).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tt/input_trace.h"
#include "tt/probes.h"
#include "tt/region.h"
#include "tt/runner.h"
#include "tt/tt.h"

struct Ctx;

namespace zolt::tt::detail {

enum class FrameSource : uint8_t { hook = 0, tick = 1, svc = 2, manual = 3 };

// A module name stands for that loaded module; address and size then play no part.
struct Region {
  uint64_t address = 0;
  uint64_t size = 0;
  std::string module;
};

constexpr uint64_t kHashStart = 0xCBF29CE484222325ull;
constexpr uint64_t kClockStart = 1920000000ull;

// One step of the frame hash.
inline uint64_t mix(uint64_t h, uint64_t v) {
  h = (h ^ v) * 0x100000001B3ull;
  return h ^ (h >> 29);
}

using ScreenshotProvider = bool (*)(const char* path, void* user);
using MouseSink = void (*)(double dx, double dy);
using KeySink = bool (*)(const char* key, bool down);

struct State {
  // Recursive: the per-frame work ends runs while it holds it. Timed: the
  // crash callback waits for it only so long.
  std::recursive_timed_mutex lock;
  bool initialised = false;
  // Read without the lock.
  std::atomic<bool> enabled{false};
  std::atomic<bool> deterministic{false};
  bool scripted = false;
  std::atomic<bool> finished{false};
  std::atomic<int32_t> exit_code{-1};
  std::string out_dir;
  std::string script_path, trace_path, record_path, replay_path;
  uint64_t seed = 0x5EED5EED;
  uint64_t clock_step_ticks = 320000;
  FrameSource frame_source = FrameSource::hook;
  std::string frame_source_text;
  int32_t svc_n = 0;
  std::vector<Region> hash_regions;
  uint64_t max_frames = 0;
  double wall_timeout_s = 0;
  bool freeze_exit = false, require_shots = false, replay_exit = false;
  std::string shot_dir;
  std::atomic<uint64_t> frames{0};
  std::atomic<uint32_t> frame_thread{0};
  // Every guest thread's clock reads and random draws land here: lines of
  // their own, so the flags read beside them stay shared.
  alignas(64) std::atomic<uint64_t> virtual_ticks{kClockStart};
  alignas(64) std::atomic<uint64_t> rng_counter{0};
  alignas(64) uint64_t run_hash = kHashStart;
  uint64_t last_hash = 0;
  GameState last_state{};
  bool last_ok = false;
  InputTrace recording;
  InputTrace replay;
  bool replaying = false, recording_on = false;
  PadFrame pad;
  std::vector<std::string> shots, missing_shots;
  Runner runner;
  bool regions_loaded = false, runner_loaded = false;
  RegionTable region_table;
  std::vector<Checkpoint> checkpoints;
  // Set while the lists above change, so a crash report never reads one
  // half-changed.
  std::atomic<bool> lists_busy{false};
  std::string verdict, message;
  std::atomic<ScreenshotProvider> screenshot_provider{nullptr};
  std::atomic<void*> provider_user{nullptr};
  std::atomic<MouseSink> mouse_sink{nullptr};
  std::atomic<KeySink> key_sink{nullptr};
  std::vector<std::string> held_keys;
  int64_t counter_freq = 1, counter_start = 0;
  double last_ms = 0;
  uint64_t last_mem_frame = 0;
  double last_mem_mib = 0;
  std::atomic<Ctx*> svc_context{nullptr};
  std::atomic<uint64_t> svc_calls{0};
  void* wall_thread = nullptr;
  std::atomic<bool> stop{false};
  FILE* trace = nullptr;
};

// Made on first use, never destroyed.
inline State& state() {
  static State* const s = new State;
  return *s;
}

// The state lock's holder marks list changes with this.
class ListChange {
 public:
  ListChange() { state().lists_busy.store(true, std::memory_order_release); }
  ~ListChange() { state().lists_busy.store(false, std::memory_order_release); }
  ListChange(const ListChange&) = delete;
  ListChange& operator=(const ListChange&) = delete;
};

// Performance-counter milliseconds since init.
double ms_since_init(const State& s);

}  // namespace zolt::tt::detail
