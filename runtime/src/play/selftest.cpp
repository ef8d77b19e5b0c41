/*
 * Runs a scripted test of the window, input and frame pacing from inside the running game. parse
 * turns comma-separated text into steps, and tick, called once per frame, first finishes a
 * measurement, then counts down a wait, and only then runs one step. Steps that change something
 * set a wait so that later checks see the result. A failed check or a pass step ends the process
 * through finish; a script that runs out of steps without either just goes idle.
 */
#include "play/selftest.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "gfx/device.h"
#include "gfx/frame_limiter.h"
#include "play/hosts.h"
#include "play/state.h"
#include "win/file.h"
#include "window/platform.h"

namespace zolt::play {
namespace {

constexpr const char* kSelftestTag = "play";
// A verb needs an entry here and a branch in tick. The fail_close step is left out, so a script
// cannot name it; tick adds it itself.
constexpr const char* kVerbs[] = {"wait",         "size",        "mode",        "altenter",    "key",
                                  "close",        "cap",         "measure",     "expect_mode", "expect_size",
                                  "expect_fps",   "expect_late", "set",         "expect_present",
                                  "expect_cap",   "expect_ini",  "pass",        "gate",        "report"};

// These are SDL's own scancode and modifier values, which push_key puts into the event unchanged.
constexpr int kScanLeftAlt = 226;
constexpr int kScanReturn = 40;
constexpr uint16_t kModLeftAlt = 0x0100;

std::atomic<uint64_t (*)(gfx::Renderer*)> g_presented{nullptr};

bool known_verb(const std::string& verb) {
  for (const char* v : kVerbs)
    if (verb == v) return true;
  return false;
}

// The leading decimal digits; 0 when there are none.
int32_t leading_int(const std::string& text) {
  // The 64-bit accumulator is capped at INT32_MAX after each digit, so long digit strings saturate
  // instead of overflowing. "12x" gives 12 and "-5" gives 0.
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = std::min<int64_t>(v * 10 + (c - '0'), INT32_MAX);
  }
  return static_cast<int32_t>(v);
}

// The leading decimal number; 0 when there is none.
double leading_number(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // "60fps" gives 60; text without a number, infinity and NaN all give 0.
  return end == text.c_str() || !std::isfinite(v) ? 0.0 : v;
}

bool parse_size(const std::string& text, int* w, int* h) { return std::sscanf(text.c_str(), "%dx%d", w, h) == 2; }

std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// SDL2's events carry milliseconds.
Uint32 sdl_stamp() { return static_cast<Uint32>(SDL_GetTicks64()); }

// Puts back the colon that parse split on, so "set:key=a:b" yields "key=a:b" again.
std::string joined(const SelfTest::Step& step) { return step.b.empty() ? step.a : step.a + ":" + step.b; }

}  // namespace

namespace detail {
void set_presented_counter(uint64_t (*count)(gfx::Renderer* renderer)) { g_presented.store(count); }
// The installed counter is called even with a null renderer; only the fallback to the renderer's
// own statistics checks for null.
uint64_t presented_frames(gfx::Renderer* renderer) {
  if (uint64_t (*const count)(gfx::Renderer*) = g_presented.load()) return count(renderer);
  return renderer ? renderer->stats().frames : 0;
}
}  // namespace detail

SelfTest& selftest() {
  static SelfTest* const s = new SelfTest;
  return *s;
}

// Each item is verb:a:b, with missing parts left empty and text after a third colon dropped. Empty
// items are skipped, so "wait:5,,pass" gives two steps.
bool SelfTest::parse(const std::string& text, std::string* error) {
  steps.clear();
  next = 0;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(at, comma - at);
    // For the last item comma equals the text length, so this moves at past the end and stops the
    // loop.
    at = comma + 1;
    if (item.empty()) continue;
    Step step;
    std::string* parts[] = {&step.verb, &step.a, &step.b};
    size_t from = 0;
    for (std::string* part : parts) {
      const size_t colon = item.find(':', from);
      *part = item.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    if (!known_verb(step.verb)) {
      if (error) *error = "unknown selftest step '" + item + "'";
      return false;
    }
    steps.push_back(std::move(step));
  }
  return true;
}

void SelfTest::push_key(int scancode, bool down, uint16_t modifiers) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.timestamp = sdl_stamp();
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.repeat = 0;
  e.key.keysym.scancode = static_cast<SDL_Scancode>(scancode);
  // The key code is looked up from the current layout so that handlers reading either field see
  // the same key. SDL copies the event when it is pushed, so a local variable is enough.
  e.key.keysym.sym = SDL_GetKeyFromScancode(static_cast<SDL_Scancode>(scancode));
  e.key.keysym.mod = modifiers;
  SDL_PushEvent(&e);
}

// Never returns, which the checks in tick rely on: after a fail call, the code below may assume
// the condition held.
void SelfTest::finish(int code, const std::string& text) {
  if (code != 0)
    logf(LogLevel::error, kSelftestTag, "selftest FAIL: %s", text.c_str());
  else
    logf(LogLevel::info, kSelftestTag, "selftest PASS%s%s", text.empty() ? "" : ": ", text.c_str());
  const std::string reason = "selftest: " + (text.empty() ? std::string("done") : text);
  exit_process(code, code == 0 ? "pass" : "fail", reason.c_str());
}

void SelfTest::fail(const std::string& message) { finish(1, message); }

void SelfTest::tick(gfx::Renderer* renderer, FrameLimiter* limiter, SelfTestHost* host) {
  const uint64_t now = FrameLimiter::now_ns();
  if (measuring) {
    const uint64_t elapsed = now - measure_start;
    if (elapsed < measure_length) return;
    const uint64_t frames = detail::presented_frames(renderer) - frames_at_start;
    // For example, 300 frames over 5e9 ns give 300 * 1e9 / 5e9 = 60. The real elapsed time is used
    // because the measurement ends on the first frame after the requested length.
    measured_fps = elapsed ? frames * 1e9 / static_cast<double>(elapsed) : 0;
    measuring = false;
    logf(LogLevel::info, kSelftestTag, "selftest: fps=%.2f over %.1f s (cap %.0f)", measured_fps, elapsed / 1e9,
         limiter ? limiter->target_fps() : 0.0);
    if (limiter) {
      const FrameLimiter::Stats s = limiter->stats();
      logf(LogLevel::info, kSelftestTag,
           "selftest: limiter: %llu frames, mean %.3f ms, p99 %.3f ms, max %.3f ms, waited %llu, overran %llu (%.1f "
           "%%), late p99 %.3f ms",
           static_cast<unsigned long long>(s.frames), s.mean_ms, s.p99_ms, s.max_ms,
           static_cast<unsigned long long>(s.waited), static_cast<unsigned long long>(s.overran),
           s.overran_fraction * 100.0, s.late_p99_ms);
    }
    return;
  }
  // A wait of 5 uses up five ticks and the next step runs on the sixth.
  if (wait > 0) {
    --wait;
    return;
  }
  if (next >= steps.size()) return;
  // This has to be a copy: the close step appends to steps, which may reallocate and leave a
  // reference dangling.
  const Step step = steps[next];
  // Holds the script until the named file appears in the working directory, without advancing
  // next. Deleting the file makes a later gate of the same name wait again.
  if (step.verb == "gate") {
    const std::string file = "selftest_" + step.a;
    if (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    DeleteFileA(file.c_str());
  }
  logf(LogLevel::info, kSelftestTag, "selftest: step %zu: %s %s %s", next, step.verb.c_str(), step.a.c_str(),
       step.b.c_str());
  ++next;

  const std::string& v = step.verb;
  if (v == "wait") {
    wait = leading_int(step.a);
  } else if (v == "size") {
    int w = 0, h = 0;
    if (!parse_size(step.a, &w, &h)) fail("bad size '" + step.a + "'");
    platform::set_window_size(w, h);
    wait = 5;
  } else if (v == "mode") {
    // Any other text, including a misspelt mode, selects windowed.
    const int mode = step.a == "borderless" ? platform::kBorderless
                     : step.a == "exclusive"  ? platform::kExclusive
                                              : platform::kWindowed;
    if (!platform::set_fullscreen(mode, 0, 0, 0)) fail("set_fullscreen(" + step.a + ") failed");
    wait = 5;
  } else if (v == "altenter") {
    // Alt goes down first and comes up last, and the Return events carry the Alt modifier, as they
    // would from a real keyboard.
    push_key(kScanLeftAlt, true, kModLeftAlt);
    push_key(kScanReturn, true, kModLeftAlt);
    push_key(kScanReturn, false, kModLeftAlt);
    push_key(kScanLeftAlt, false, 0);
    wait = 8;
  } else if (v == "key") {
    const SDL_Scancode sc = SDL_GetScancodeFromName(step.a.c_str());
    if (sc == SDL_SCANCODE_UNKNOWN) fail("unknown key '" + step.a + "'");
    // Anything but "down" is a release, so a full key press takes two steps.
    push_key(sc, step.b == "down", 0);
  } else if (v == "close") {
    SDL_Event e{};
    e.type = SDL_QUIT;
    e.quit.timestamp = sdl_stamp();
    SDL_PushEvent(&e);
    // A close at the end of the script would otherwise go idle if the process survived. The extra
    // step turns that into a failure after 600 ticks. next has already moved on, so equality means
    // close was the last step.
    if (next == steps.size()) steps.push_back({"fail_close", "", ""});
    wait = 600;
  } else if (v == "fail_close") {
    fail("the window close did not end the process");
  } else if (v == "cap") {
    if (limiter) limiter->set_target_fps(leading_number(step.a));
    wait = 30;
  } else if (v == "measure") {
    measuring = true;
    // Clearing the statistics here makes a following expect_late judge only frames from this
    // measurement onwards.
    if (limiter) limiter->reset_stats();
    measure_start = FrameLimiter::now_ns();
    // Negative lengths are raised to 0 because converting a negative double to an unsigned integer
    // is undefined.
    measure_length = static_cast<uint64_t>(std::max(leading_number(step.a), 0.0) * 1e9);
    frames_at_start = detail::presented_frames(renderer);
  } else if (v == "expect_mode") {
    const std::string mode = window_mode_name(platform::fullscreen_mode());
    if (mode != step.a) fail("window mode is " + mode + ", expected " + step.a);
  } else if (v == "expect_size") {
    int w = 0, h = 0;
    if (!parse_size(step.a, &w, &h)) fail("bad size '" + step.a + "'");
    int pw = 0, ph = 0;
    platform::pixel_size(&pw, &ph);
    if (pw != w || ph != h)
      fail("window size is " + std::to_string(pw) + "x" + std::to_string(ph) + ", expected " + step.a);
  } else if (v == "expect_fps") {
    const double fps = leading_number(step.a);
    const double tolerance = leading_number(step.b);
    // The tolerance is a fraction: 60 with 0.05 accepts 57 to 63. Without a second argument it is
    // 0 and only an exact match passes.
    if (std::fabs(measured_fps - fps) > fps * tolerance)
      fail("fps " + fixed6(measured_fps) + " is not within " + step.b + " of " + step.a);
  } else if (v == "expect_late") {
    if (!limiter) fail("no limiter");
    const FrameLimiter::Stats s = limiter->stats();
    // With fewer than 50 frames that waited on the limiter there is too little to judge lateness
    // by, so the check fails rather than passing by default.
    if (s.waited >= 50) {
      if (s.late_p99_ms > leading_number(step.a))
        fail("late p99 " + fixed6(s.late_p99_ms) + " ms exceeds " + step.a);
    } else {
      fail("only " + std::to_string(s.waited) + " frames waited: the game was slower than the cap, nothing to judge");
    }
  } else if (v == "set") {
    const std::string text = joined(step);
    const size_t eq = text.find('=');
    // The split is at the first equals sign, so the value may contain more of them. The checks run
    // left to right, which keeps substr away from a missing one.
    if (!host || eq == std::string::npos || !host->set(text.substr(0, eq), text.substr(eq + 1)))
      fail("bad setting '" + text + "'");
    wait = 30;
  } else if (v == "expect_present") {
    const std::string name = host ? host->present_mode() : std::string();
    if (name != step.a) fail("present mode is '" + name + "', expected " + step.a);
  } else if (v == "expect_cap") {
    const double target = limiter ? limiter->target_fps() : -1.0;
    if (std::fabs(target - leading_number(step.a)) > 1e-6)
      fail("frame cap is " + fixed6(target) + ", expected " + step.a);
  } else if (v == "expect_ini") {
    const std::string want = joined(step);
    const std::string text = host ? host->settings_text() : std::string();
    // This is a plain substring search over the whole settings text, so a short expected text can
    // match in the middle of another line.
    if (text.find(want) == std::string::npos) fail("the settings file does not contain '" + step.a + "'");
  } else if (v == "pass") {
    finish(0, "");
  } else if (v == "report") {
    // Only logs the current state and can never fail the script.
    int pw = 0, ph = 0;
    platform::pixel_size(&pw, &ph);
    logf(LogLevel::info, kSelftestTag,
         "selftest: report %s: mode %s, pixels %dx%d, focused %d, minimised %d, display %.1f Hz, frames %llu",
         step.a.c_str(), window_mode_name(platform::fullscreen_mode()), pw, ph, platform::focused() ? 1 : 0,
         platform::minimized() ? 1 : 0, static_cast<double>(platform::display_refresh_hz()),
         static_cast<unsigned long long>(detail::presented_frames(renderer)));
  }
}

}  // namespace zolt::play
