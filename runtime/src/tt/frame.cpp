// One harness frame: the game state through the probes, the frame hash
// over it and the configured memory regions, the trace line, the frame's
// pad (replay, script or live), the recording and the frame budget. Also
// the checkpoints, screenshots and key presses script steps ask for.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "core/ftrace.h"
#include "core/log.h"
#include "core/watchdog.h"
#include "kernel/loader.h"
#include "tt/files.h"
#include "tt/state.h"
#include "tt/tt_hid.h"
#include "win/error.h"
#include "win/object.h"
#include "win/thread.h"
#include "win/vm.h"

namespace zolt::tt {
namespace {

using detail::mix;
using detail::Region;
using detail::State;
using detail::state;
using ull = unsigned long long;

constexpr uint64_t kMissingModule = 0xDEAD;
// Memory use is sampled on frame 0 and then at 30-frame intervals; the trace lines between carry
// no "mem".
constexpr uint64_t kMemEvery = 30;
constexpr uint64_t kFlushEvery = 64;

// Hashes the bit pattern and not the value, so 0.0 and -0.0 count as different.
uint64_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

uint64_t bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The casts through uint32_t stop a negative low half from spreading its sign over the high half:
// pair(-1, 2) is 0x00000002FFFFFFFF.
uint64_t pair(int32_t lo, int32_t hi) {
  return static_cast<uint64_t>(static_cast<uint32_t>(lo)) | (static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32);
}

// The order of the mixes is part of the result: moving a field changes the hashes, and old runs no
// longer compare. Speed and the camera angles go to the trace line but not in here.
uint64_t state_hash(uint64_t i, const GameState& g, bool ok) {
  uint64_t h = detail::kHashStart;
  h = mix(h, i);
  // The presence flags are hashed too, so an absent value differs from one that is present and
  // zero. A valid state with region and position alone gives 1 | 2 | 4 = 7.
  h = mix(h, static_cast<uint8_t>((ok ? 1 : 0) | g.has_region << 1 | g.has_pos << 2 | g.has_igt << 3 | g.has_hp << 4));
  h = mix(h, load64(g.world));
  h = mix(h, load64(g.world + 8));
  h = mix(h, load64(g.area));
  h = mix(h, load64(g.area + 8));
  for (int axis = 0; axis < 3; ++axis) {
    h = mix(h, bits(g.pos[axis]));
    h = mix(h, bits(g.vel[axis]));
  }
  h = mix(h, bits(g.yaw));
  h = mix(h, bits(g.hp));
  h = mix(h, bits(g.igt));
  h = mix(h, g.state);
  h = mix(h, static_cast<uint8_t>(g.has_phys | g.has_cam << 1 | g.has_extra << 2));
  h = mix(h, bits(g.pitch));
  h = mix(h, pair(g.cam, g.cam_extra));
  h = mix(h, pair(g.orbit, g.extra[0]));
  h = mix(h, pair(g.extra[1], g.extra[2]));
  // These two are mixed in only when present, so a game without them hashes as if the fields did
  // not exist.
  if (g.has_tod) h = mix(h, bits(g.tod));
  if (g.has_prog) h = mix(h, static_cast<uint32_t>(g.prog));
  return h;
}

// The start address goes in first, so equal bytes at another address give another hash. The caller
// must have checked that the whole span is readable.
uint64_t hash_span(uint64_t h, uint64_t start, uint64_t end) {
  h = mix(h, start);
  const auto* p = reinterpret_cast<const uint8_t*>(start);
  const uint64_t words = (end - start) / 8;
  if (words > 0) {
    // mix() word by word, carried as the product before its shift: the
    // word and the shift then join in parallel, one step shorter a word.
    uint64_t t = (h ^ load64(p)) * 0x100000001B3ull;
    for (uint64_t w = 1; w < words; ++w) {
      uint64_t with_word = t ^ load64(p + 8 * w);
      // Keeps the compiler from regrouping the xors back onto the shift's path.
      __asm__("" : "+r"(with_word));
      t = (with_word ^ (t >> 29)) * 0x100000001B3ull;
    }
    // Pays the shift still owed for the last word; with a single word the loop does not run and
    // this completes its mix.
    h = t ^ (t >> 29);
  }
  const uint64_t tail = (end - start) % 8;
  if (tail) {
    // The 1 to 7 leftover bytes are padded with zeros and their count goes in the free top byte:
    // 01 02 03 becomes 0x0300000000030201. Without the count, 01 and 01 00 would look alike.
    uint64_t v = 0;
    std::memcpy(&v, p + 8 * words, tail);
    h = mix(h, v ^ (tail << 56));
  }
  return h;
}

// Guard pages are refused because touching one raises an exception. Masking with 0xFF drops the
// modifier bits so the plain protection value can be compared; executable pages do not count as
// writable here.
bool region_counts(const MEMORY_BASIC_INFORMATION& info, bool writable_only) {
  if (info.State != MEM_COMMIT || (info.Protect & PAGE_GUARD)) return false;
  const DWORD prot = info.Protect & 0xFF;
  if (prot == 0 || prot == PAGE_NOACCESS) return false;
  return !writable_only || prot == PAGE_READWRITE || prot == PAGE_WRITECOPY;
}

// Walks the range one VirtualQuery region at a time and passes over those that do not count. Each
// counted region is hashed as a span with its own start, so the result also depends on where
// protection changes split the range.
uint64_t hash_range(uint64_t h, uint64_t start, uint64_t end, bool writable_only) {
  MEMORY_BASIC_INFORMATION info;
  for (uint64_t at = start; at < end;) {
    if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) != sizeof info || info.RegionSize == 0)
      break;
    // BaseAddress may lie below at, so the end is computed from the base. The check after it
    // guarantees that the loop advances, even if the sum wraps.
    const uint64_t region_end = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
    if (region_end <= at) break;
    if (region_counts(info, writable_only)) h = hash_span(h, at, region_end < end ? region_end : end);
    at = region_end;
  }
  return h;
}

uint64_t hash_region(uint64_t h, const Region& r) {
  // A plain address range takes in all readable pages, while a module is limited to its writable
  // ones, which leaves out its code and constants.
  if (r.module.empty()) return hash_range(h, r.address, r.address + r.size, false);
  for (const Module* m : zolt::modules()) {
    if (m->name == r.module) return hash_range(h, m->base, m->base + m->size, true);
  }
  // A module that is not loaded still leaves its mark on the hash instead of being skipped.
  return mix(h, kMissingModule);
}

// A frame line in its fixed buffer; content past the end is cut, the line
// still ends.
class Line {
 public:
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (used_ >= kRoom) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf_ + used_, kRoom - used_, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what fitted. After a cut used_ is therefore
    // clamped to kRoom, and later calls add nothing.
    if (n > 0) used_ = std::min(kRoom, used_ + static_cast<size_t>(n));
  }
  // %.9g, or null for a value JSON cannot hold.
  void real(const char* key, double v, const char* format = "%.9g") {
    // Starts with a comma, so the line must already hold its opening brace and first field.
    add(",\"%s\":", key);
    if (std::isfinite(v)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      add(format, v);
#pragma GCC diagnostic pop
    } else {
      add("null");
    }
  }
  void reals(const char* key, const float (&v)[3]) {
    add(",\"%s\":[", key);
    for (int i = 0; i < 3; ++i) {
      if (i) add(",");
      // Tested per axis: one bad component gives [1,null,3] and keeps the other two.
      if (std::isfinite(v[i])) {
        add("%.9g", static_cast<double>(v[i]));
      } else {
        add("null");
      }
    }
    add("]");
  }
  void write(FILE* f) {
    used_ = std::min(used_, kRoom);
    std::memcpy(buf_ + used_, "}\n", 2);
    std::fwrite(buf_, 1, used_ + 2, f);
  }

 private:
  static constexpr size_t kSize = 1024;
  // Content stops two bytes short of the buffer, so write() has room for the closing brace and
  // line feed even on a cut line.
  static constexpr size_t kRoom = kSize - 2;  // "}\n"
  char buf_[kSize];
  size_t used_ = 0;
};

void write_frame_line(FILE* f, uint64_t i, uint64_t h, const GameState& g, bool ok, uint64_t ticks, double delta_ms,
                      double mem_mib) {
  Line line;
  line.add("{\"f\":%llu,\"h\":\"%016llx\"", static_cast<ull>(i), static_cast<ull>(h));
  // Without a valid state the line still carries the frame, hash, ticks and milliseconds, so the
  // trace has no gaps.
  if (ok) {
    if (g.has_region) {
      const std::string world = tt_guid_hex(g.world), area = tt_guid_hex(g.area);
      line.add(",\"world\":\"%s\",\"area\":\"%s\"", world.c_str(), area.c_str());
    }
    if (g.has_pos) {
      line.reals("pos", g.pos);
      line.reals("vel", g.vel);
      line.real("yaw", g.yaw);
      line.add(",\"state\":%u", g.state);
      if (g.has_phys) {
        line.add(",\"phys\":1");
        line.real("spd", g.spd);
      }
    }
    if (g.has_cam) {
      line.real("pitch", g.pitch);
      line.add(",\"cam\":%d,\"camx\":%d,\"orbit\":%d", g.cam, g.cam_extra, g.orbit);
    }
    if (g.has_cam_angles) {
      line.real("camyaw", g.camyaw);
      line.real("campitch", g.campitch);
    }
    if (g.has_extra) line.add(",\"x0\":%d,\"x1\":%d,\"x2\":%d", g.extra[0], g.extra[1], g.extra[2]);
    if (g.has_hp) line.real("hp", g.hp);
    if (g.has_igt) line.real("igt", g.igt);
    if (g.has_tod) line.real("tod", g.tod, "%.6g");
    if (g.has_prog) line.add(",\"prog\":%d", g.prog);
  }
  line.add(",\"t\":%llu", static_cast<ull>(ticks));
  line.real("ms", delta_ms, "%.3f");
  if (mem_mib > 0) line.add(",\"mem\":%.1f", mem_mib);
  line.write(f);
}

// Raised, never lowered: sleeps may have moved it further.
void raise_clock(std::atomic<uint64_t>& ticks, uint64_t floor) {
  uint64_t now = ticks.load(std::memory_order_relaxed);
  // A failed exchange reloads now, so the loop ends as soon as another thread has moved the clock
  // to the floor or past it.
  while (now < floor && !ticks.compare_exchange_weak(now, floor, std::memory_order_relaxed)) {
  }
}

double sample_memory(State& s) {
  PROCESS_MEMORY_COUNTERS_EX counters;
  // When the query fails, the previous sample is returned again.
  if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
    s.last_mem_mib = static_cast<double>(counters.PrivateUsage) / 1048576.0;
  return s.last_mem_mib;
}

// Steps 1 to 13 of a frame: state, hash, trace line.
void observe(State& s, uint64_t i, Ctx* ctx, GameState& g, bool& ok) {
  static const uint16_t zone = ft::zone_id("tt.state");
  ft::Scope scope(zone);
  detail::install_input();
  g = fresh_game_state();
  // The guest context is set for the length of read_state and cleared straight after.
  set_call_context(ctx);
  ok = read_state(&g);
  set_call_context(nullptr);
  // A reference, not a copy: the velocity must be worked out before last_state is overwritten
  // below.
  const GameState& prev = s.last_state;
  if (ok && !g.has_phys && s.last_ok && prev.has_pos && g.has_pos) {
    // Change per frame times 60 gives units per second: a step of 0.05 becomes 3.0. It needs a
    // valid position in both frames, and it is done before hashing so that the hash covers it.
    for (int axis = 0; axis < 3; ++axis) g.vel[axis] = (g.pos[axis] - prev.pos[axis]) * 60.0f;
  }
  s.last_state = g;
  s.last_ok = ok;

  uint64_t h = state_hash(i, g, ok);
  for (const Region& r : s.hash_regions) h = hash_region(h, r);
  // The run hash chains the frame hashes, so a difference in one frame carries on into the later
  // values. last_hash is what add_checkpoint reports.
  s.run_hash = mix(s.run_hash, h);
  s.last_hash = h;

  const double ms = detail::ms_since_init(s);
  const double delta = ms - s.last_ms;
  s.last_ms = ms;
  double mem = 0;
  if (i == 0 || i - s.last_mem_frame >= kMemEvery) {
    s.last_mem_frame = i;
    mem = sample_memory(s);
  }
  // Hashes, timing and memory samples are kept up even when no trace is written.
  if (!s.trace) return;
  write_frame_line(s.trace, i, h, g, ok, s.virtual_ticks.load(std::memory_order_relaxed), delta, mem);
  if (i % kFlushEvery == 0) std::fflush(s.trace);
}

// Steps 14 to 19: the frame's pad, the recording, publishing, the budget.
void drive(State& s, uint64_t i, Ctx* ctx, const GameState& g, bool ok) {
  static const uint16_t zone = ft::zone_id("tt.pad");
  ft::Scope scope(zone);
  PadFrame live;
  detail::sample_live(&live);
  const bool driven = s.replaying || s.runner_loaded;
  PadFrame pad;
  // A replay takes precedence: a runner loaded beside it is not stepped, but it does stop the end
  // of the trace from ending the run.
  if (s.replaying) {
    pad = s.replay.at(i);
    // With end_frame 100, frame 99 still plays and frame 100 ends the run.
    if (s.replay_exit && s.replay.end_frame - 1 < i && !s.runner_loaded) end_run(0, "pass", "the input trace ended");
  } else if (s.runner_loaded) {
    s.runner.frame(i, g, ok, ctx);
    pad = s.runner.pad();
    // The script may have ended the run in this step; its pad is then neither recorded nor
    // published.
    if (s.finished.load()) return;
  } else {
    pad = live;
  }
  s.pad = pad;
  if (s.recording_on) s.recording.record(i, driven ? pad : live);
  detail::publish_pad(pad, driven, s.runner_loaded && (s.runner.uses_keys || !s.runner.live_path.empty()));
  const detail::MouseSink sink = s.mouse_sink.load();
  // The sink receives motion from a replay or script only, never from the live pad.
  if (driven && sink && pad.has_mouse())
    sink(static_cast<double>(pad.mouse_dx), static_cast<double>(pad.mouse_dy));
  // 0 means no budget. Frames count from 0, so max_frames 600 ends the run in frame 599. A run
  // already finished in this frame keeps its result.
  if (s.max_frames != 0 && i + 1 >= s.max_frames && !s.finished.load())
    end_run(1, "fail", "frame budget (max_frames) exhausted");
}

}  // namespace

// Runs one whole frame under the state's lock, so two guest threads that arrive together take
// successive frame numbers. The clock is raised first, then observe() hashes the state, then
// drive() picks the pad from it.
void frame_boundary(Ctx* ctx) {
  State& s = state();
  if (!s.enabled.load(std::memory_order_acquire)) return;
  {
    // The lock is taken in a scope of its own so that the zone times the wait alone; the guard
    // below adopts the held lock and releases it on every return.
    static const uint16_t zone = ft::zone_id("tt.lock");
    ft::Scope wait(zone);
    s.lock.lock();
  }
  std::lock_guard hold(s.lock, std::adopt_lock);
  // Checked under the lock, since the run may have ended while this thread was waiting.
  if (s.finished.load()) return;
  const uint64_t i = s.frames.load();
  // The counter moves on before the frame's work, so during the frame it is one ahead;
  // add_checkpoint subtracts that one.
  s.frames.store(i + 1);
  // virtual_sleep compares against this id: the frame thread moves the clock itself, while other
  // threads wait for it.
  s.frame_thread.store(GetCurrentThreadId(), std::memory_order_relaxed);
  diag_frame_tick_nolisten();
  // Frame i starts no earlier than the clock's start plus i steps. Sleeps that already pushed it
  // further are kept.
  if (s.deterministic.load()) raise_clock(s.virtual_ticks, detail::kClockStart + i * s.clock_step_ticks);
  GameState g;
  bool ok = false;
  observe(s, i, ctx, g, ok);
  drive(s, i, ctx, g, ok);
}

namespace detail {

void add_checkpoint(const std::string& label) {
  State& s = state();
  const uint64_t frames = s.frames.load();
  // Before the first frame the counter is 0, and the checkpoint then names frame 0 instead of
  // wrapping round.
  const Checkpoint c{label, frames ? frames - 1 : 0, s.last_hash};
  {
    ListChange change;
    s.checkpoints.push_back(c);
  }
  if (s.trace) {
    const std::string escaped = json_escape(label);
    std::fprintf(s.trace, "{\"f\":%llu,\"h\":\"%016llx\",\"label\":\"%s\"}\n", static_cast<ull>(c.frame),
                 static_cast<ull>(c.hash), escaped.c_str());
  }
  logf(LogLevel::info, "tt", "checkpoint '%s' at frame %llu hash %016llx", label.c_str(), static_cast<ull>(c.frame),
       static_cast<ull>(c.hash));
}

bool take_shot(const std::string& name, std::string* error) {
  State& s = state();
  const std::string path = path_join(s.shot_dir, name + ".png");
  const ScreenshotProvider provider = s.screenshot_provider.load();
  // Both failures go through here, so the name is listed as missing whether or not the caller
  // passed an error string.
  const auto refuse = [&](const char* why) {
    {
      ListChange change;
      s.missing_shots.push_back(name);
    }
    if (error) *error = why;
    return false;
  };
  if (!provider) {
    logf(LogLevel::warning, "tt", "@shot %s: no screenshot provider", name.c_str());
    return refuse("no screenshot provider registered (the graphics layer has not hooked in yet)");
  }
  if (!provider(path.c_str(), s.provider_user.load())) return refuse("the screenshot provider failed");
  // Made after the provider has returned, so the list change does not span the capture.
  ListChange change;
  s.shots.push_back(name + ".png");
  return true;
}

bool key_event(const std::string& key, bool down) {
  State& s = state();
  const KeySink sink = s.key_sink.load();
  // Held keys follow what the sink accepted: a refused press or release leaves the list alone. A
  // repeated press still reaches the sink but is listed once.
  if (!sink || !sink(key.c_str(), down)) return false;
  auto it = std::find(s.held_keys.begin(), s.held_keys.end(), key);
  if (down && it == s.held_keys.end()) s.held_keys.push_back(key);
  if (!down && it != s.held_keys.end()) s.held_keys.erase(it);
  return true;
}

}  // namespace detail
}  // namespace zolt::tt
