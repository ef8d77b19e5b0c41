/*
 * Drives a run without a player through detached threads for scripted presses, screenshots and the
 * deadline. A press script is parsed into a mutex-guarded list; the press thread works on its own
 * copy and sets bits in a shared ManualInputSource, whose state the HID side reads through poll.
 * The source has to be in place before the press thread starts, because the thread takes its
 * reference once. The threads are not joined: they end by themselves or with the process, which
 * the deadline thread ends itself.
 */
#include "entry/boot.h"

#include <cstdlib>
#include <memory>

#include "core/config.h"
#include "core/log.h"
#include "core/shutdown.h"
#include "entry/summary.h"
#include "gfx/device.h"
#include "nvn/backend.h"
#include "win/error.h"
#include "win/object.h"
#include "win/thread.h"
#include "entry/keys.h"

namespace zolt {
namespace {

constexpr const char* kBootTag = "boot";

struct ButtonName {
  const char* name;
  uint64_t mask;
};

constexpr ButtonName kButtons[] = {
    {"A", hid::kButtonA},         {"B", hid::kButtonB},         {"X", hid::kButtonX},
    {"Y", hid::kButtonY},         {"L", hid::kButtonL},         {"R", hid::kButtonR},
    {"ZL", hid::kButtonZL},       {"ZR", hid::kButtonZR},       {"PLUS", hid::kButtonPlus},
    {"MINUS", hid::kButtonMinus}, {"LEFT", hid::kButtonLeft},   {"UP", hid::kButtonUp},
    {"RIGHT", hid::kButtonRight}, {"DOWN", hid::kButtonDown},
};

std::mutex g_presses_mu;
// Allocated once and not freed, so no static destructor takes the list away from a boot thread
// that is still running at exit.
std::vector<ScriptedPress>& presses() {
  static auto* list = new std::vector<ScriptedPress>;
  return *list;
}

// Shared with the HID service, which holds its own reference.
std::shared_ptr<hid::ManualInputSource>& manual_source() {
  static auto* source = new std::shared_ptr<hid::ManualInputSource>;
  return *source;
}

// A failure is logged and the run goes on without that aid. Closing the handle does not stop the
// thread; it only gives up the means to wait for it.
void start_thread(LPTHREAD_START_ROUTINE body, void* arg) {
  HANDLE h = CreateThread(nullptr, 0, body, arg, 0, nullptr);
  if (!h) {
    logf(LogLevel::error, kBootTag, "cannot start a boot thread (error %lu)", static_cast<unsigned long>(GetLastError()));
    return;
  }
  CloseHandle(h);
}

// Sleeps in steps because Sleep takes a 32-bit count, which a long deadline would overflow:
// 2,500,000 ms becomes two steps of 1,000,000 and one of 500,000.
void sleep_ms(uint64_t ms) {
  while (ms > 0) {
    const uint64_t step = ms > 1000000 ? 1000000 : ms;
    Sleep(static_cast<DWORD>(step));
    ms -= step;
  }
}

// A script time in whole units: negative (or not a number) is due at once,
// and a time past any run stays out of reach without overflowing.
uint64_t whole_units(double v) { return v > 0 ? static_cast<uint64_t>(v < 1e15 ? v : 1e15) : 0; }

// Plays the entries strictly in list order, one at a time, so a late entry follows straight after
// the release before it. With "A@5:2000,B@6" A is held from 5 s to 7 s and B goes down at about 7
// s, not 6.
DWORD press_thread(void*) {
  const uint64_t t0 = GetTickCount64();
  const std::vector<ScriptedPress> list = scripted_presses();
  const std::shared_ptr<hid::ManualInputSource> source = manual_source();
  for (const ScriptedPress& p : list) {
    if (!p.by_presents) {
      const uint64_t due = t0 + whole_units(p.at * 1000.0);
      // Naps of at most 50 ms against the tick count, so the error of a single Sleep does not add
      // up over a long wait.
      for (uint64_t now = GetTickCount64(); now < due; now = GetTickCount64()) {
        const uint64_t left = due - now;
        Sleep(static_cast<DWORD>(left < 50 ? left : 50));
      }
      logf(LogLevel::info, kBootTag, "scripted press at %.1f s", p.at);
    } else {
      const uint64_t frames = whole_units(p.at);
      while (!(nvn::backend_installed() && nvn::backend_stats().presents >= frames)) Sleep(20);
      logf(LogLevel::info, kBootTag, "scripted press at present %.0f (%.1f s)", p.at,
           static_cast<double>(GetTickCount64() - t0) / 1000.0);
    }
    if (source) source->press(p.buttons);
    Sleep(p.hold_ms);
    if (source) source->release(p.buttons);
  }
  return 0;
}

// Without a renderer it returns before the counter moves. The counter belongs to the calling
// thread, so the numbers run from 0 without gaps.
void request_shot(gfx::Renderer* renderer, int& counter) {
  if (!renderer) return;
  char name[32];
  std::snprintf(name, sizeof name, "shot_%d.png", counter++);
  renderer->request_screenshot(name);
  logf(LogLevel::info, kBootTag, "screenshot requested: %s", name);
}

// With screenshot_at 10 and screenshot_every 5 the requests come at about 10, 15 and 20 s as
// shot_0, shot_1 and shot_2; an interval of 0 or less gives a single shot. The caller starts this
// thread only for a positive first time, which the unsigned cast relies on.
DWORD screenshot_thread(void* arg) {
  auto* renderer = static_cast<gfx::Renderer*>(arg);
  const int64_t first = setting(keys::kBootScreenshotAt);
  const int64_t every = setting(keys::kBootScreenshotEvery);
  sleep_ms(static_cast<uint64_t>(first) * 1000);
  int counter = 0;
  if (every <= 0) {
    request_shot(renderer, counter);
    return 0;
  }
  for (;;) {
    request_shot(renderer, counter);
    sleep_ms(static_cast<uint64_t>(every) * 1000);
  }
}

// The argument is the number of milliseconds itself, carried in the pointer value, and must not be
// dereferenced.
DWORD deadline_thread(void* arg) {
  sleep_ms(reinterpret_cast<uintptr_t>(arg));
  logf(LogLevel::warning, kBootTag, "max_seconds reached: the guest is still running; ending the process");
  // Flushed before the statistics are gathered, so the warning reaches the log whatever happens in
  // the calls below.
  log_flush();
  if (nvn::backend_installed()) {
    const nvn::BackendStats s = nvn::backend_stats();
    logf(LogLevel::info, kBootTag,
         "nvn back end at the deadline: submits %llu lists %llu draws %llu (skipped %llu) presents %llu pipelines "
         "%llu textures %llu (failed %llu) unsupported %llu",
         static_cast<unsigned long long>(s.submits), static_cast<unsigned long long>(s.lists),
         static_cast<unsigned long long>(s.draws), static_cast<unsigned long long>(s.draws_skipped),
         static_cast<unsigned long long>(s.presents), static_cast<unsigned long long>(s.pipelines),
         static_cast<unsigned long long>(s.textures), static_cast<unsigned long long>(s.textures_failed),
         static_cast<unsigned long long>(s.unsupported));
    const std::string report = nvn::backend_unsupported_report();
    logf(LogLevel::info, kBootTag, "nvn unsupported operations: %s", report.c_str());
  }
  const std::string state = summary();
  logf(LogLevel::info, kBootTag, "state at the deadline:\n%s", state.c_str());
  end_process(124);
}

}  // namespace

uint64_t press_button_mask(const std::string& name) {
  for (const ButtonName& b : kButtons)
    if (name == b.name) return b.mask;
  return 0;
}

// "A@5:2000,ZL#300" gives A at 5 s held for 2000 ms, and ZL at present 300 held for the default
// 300 ms. An empty script yields one empty entry, which is skipped.
void parse_presses(const std::string& script) {
  std::vector<ScriptedPress> parsed;
  size_t start = 0;
  while (start <= script.size()) {
    size_t end = script.find(',', start);
    if (end == std::string::npos) end = script.size();
    const std::string entry = script.substr(start, end - start);
    // Moved on before the checks below, so a skipped entry still advances the loop; after the last
    // entry start becomes size + 1 and ends it.
    start = end + 1;

    size_t sep = entry.find('@');
    const bool by_presents = sep == std::string::npos;
    if (by_presents) sep = entry.find('#');
    if (sep == std::string::npos) continue;
    ScriptedPress p;
    p.buttons = press_button_mask(entry.substr(0, sep));
    if (p.buttons == 0) continue;
    p.by_presents = by_presents;
    // atof stops at the colon, so the hold time after it does not disturb the number.
    p.at = std::atof(entry.c_str() + sep + 1);
    const size_t colon = entry.find(':', sep + 1);
    const int hold = colon == std::string::npos ? 300 : std::atoi(entry.c_str() + colon + 1);
    // A negative hold, or text that atoi reads as 0, releases the buttons right after pressing
    // them.
    p.hold_ms = hold > 0 ? static_cast<uint32_t>(hold) : 0;
    parsed.push_back(p);
  }
  std::lock_guard hold(g_presses_mu);
  presses().insert(presses().end(), parsed.begin(), parsed.end());
}

std::vector<ScriptedPress> scripted_presses() {
  std::lock_guard hold(g_presses_mu);
  return presses();
}

// The order matters: the list and the source are filled in first, since press_thread reads both as
// soon as it starts.
void boot_start_presses(const std::string& script) {
  parse_presses(script);
  auto source = std::make_shared<hid::ManualInputSource>();
  manual_source() = source;
  hid::set_input_source(source);
  start_thread(press_thread, nullptr);
}

void boot_start_screenshots(gfx::Renderer* renderer) { start_thread(screenshot_thread, renderer); }

void boot_start_deadline(uint64_t ms) { start_thread(deadline_thread, reinterpret_cast<void*>(static_cast<uintptr_t>(ms))); }

}  // namespace zolt

namespace zolt::hid {

ManualInputSource::ManualInputSource() {
  std::lock_guard hold(mu_);
  // The controller is present, as every input source reports it.
  state_.pads[0].connected = true;
  state_.pads[0].kind = 1;
}

// Copies the whole snapshot under the lock, so a reader gets the buttons from before or after a
// press, not a mix.
void ManualInputSource::poll(InputSnapshot& out) {
  std::lock_guard hold(mu_);
  out = state_;
}

void ManualInputSource::press(uint64_t bits) {
  std::lock_guard hold(mu_);
  state_.pads[0].buttons |= bits;
}

// Presses are not counted: one release clears a bit however often it was set, while other held
// buttons stay down.
void ManualInputSource::release(uint64_t bits) {
  std::lock_guard hold(mu_);
  state_.pads[0].buttons &= ~bits;
}

}  // namespace zolt::hid
