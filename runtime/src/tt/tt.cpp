// Run control: the [test] settings, the frame sources, the run's one end
// with its verdict and result.json, the wall-clock limit, and the crash
// and freeze hooks of a scripted run.
#include "tt/tt.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/crash.h"
#include "core/game.h"
#include "core/log.h"
#include "core/shutdown.h"
#include "core/watchdog.h"
#include "gfx/renderer.h"
#include "kernel/counter.h"
#include "kernel/determinism.h"
#include "kernel/svc.h"
#include "tt/files.h"
#include "tt/keys.h"
#include "tt/state.h"
#include "tt/text.h"
#include "win/error.h"
#include "win/file.h"
#include "win/object.h"
#include "win/thread.h"
#include "win/wait.h"

namespace zolt::tt {

// Zero except while a run uses the svc frame source: init stores the call interval and shutdown
// puts zero back, which makes on_svc return before it touches any state.
std::atomic<uint32_t> detail::svc_every{0};

namespace detail {

// Divides by counter_freq, which init keeps at 1 or more. With 10,000,000 counts a second, a
// difference of 25,000,000 counts gives 2500.0 ms.
double ms_since_init(const State& s) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart - s.counter_start) * 1000.0 / static_cast<double>(s.counter_freq);
}

}  // namespace detail

namespace {

using detail::FrameSource;
using detail::Region;
using detail::State;
using detail::state;

constexpr const char* kTtTag = "tt";
// Bounds how long a crash on another thread waits for the state lock. When it runs out, the result
// is still written, but without its lists.
constexpr auto kCrashLockWait = std::chrono::milliseconds(200);

using ull = unsigned long long;

// Splits at commas and skips empty items, so an empty text or a trailing comma adds nothing.
// "0x1000+0x20,module:main" gives a region at 0x1000 of 0x20 bytes, then one with address and size
// 0 that carries only the name "main".
std::vector<Region> parse_hash_regions(const std::string& text) {
  std::vector<Region> regions;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = detail::trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    if (item.rfind("module:", 0) == 0) {
      regions.push_back(Region{0, 0, item.substr(7)});
      continue;
    }
    const size_t plus = item.find('+');
    uint64_t address = 0, size = 0;
    if (plus != std::string::npos && detail::whole_number(item.substr(0, plus), 0, &address) &&
        detail::whole_number(item.substr(plus + 1), 0, &size)) {
      // A pair that parses but has a zero address or size is dropped without the warning below.
      if (address != 0 && size != 0) regions.push_back(Region{address, size, {}});
      continue;
    }
    logf(LogLevel::warning, kTtTag, "hash_regions: ignoring '%s' (want 0xADDR+0xSIZE or module:<name>)", item.c_str());
  }
  return regions;
}

// Writes *n only for "svc:"; the other sources leave it as it was. Any word not known here, the
// empty one included, selects the hook source.
FrameSource parse_frame_source(const std::string& text, int32_t* n) {
  if (text == "tick") return FrameSource::tick;
  if (text == "manual") return FrameSource::manual;
  if (text.rfind("svc:", 0) == 0) {
    // Base 0 takes decimal, hex and octal: "svc:0x10" gives 16. Text that is no number reads as 0
    // and becomes 1, so on_svc never has to divide by a zero or negative interval.
    const long long v = std::strtoll(text.c_str() + 4, nullptr, 0);
    *n = v < 2 ? 1 : static_cast<int32_t>(std::min<long long>(v, INT32_MAX));
    return FrameSource::svc;
  }
  return FrameSource::hook;
}

std::string first_line(const char* text) {
  if (!text) return {};
  const char* eol = std::strpbrk(text, "\r\n");
  return eol ? std::string(text, static_cast<size_t>(eol - text)) : std::string(text);
}

// Padded to sixteen digits, so 255 gives "00000000000000ff". It goes into the JSON as a string
// because a reader that keeps numbers as doubles would round a 64-bit value.
std::string hex16(uint64_t v) { return strf("%016llx", static_cast<ull>(v)); }

// One member per line, in the schema's order; without `with_lists` the
// three arrays are left out (a crash that could not take the lists).
void write_result(State& s, bool with_lists) {
  using detail::json_escape;
  std::string out = "{\n";
  strf_append(out, " \"schema\": 1,\n");
  out += " \"verdict\": \"" + s.verdict + "\",\n";
  strf_append(out, " \"exit_code\": %d,\n", s.exit_code.load());
  out += " \"message\": \"" + json_escape(s.message) + "\",\n";
  out += " \"script\": \"" + json_escape(s.script_path) + "\",\n";
  strf_append(out, " \"frames\": %llu,\n", static_cast<ull>(s.frames.load()));
  strf_append(out, " \"wall_s\": %.3f,\n", detail::ms_since_init(s) / 1000.0);
  strf_append(out, " \"deterministic\": %s,\n", s.deterministic.load() ? "true" : "false");
  strf_append(out, " \"seed\": %llu,\n", static_cast<ull>(s.seed));
  out += " \"final_hash\": \"" + hex16(s.run_hash) + "\",\n";
  strf_append(out, " \"steps_total\": %zu,\n", s.runner.steps.size());
  strf_append(out, " \"steps_done\": %llu,\n", static_cast<ull>(s.runner.step_index));
  // No comma or newline follows yet: the lists bring their own, so the object stays valid JSON
  // when they are left out.
  strf_append(out, " \"fail_line\": %d", s.runner.fail_line);
  if (with_lists) {
    out += ",\n \"checkpoints\": [";
    for (size_t i = 0; i < s.checkpoints.size(); ++i) {
      const Checkpoint& c = s.checkpoints[i];
      if (i) out += ",";
      out += "{\"label\":\"" + json_escape(c.label) + "\",\"frame\":" + std::to_string(c.frame) + ",\"hash\":\"" +
             hex16(c.hash) + "\"}";
    }
    out += "],\n";
    // Writes the separator in front of each item but the first: a and b become ["a","b"], and an
    // empty list becomes [].
    const auto names = [&out](const char* member, const std::vector<std::string>& list) {
      out += std::string(" \"") + member + "\": [";
      for (size_t i = 0; i < list.size(); ++i) out += (i ? ",\"" : "\"") + json_escape(list[i]) + "\"";
      out += "]";
    };
    names("shots", s.shots);
    out += ",\n";
    names("missing_shots", s.missing_shots);
  }
  out += "\n}\n";
  const std::string path = detail::path_join(s.out_dir, "result.json");
  // A failed write is only logged; the exit code of the run stays what finish stored.
  if (!detail::write_file_replacing(path, out)) logf(LogLevel::error, kTtTag, "cannot write %s", path.c_str());
}

// The list is swapped out before the releases are sent, so a second call sends nothing for the
// same keys. Without a sink the list is still emptied.
void release_held_keys(State& s) {
  std::vector<std::string> keys;
  keys.swap(s.held_keys);
  const detail::KeySink sink = s.key_sink.load();
  if (!sink) return;
  for (const std::string& k : keys) sink(k.c_str(), false);
}

// Leaves the trace open, since shutdown closes it after this call. The recording gets its end
// frame from the frame counter just before it is written, so it covers the run up to this moment.
void flush_files(State& s) {
  if (s.trace) std::fflush(s.trace);
  if (!s.recording_on || s.record_path.empty()) return;
  s.recording.end_frame = s.frames.load();
  std::string error;
  if (!s.recording.write(s.record_path, &error))
    logf(LogLevel::error, kTtTag, "cannot write the input recording %s: %s", s.record_path.c_str(), error.c_str());
}

// Marks the run finished with its verdict; false when it already was.
bool finish(State& s, int code, const char* verdict, const std::string& message) {
  // The exchange lets one caller through even without the state lock, which on_crash_report may
  // have failed to get. The first ending wins: a timeout that comes after a crash can't replace
  // its verdict or exit code.
  if (s.finished.exchange(true)) return false;
  s.exit_code.store(code);
  s.verdict = verdict ? verdict : "";
  s.message = message;
  // Tells the wall-clock thread to leave its loop at its next check.
  s.stop.store(true);
  return true;
}

// Sleeps in short slices instead of once for the whole limit, so that shutdown, which joins this
// thread, waits about one slice and not the rest of the limit.
DWORD wall_thread(void*) {
  log_set_thread_name("tt-wall");
  State& s = state();
  const double seconds = s.wall_timeout_s;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
    if (s.stop.load()) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // With 120 ms left it sleeps about 50, 50 and 20 ms. A rest below one millisecond truncates to
    // 0 and is raised to 1, because Sleep(0) would spin until the deadline.
    Sleep(static_cast<DWORD>(std::min<int64_t>(50, std::max<int64_t>(1, left))));
  }
  // Only an early way out: another thread may still end the run after this test, and then end_run
  // returns 0 without effect.
  if (!s.finished.load())
    end_run(124, "timeout",
            strf("wall-clock timeout of %d s reached after %llu frames", static_cast<int>(seconds),
                 static_cast<ull>(s.frames.load())));
  return 0;
}

int crash_callback(const char* report, uint64_t user) { return on_crash_report(report, user); }

// The region table is loaded before the script because runner.load takes it, or null when there is
// none. An explicit setting wins over a regions.tsv beside the script. A table or script that
// can't be loaded ends the run with code 2.
void load_script(State& s) {
  std::string regions = setting(keys::kTestRegions);
  if (regions.empty()) {
    // Both separators count: "tests/a.txt" looks for regions.tsv in "tests", while a bare "a.txt"
    // looks in the current directory.
    const size_t sep = s.script_path.find_last_of("/\\");
    const std::string beside =
        sep == std::string::npos ? "regions.tsv" : detail::path_join(s.script_path.substr(0, sep), "regions.tsv");
    if (GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES) regions = beside;
  }
  std::string error;
  if (!regions.empty()) {
    if (!s.region_table.load(regions, &error)) end_run(2, "error", "regions file: " + error);
    s.regions_loaded = true;
  }
  if (!s.runner.load(s.script_path, s.regions_loaded ? &s.region_table : nullptr, &error)) {
    logf(LogLevel::error, kTtTag, "script error: %s", error.c_str());
    end_run(2, "error", error);
  }
  s.runner_loaded = true;
}

// With "none", or when the file can't be opened, s.trace stays null and the run goes on without a
// trace. The header line holds the seed and the deterministic flag, so init must have set both
// before this call.
void open_trace(State& s) {
  if (s.trace_path == "none") return;
  s.trace = _wfopen(s.trace_path.c_str(), L"wb");
  if (!s.trace) {
    logf(LogLevel::error, kTtTag, "cannot open the trace file %s", s.trace_path.c_str());
    return;
  }
  std::fprintf(s.trace, "{\"trace\":1,\"source\":\"zolt\",\"seed\":%llu,\"deterministic\":%s}\n",
               static_cast<ull>(s.seed), s.deterministic.load() ? "true" : "false");
}

void start_scripted_guards(State& s) {
  CrashOptions crash;
  crash.report_path = nullptr;
  crash.terminate = true;
  // The same code that on_crash_report stores, so the process exit code and result.json agree.
  crash.exit_code = 4;
  crash.on_report = crash_callback;
  crash_install(crash);
  if (!s.freeze_exit) return;
  // A watchdog that already runs is stopped first, so that the one started below reports to
  // on_freeze. Without freeze_exit it is left as it was.
  watchdog_stop();
  WatchdogOptions dog;
  dog.seconds = 0;
  dog.poll_ms = 250;
  dog.on_freeze = on_freeze;
  watchdog_start(dog);
}

}  // namespace

bool init() {
  State& s = state();
  std::lock_guard hold(s.lock);
  // shutdown doesn't clear initialised, so a later call doesn't start a second run: it answers
  // false once shutdown has cleared enabled.
  if (s.initialised) return s.enabled.load();
  s.initialised = true;

  s.script_path = setting(keys::kTestScript);
  s.record_path = setting(keys::kTestRecord);
  s.replay_path = setting(keys::kTestReplay);
  const bool deterministic = setting(keys::kTestDeterministic);
  const std::string trace = setting(keys::kTestTrace);
  s.frame_source_text = setting(keys::kTestFrameSource);
  // A script, recording, replay, trace path or the deterministic clock each turns the harness on
  // by itself, even when the enabled setting is off.
  const bool asked = !s.script_path.empty() || !s.record_path.empty() || !s.replay_path.empty() || !trace.empty() ||
                     deterministic;
  if (!(asked || setting(keys::kTestEnabled))) return false;
  s.enabled.store(true);
  kernel::Determinism clock;
  clock.deterministic = tt::deterministic;
  clock.virtual_tick = tt::virtual_tick;
  clock.virtual_sleep = tt::virtual_sleep;
  clock.random_bytes = tt::rng_fill;
  // Installed for every enabled run, deterministic or not. deterministic() still answers false
  // until its flag is stored further down.
  kernel::set_determinism(clock);

  s.scripted = !s.script_path.empty();
  s.out_dir = setting(keys::kTestOut);
  s.seed = static_cast<uint64_t>(setting(keys::kTestSeed));
  s.clock_step_ticks = static_cast<uint64_t>(keys::test_clock_step_ticks());
  s.max_frames = static_cast<uint64_t>(setting(keys::kTestMaxFrames));
  // Without an explicit setting a scripted run gets 900 seconds, and any other run gets 0, which
  // starts no wall-clock thread.
  s.wall_timeout_s = setting(keys::kTestWallTimeoutS, s.scripted ? 900 : 0);
  s.freeze_exit = setting(keys::kTestFreezeExit, s.scripted);
  s.require_shots = setting(keys::kTestRequireShots);
  s.replay_exit = setting(keys::kTestReplayExit);
  s.shot_dir = setting(keys::kTestShotDir);
  if (s.shot_dir.empty()) s.shot_dir = detail::path_join(s.out_dir, "shots");
  detail::set_game_base(
      static_cast<uint64_t>(setting(keys::kTestGameBase, static_cast<int64_t>(game::info().guest_base))));
  s.hash_regions = parse_hash_regions(setting(keys::kTestHashRegions));
  s.frame_source = parse_frame_source(s.frame_source_text, &s.svc_n);
  s.deterministic.store(deterministic);

  // Taken before the replay and the script are read: a failure there ends the run, and
  // write_result works out wall_s from these two values.
  LARGE_INTEGER freq, now;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&now);
  s.counter_freq = freq.QuadPart > 0 ? freq.QuadPart : 1;
  s.counter_start = now.QuadPart;
  s.virtual_ticks.store(detail::kClockStart);
  s.rng_counter.store(0);

  // Made before anything below can fail, since result.json and the default trace file go into
  // out_dir.
  detail::make_dirs(s.out_dir);
  detail::make_dirs(s.shot_dir);
  s.trace_path = trace.empty() ? detail::path_join(s.out_dir, "trace.jsonl") : trace;
  open_trace(s);

  if (!s.replay_path.empty()) {
    std::string error;
    if (!s.replay.read(s.replay_path, &error)) {
      logf(LogLevel::error, kTtTag, "cannot read the input trace %s: %s", s.replay_path.c_str(), error.c_str());
      end_run(2, "error", "cannot read replay file: " + error);
    }
    s.replaying = true;
  }
  s.recording_on = !s.record_path.empty();
  if (s.scripted) load_script(s);

  logf(LogLevel::info, kTtTag,
       "test tooling on: script='%s' replay='%s' record='%s' deterministic=%d seed=0x%llx source=%s out='%s' "
       "regions=%zu",
       s.script_path.c_str(), s.replay_path.c_str(), s.record_path.c_str(), deterministic ? 1 : 0,
       static_cast<ull>(s.seed), s.frame_source_text.c_str(), s.out_dir.c_str(), s.hash_regions.size());

  if (s.scripted) start_scripted_guards(s);
  // Registered for every frame source; tick_listener itself ignores the ticks unless the source is
  // tick.
  diag_set_frame_listener(tick_listener);
  if (s.frame_source == FrameSource::hook) install_game_hooks();
  if (s.frame_source == FrameSource::svc) {
    detail::svc_every.store(static_cast<uint32_t>(s.svc_n));
    kernel::set_svc_observer(detail::on_svc);
  }
  if (s.wall_timeout_s > 0) {
    // Cleared before the thread exists: wall_thread returns at its first check if it finds stop
    // set.
    s.stop.store(false);
    s.wall_thread = CreateThread(nullptr, 0, wall_thread, nullptr, 0, nullptr);
    if (!s.wall_thread) logf(LogLevel::error, kTtTag, "cannot start the wall-clock thread");
  }
  return true;
}

// Threads may race to end the run; the one that finish lets through writes the files, and the
// others get 0 back. The lists are written under the state lock, so the frame thread can't add to
// them meanwhile. The lock is released before the screenshot wait and the process end, so other
// threads aren't held up by them.
int end_run(int code, const char* verdict, const std::string& message) {
  State& s = state();
  {
    std::lock_guard hold(s.lock);
    if (!finish(s, code, verdict, message)) return 0;
    logf(LogLevel::info, kTtTag, "run ended: %s (exit code %d) %s", s.verdict.c_str(), code, message.c_str());
    // The state summary is logged for codes 0 and 1 only, not for errors, freezes or timeouts.
    if (code == 0 || code == 1) {
      const std::string text = zolt::detail::svc_run_summary();
      logf(LogLevel::info, kTtTag, "state at the end of the run:\n%s", text.c_str());
    }
    release_held_keys(s);
    write_result(s, true);
    flush_files(s);
  }
  gfx::wait_screenshot_writes();
  log_flush();
  end_process(static_cast<uint32_t>(code));
}

void shutdown() {
  State& s = state();
  if (!s.enabled.load()) return;
  // Joined before the lock: at its deadline the thread ends the run, which takes the lock.
  s.stop.store(true);
  if (s.wall_thread) {
    WaitForSingleObject(s.wall_thread, INFINITE);
    CloseHandle(s.wall_thread);
    s.wall_thread = nullptr;
  }
  std::lock_guard hold(s.lock);
  // Checked again under the lock: another caller may have completed the shutdown since the first
  // check.
  if (!s.enabled.load()) return;
  // Zeroed before the observer is removed, so a supervisor call that still reaches on_svc returns
  // without starting a frame.
  detail::svc_every.store(0);
  kernel::set_svc_observer(nullptr);
  release_held_keys(s);
  // A script that hasn't ended the run by now counts as an error with code 6, while a run without
  // a script passes with 0. When finish answers false, the result of the earlier ending is kept.
  if (s.scripted) {
    if (finish(s, 6, "error", "the process ended before the script finished")) write_result(s, true);
  } else if (finish(s, 0, "pass", "")) {
    write_result(s, true);
  }
  flush_files(s);
  if (s.trace) {
    std::fclose(s.trace);
    s.trace = nullptr;
  }
  // Cleared last, after the files are closed. From here on the tick, crash and freeze callbacks
  // return early.
  s.enabled.store(false);
  s.deterministic.store(false);
}

bool enabled() { return state().enabled.load(std::memory_order_acquire); }
bool finished() { return state().finished.load(std::memory_order_acquire); }

bool deterministic() {
  const State& s = state();
  return s.enabled.load(std::memory_order_acquire) && s.deterministic.load(std::memory_order_relaxed);
}

int exit_code() { return state().exit_code.load(); }

std::string out_dir() {
  State& s = state();
  std::lock_guard hold(s.lock);
  // The copy is made while the lock is still held.
  return s.out_dir;
}

void set_screenshot_provider(bool (*provider)(const char* path, void* user), void* user) {
  State& s = state();
  // The user pointer is stored first, so a thread that loads the new provider and then the pointer
  // gets the one that belongs to it.
  s.provider_user.store(user);
  s.screenshot_provider.store(provider);
}

void set_mouse_sink(void (*sink)(double dx, double dy)) { state().mouse_sink.store(sink); }
void set_key_sink(bool (*sink)(const char* key, bool down)) { state().key_sink.store(sink); }

int on_crash_report(const char* report, uint64_t) {
  State& s = state();
  if (!s.enabled.load() || s.finished.load()) return 0;
  // The frame thread may be appending to the lists: wait for it a little,
  // or at once try when the crash is its own.
  const bool own = s.frame_thread.load() == GetCurrentThreadId();
  // On the wall clock: on glibc a steady-clock wait locks through a clock-taking call ThreadSanitizer cannot see.
  const bool locked = own ? s.lock.try_lock() : s.lock.try_lock_until(std::chrono::system_clock::now() + kCrashLockWait);
  // Goes ahead even when the lock was not obtained, because a crashed holder might never release
  // it. Only the first line of the report becomes the message.
  if (finish(s, 4, "crash", first_line(report))) {
    // Holding the lock isn't enough for the lists: a crash on the frame thread may have
    // interrupted its own append, so lists_busy must be clear as well.
    write_result(s, locked && !s.lists_busy.load(std::memory_order_acquire));
    if (s.trace) std::fflush(s.trace);
  }
  if (locked) s.lock.unlock();
  return 0;
}

void on_freeze(const char*, uint64_t) {
  State& s = state();
  if (!s.enabled.load()) return;
  logf(LogLevel::error, kTtTag, "freeze detected by the watchdog at frame %llu", static_cast<ull>(s.frames.load()));
  // Without freeze_exit the freeze is only logged and the run goes on.
  if (s.freeze_exit) end_run(5, "freeze", "the watchdog saw no frame tick (thread dump in the freeze report)");
}

void tick_listener() {
  State& s = state();
  if (s.frame_source != FrameSource::tick || !s.enabled.load() || s.finished.load()) return;
  frame_boundary(nullptr);
}

void detail::on_svc(Ctx* ctx) {
  const uint32_t every = svc_every.load(std::memory_order_relaxed);
  if (every == 0) return;
  State& s = state();
  Ctx* latched = nullptr;
  // The first context to arrive is latched, and calls from others are ignored, so one guest thread
  // drives the frames. For the latched context the exchange fails on later calls but loads the
  // stored pointer into latched, which then equals ctx and passes.
  if (!s.svc_context.compare_exchange_strong(latched, ctx) && latched != ctx) return;
  const uint64_t k = s.svc_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  // The count starts at 1: with an interval of 3, calls 3, 6 and 9 each run a frame.
  if (k % every == 0) frame_boundary(ctx);
}

bool detail::require_shots() { return state().require_shots; }
uint64_t detail::main_frame_count() { return state().frames.load(); }

}  // namespace zolt::tt
