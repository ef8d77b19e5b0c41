/*
 * Holds the process-wide state between whoever produces input and the HID service that polls it.
 * The installed source, the rumble sink and the host mouse feed each have their own mutex, while
 * flags, sampled buttons and pointer space are atomics that can be read without one. Mouse samples
 * enter through jc2_mouse_feed and leave through detail::feed_read; the mode, the game's flag and
 * the sample's age decide whether that mouse counts as active. Rumble travels the other way,
 * through vibration_dispatch to the sink.
 */
#include "services/hid/input_source.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "services/keys.h"

namespace zolt::hid {
namespace {

constexpr const char* kInputSourceTag = "hid";
constexpr int64_t kActiveWindowNs = 250'000'000;

std::mutex g_src_mu;
std::shared_ptr<InputSource>& current() {
  // Allocated once and not deleted, so threads still running during static destruction can use it.
  static auto* src = new std::shared_ptr<InputSource>;
  return *src;
}

// Written by the sampler, read by game threads without a lock.
std::atomic<uint64_t> g_sampled{0};

std::mutex g_vibration_mu;
VibrationSink g_sink = nullptr;
void* g_sink_user = nullptr;

// -1 means the setting has not been read yet; 0 to 2 are Jc2MouseMode values.
std::atomic<int> g_jc2_mode{-1};
std::atomic<bool> g_game_initialised{false};
std::atomic<bool> g_reported_active{false};
std::atomic<bool> g_request{false};
// Width in the high half, height in the low half; 0 = none.
std::atomic<uint64_t> g_pointer_space{0};

int64_t real_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::atomic<int64_t (*)()> g_clock{real_now_ns};

struct Feed {
  std::mutex mu;
  HostMouse latest;
  int64_t fed_at = 0;  // 0 = never fed
  float wheel_x = 0;
  float wheel_y = 0;
};

Feed& feed() {
  static auto* f = new Feed;
  return *f;
}

}  // namespace

void set_input_source(std::shared_ptr<InputSource> source) {
  std::lock_guard g(g_src_mu);
  // The replaced source loses this reference while the mutex is held, so a source's destructor
  // must not call back into these two functions.
  current() = std::move(source);
}

std::shared_ptr<InputSource> input_source() {
  std::lock_guard g(g_src_mu);
  return current();
}

uint64_t sampled_buttons() { return g_sampled.load(std::memory_order_relaxed); }
void set_sampled_buttons(uint64_t buttons) { g_sampled.store(buttons, std::memory_order_relaxed); }

void set_vibration_sink(VibrationSink fn, void* user) {
  std::lock_guard g(g_vibration_mu);
  g_sink = fn;
  g_sink_user = fn ? user : nullptr;
}

Jc2MouseMode jc2_mouse_mode() {
  const int cached = g_jc2_mode.load(std::memory_order_acquire);
  if (cached >= 0 && cached <= 2) return static_cast<Jc2MouseMode>(cached);
  std::string text = setting(keys::kInputJc2Mouse);
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  Jc2MouseMode mode = Jc2MouseMode::automatic;
  if (text == "off") {
    mode = Jc2MouseMode::off;
  } else if (text == "on") {
    mode = Jc2MouseMode::on;
  } else if (text != "auto") {
    logf(LogLevel::warning, kInputSourceTag, "[input] jc2_mouse = %s: not auto, on or off; using auto", text.c_str());
  }
  g_jc2_mode.store(static_cast<int>(mode), std::memory_order_release);
  return mode;
}

const char* jc2_mouse_mode_name(Jc2MouseMode mode) {
  switch (mode) {
    case Jc2MouseMode::off:
      return "off";
    case Jc2MouseMode::on:
      return "on";
    default:
      return "auto";
  }
}

void jc2_mouse_feed(const HostMouse& m) {
  Feed& f = feed();
  const int64_t now = g_clock.load(std::memory_order_relaxed)();
  std::lock_guard g(f.mu);
  f.latest = m;
  // Wheel movement adds up across feeds because polls may be rarer: feeds of 0.5 and 0.75 leave
  // 1.25 to take, while `latest` keeps only 0.75.
  f.wheel_x += m.wheel_x;
  f.wheel_y += m.wheel_y;
  // A clock that reads 0 must still count as fed.
  f.fed_at = now == 0 ? 1 : now;
}

void jc2_mouse_request(bool wanted) { g_request.store(wanted, std::memory_order_release); }

bool jc2_mouse_wants_pointer() {
  switch (jc2_mouse_mode()) {
    case Jc2MouseMode::off:
      return false;
    case Jc2MouseMode::on:
      return g_game_initialised.load(std::memory_order_acquire);
    default:
      // Automatic mode also needs a standing request; "on" skips that condition but still waits
      // for the game.
      return g_game_initialised.load(std::memory_order_acquire) && g_request.load(std::memory_order_acquire);
  }
}

void jc2_mouse_set_pointer_space(int width, int height) {
  const bool valid = width >= 1 && width <= 16384 && height >= 1 && height <= 16384;
  // One word carries both sizes, so a reader cannot pair a new width with an old height. 1280x720
  // stores 1280 in the high half and 720 in the low.
  const uint64_t word =
      valid ? (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32) | static_cast<uint32_t>(height) : 0;
  g_pointer_space.store(word, std::memory_order_release);
}

bool jc2_mouse_active() {
  if (jc2_mouse_mode() == Jc2MouseMode::off) return false;
  if (!g_game_initialised.load(std::memory_order_acquire)) return false;
  Feed& f = feed();
  const int64_t now = g_clock.load(std::memory_order_relaxed)();
  std::lock_guard g(f.mu);
  // Fed at 1,000,000,000 ns, the mouse is fresh at 1,249,999,999 and stale at 1,250,000,000. The
  // clock is read before locking, so a feed landing in between can make the difference negative,
  // which still counts as fresh.
  if (f.fed_at == 0 || now - f.fed_at >= kActiveWindowNs) return false;
  return f.latest.active && !f.latest.captured;
}

void jc2_mouse_set_clock(int64_t (*now_ns)()) { g_clock.store(now_ns ? now_ns : real_now_ns); }

namespace detail {

void set_game_initialised(bool listed) { g_game_initialised.store(listed, std::memory_order_release); }
bool game_initialised() { return g_game_initialised.load(std::memory_order_acquire); }
// Swapping in one atomic step lets just one of several concurrent callers see a given change.
bool exchange_reported_active(bool active) { return g_reported_active.exchange(active, std::memory_order_acq_rel); }

void pointer_space(int* width, int* height) {
  const uint64_t word = g_pointer_space.load(std::memory_order_acquire);
  *width = static_cast<int>(word >> 32);
  *height = static_cast<int>(word & 0xFFFFFFFFu);
}

FeedSample feed_read(bool take_wheel) {
  Feed& f = feed();
  std::lock_guard g(f.mu);
  // The sample's own wheel totals stay 0 unless taken; without `take_wheel` the accumulated
  // movement waits for a later read.
  FeedSample s{f.latest, 0, 0};
  if (take_wheel) {
    s.wheel_x = f.wheel_x;
    s.wheel_y = f.wheel_y;
    f.wheel_x = 0;
    f.wheel_y = 0;
  }
  return s;
}

}  // namespace detail

}  // namespace zolt::hid

namespace zolt::services {

void vibration_dispatch(uint32_t pad, int32_t device, const hid::VibrationValue& value) {
  // Held through the sink call, so calls never overlap and `g_sink_user` cannot be swapped midway;
  // a slow sink delays other dispatches.
  std::lock_guard g(hid::g_vibration_mu);
  if (hid::g_sink) hid::g_sink(pad, device, value, hid::g_sink_user);
}

}  // namespace zolt::services
