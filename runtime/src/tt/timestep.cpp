// Frame-time stepping at the sites a title's descriptor names. Without
// sites (this game) the retail step stays and active() never turns true.
#include "tt/timestep.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/ctx.h"
#include "core/game.h"
#include "core/hooks.h"
#include "core/log.h"
#include "kernel/counter.h"
#include "kernel/mem.h"
#include "media/movies.h"
#include "tt/keys.h"
#include "win/error.h"
#include "win/event.h"
#include "win/file.h"
#include "win/object.h"
#include "win/thread.h"
#include "win/wait.h"

namespace zolt::timestep {
namespace {

constexpr char kTimestepTag[] = "timestep";
// The float 1/60 widened to double, so dividing the retail float step by it gives exactly 1.
constexpr double kSixtieth = static_cast<double>(1.0f / 60.0f);
// Both stuck limits lie just under kSixtieth, so a retail step passes despite rounding.
constexpr double kStuckEnough = 0.01665000086836517;
constexpr double kStuckSum = 0.01665666753590107;
// The last 1.2 ms of a wait are spun. Longer waits sleep on a timer aimed 0.8 ms early, which
// leaves room for a late wake-up.
constexpr double kSpinSeconds = 0.0012;
constexpr double kTimerEarly = 0.0008;

using ull = unsigned long long;

// State shared by the install functions and the hook callbacks. The active flag and current_dt are
// atomic because they are also read through the public getters without the mutex.
struct Stepping {
  std::mutex mutex;  // the statistics
  Config config;
  Stepper stepper;
  bool installed = false;
  std::vector<uint32_t> hooks;
  const game::FrameStepSites* sites = nullptr;
  bool deterministic = false;
  double det_step = kSixtieth;
  double sim_time = 0;
  std::atomic<bool> active{false};
  std::atomic<float> current_dt{1.0f / 60.0f};
  // While false, last_time and next_deadline hold nothing usable, so the next host-clock frame is
  // neither paced nor measured.
  bool have_prev = false;
  double last_time = 0;
  double next_deadline = 0;
  uint64_t frames = 0;
  double movie_prev = 0;
  bool movie_have_prev = false;
  // The render counter in sixtieths of a second with its fraction, which the integer in game
  // memory cannot hold.
  double render_acc = 0;
  bool render_loaded = false;
  double stuck_acc = 0;
  uint64_t render_counter = 0;
  double render_wrap = 0;
  FILE* csv = nullptr;
  // Counts only frames with a measured elapsed time; it is the divisor of the running mean.
  uint64_t elapsed_frames = 0;
  Stats stats;
};

// Never destroyed, so a callback that runs during process exit still finds it.
Stepping& stepping() {
  static Stepping* const s = new Stepping;
  return *s;
}

// Seconds for one deterministic frame. With a tick rate of 19200000, a step of 320000 ticks gives
// 1/60 s; a zero rate or a step that is not positive falls back to kSixtieth.
double configured_det_step() {
  const uint64_t hz = kernel::tick_hz();
  const int64_t ticks = keys::test_clock_step_ticks();
  return hz && ticks > 0 ? static_cast<double>(ticks) / static_cast<double>(hz) : kSixtieth;
}

// The float's bits sit in the low half and the upper 32 bits are zero, ready for a 64-bit
// register.
uint64_t float_bits(double v) {
  const float f = static_cast<float>(v);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

}  // namespace

// Blanks and case are ignored, so " LOCK " means fixed. Any other word, an empty one included,
// selects real.
Mode parse_mode(const std::string& word) {
  std::string w;
  for (const char c : word) {
    if (!std::isspace(static_cast<unsigned char>(c))) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (w == "0" || w == "off" || w == "retail") return Mode::off;
  if (w == "lock" || w == "fixed") return Mode::fixed;
  return Mode::real;
}

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::off: return "off";
    case Mode::fixed: return "fixed";
    case Mode::real: break;
  }
  return "real";
}

Config load_config() {
  Config c;
  c.mode = parse_mode(setting(keys::kTimeMode));
  c.rate = setting(keys::kTimeRate);
  c.off_rate = setting(keys::kTimeOffRate);
  c.max_rate = setting(keys::kTimeMaxRate);
  // The cap by max_rate comes last, so min_rate never exceeds it and the bounds in Stepper::step
  // stay ordered for std::clamp. The floor of 5 otherwise limits a step to 0.2 s.
  c.min_rate = std::min(std::max(setting(keys::kTimeMinRate), 5.0), c.max_rate);
  c.smooth = static_cast<int32_t>(setting(keys::kTimeSmooth));
  c.pace = setting(keys::kTimePace);
  c.movie_real = setting(keys::kTimeMovieReal);
  c.fix_friction = setting(keys::kTimeFixFriction);
  c.fix_render_timings = setting(keys::kTimeFixRenderTimings);
  c.fix_streaming = setting(keys::kTimeFixStreaming);
  c.fix_budget = setting(keys::kTimeFixBudget);
  c.fix_stuck_tracker = setting(keys::kTimeFixStuckTracker);
  c.movie_max = setting(keys::kTimeMovieMax);
  c.log_every = setting(keys::kTimeLogEvery);
  c.csv = setting(keys::kTimeCsv);
  c.game_base = static_cast<uint64_t>(setting(keys::kTimeGameBase, static_cast<int64_t>(game::info().guest_base)));
  return c;
}

Stepper::Stepper(const Config& config) : config_(config) {
  // At least 1 keeps the modulo in step() valid; the upper bound limits how many ring entries are
  // used.
  config_.smooth = std::clamp(config_.smooth, 1, 64);
  last_ = config_.mode == Mode::fixed ? 1.0 / config_.rate : kSixtieth;
}

double Stepper::step(double elapsed) {
  ++steps;
  if (config_.mode == Mode::fixed) return last_ = 1.0 / config_.rate;
  if (config_.mode == Mode::off) return last_ = kSixtieth;
  // A negative value means that no previous frame was measured, so the last step is repeated.
  if (elapsed < 0) return last_;
  // The highest rate gives the shortest step. With rates 20 to 120, an elapsed 0.3 s becomes 0.05
  // s and counts as clamped.
  const double value = std::clamp(elapsed, 1.0 / config_.max_rate, 1.0 / config_.min_rate);
  if (value != elapsed) ++clamped;
  if (config_.smooth <= 1) return last_ = value;
  if (fill_ > 0) {
    double sum = 0;
    for (int i = 0; i < fill_; ++i) sum += ring_[i];
    const double mean = sum / fill_;
    // A jump (a load, a stall) starts the average afresh.
    if (std::fabs(value - mean) > 0.5 * mean) {
      // With a mean of 0.016 a value of 0.025 is 0.009 away, more than half the mean, so the ring
      // is emptied and this frame's result is 0.025 alone.
      fill_ = pos_ = 0;
      ++restarts;
    }
  }
  if (fill_ < config_.smooth) {
    ring_[fill_++] = value;
  } else {
    // Once the ring is full, pos_ marks the oldest value, which is the one replaced.
    ring_[pos_] = value;
    pos_ = (pos_ + 1) % config_.smooth;
  }
  double sum = 0;
  for (int i = 0; i < fill_; ++i) sum += ring_[i];
  return last_ = sum / fill_;
}

void init() { install(load_config()); }

// Does nothing while already installed; remove() must come first for a new configuration to take
// effect. All running state is reset before the first hook goes in, since a callback may use it
// from then on.
void install(const Config& config) {
  Stepping& s = stepping();
  if (s.installed) return;
  s.config = config;
  s.stepper = Stepper(config);
  s.have_prev = false;
  s.last_time = s.next_deadline = 0;
  s.frames = s.elapsed_frames = 0;
  s.movie_have_prev = s.render_loaded = false;
  s.movie_prev = s.render_acc = s.stuck_acc = 0;
  {
    std::lock_guard hold(s.mutex);
    s.stats = Stats{};
  }
  s.sites = game::info().frame_step_sites;
  // Zero when the title names no counter, which makes on_render_timings return early.
  s.render_counter = s.sites && s.sites->render_counter ? config.game_base + s.sites->render_counter : 0;
  s.render_wrap = s.sites ? s.sites->render_wrap : 0;
  s.deterministic = tt::deterministic();
  s.det_step = configured_det_step();
  s.sim_time = 0;
  s.current_dt.store(1.0f / 60.0f);
  s.active.store(false);
  if (!config.csv.empty()) {
    s.csv = _wfopen(config.csv.c_str(), L"wb");
    if (s.csv) std::fputs("frame,host_s,elapsed_s,step_s,sim_s,movie_frames,render_s\n", s.csv);
    else logf(LogLevel::warning, kTimestepTag, "cannot write %s", config.csv.c_str());
  }
  // Off mode still needs the hooks when off_rate asks for pacing.
  if (config.mode != Mode::off || config.off_rate > 0) {
    const game::FrameStepSites* sites = s.sites;
    if (sites && sites->update) {
      const uint64_t base = config.game_base;
      // Zero ids are not kept, so remove() hands hook_remove only ids that were given out.
      const auto add = [&](uint32_t id) {
        if (id) s.hooks.push_back(id);
      };
      add(hook_add_entry(base + sites->update, detail::on_update, nullptr));
      for (uint64_t i = 0; i < sites->mid_count && sites->mid_sites; ++i) {
        const game::FrameStepMid& m = sites->mid_sites[i];
        // The callback gets a pointer to the descriptor's own entry, so the descriptor must
        // outlive the hook.
        add(hook_add_mid(base + m.offset, detail::on_mid, const_cast<game::FrameStepMid*>(&m)));
      }
      if (sites->render_timings) add(hook_add_entry(base + sites->render_timings, detail::on_render_timings, nullptr));
      if (sites->movie) add(hook_add_entry(base + sites->movie, detail::on_movie, nullptr));
      if (sites->stuck_add_state) add(hook_add_entry(base + sites->stuck_add_state, detail::on_stuck, nullptr));
    } else {
      logf(LogLevel::info, kTimestepTag, "the game lists no frame-step sites: the retail step stays");
    }
  }
  s.installed = true;
  logf(LogLevel::info, kTimestepTag,
       "mode %s (%s), rate %.0f, clamp %.0f..%.0f Hz, smooth %d, pace %d, fixes: friction %d render_timings %d "
       "streaming %d budget %d stuck_tracker %d movie %d, %zu hooks at base 0x%llx",
       mode_name(config.mode), s.deterministic ? "deterministic" : "host clock",
       config.mode == Mode::fixed ? config.rate : 0.0, config.min_rate, config.max_rate, std::clamp(config.smooth, 1, 64),
       config.pace ? 1 : 0, config.fix_friction ? 1 : 0, config.fix_render_timings ? 1 : 0, config.fix_streaming ? 1 : 0,
       config.fix_budget ? 1 : 0, config.fix_stuck_tracker ? 1 : 0, config.movie_real ? 1 : 0, s.hooks.size(),
       static_cast<ull>(config.game_base));
}

// The hooks come off before the CSV closes because on_update writes to it. A repeated call finds
// an empty list and a null file.
void remove() {
  Stepping& s = stepping();
  for (const uint32_t id : s.hooks) hook_remove(id);
  s.hooks.clear();
  if (s.csv) {
    std::fclose(s.csv);
    s.csv = nullptr;
  }
  s.active.store(false);
  s.installed = false;
}

void shutdown() {
  Stepping& s = stepping();
  // Off mode logs no summary, even when it paced frames.
  if (s.installed && s.config.mode != Mode::off) {
    const Stats st = stats();
    logf(LogLevel::info, kTimestepTag,
         "end of run: %llu frames, step last %.3f ms, elapsed min/mean/max %.3f/%.3f/%.3f ms, %llu paced waits, "
         "%llu clamped, %llu smoothing restarts, movie %.3f s in %llu calls",
         static_cast<ull>(st.frames), s.stepper.last() * 1000, st.elapsed_min * 1000, st.elapsed_mean * 1000,
         st.elapsed_max * 1000, static_cast<ull>(st.paced_waits), static_cast<ull>(s.stepper.clamped),
         static_cast<ull>(s.stepper.restarts), st.movie_seconds, static_cast<ull>(st.movie_calls));
  }
  remove();
}

Stats stats() {
  Stepping& s = stepping();
  std::lock_guard hold(s.mutex);
  return s.stats;
}

// The acquire pairs with the release store in on_update, which follows the store of the step: a
// thread that sees true also sees that frame's step.
bool active() { return stepping().active.load(std::memory_order_acquire); }
float current_dt() { return stepping().current_dt.load(std::memory_order_acquire); }

// A positive rate switches to deterministic steps of 1/rate and returns that step; anything else
// restores the configured clock and returns 0.
double set_run_rate(double rate) {
  Stepping& s = stepping();
  if (rate > 0) {
    s.det_step = 1.0 / rate;
    s.deterministic = true;
    return 1.0 / rate;
  }
  s.deterministic = tt::deterministic();
  s.det_step = configured_det_step();
  // Without this the first host-clock frame would be measured against a time from before the run.
  s.have_prev = false;
  return 0;
}

namespace detail {

// Only differences between two results mean anything, as the counter's origin is arbitrary. The
// frequency is fixed at boot, so one read is enough.
double host_seconds() {
  static const double freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / freq;
}

// Sleeps and then spins until the deadline on the host_seconds scale, and returns the seconds
// spent spinning. A deadline already past returns 0 at once.
double wait_until(double deadline) {
  // One timer a thread, so waits on different threads cannot rearm each other's. If creation fails
  // the handle is null and Sleep is used.
  thread_local HANDLE timer =
      CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, 0);
  double spin_start = 0;
  for (;;) {
    const double now = host_seconds();
    const double remaining = deadline - now;
    if (remaining <= 0) return spin_start > 0 ? now - spin_start : 0;
    if (remaining > kSpinSeconds) {
      const double sleep_s = remaining - kTimerEarly;
      LARGE_INTEGER due;
      // Negative means relative, in units of 100 ns. With 5 ms remaining the timer is set to 4.2
      // ms, about -42000.
      due.QuadPart = -static_cast<int64_t>(sleep_s * 1e7);
      if (timer && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        // The 100 ms limit does no harm: the loop measures the remaining time again and sleeps
        // once more.
        WaitForSingleObject(timer, 100);
      } else {
        Sleep(static_cast<DWORD>(std::max(1.0, sleep_s * 1000)));
      }
      continue;
    }
    if (spin_start == 0) spin_start = now;
    YieldProcessor();
  }
}

// Runs once for each game update: chooses the frame's step, waits if pacing is on, publishes the
// step for the other callbacks and then updates statistics and logs.
int on_update(Ctx*, uint64_t, void*) {
  Stepping& s = stepping();
  const Config& c = s.config;
  if (c.mode == Mode::off && c.off_rate <= 0) {
    s.active.store(false);
    return 0;
  }
  const uint64_t n = ++s.frames;
  double host = 0, elapsed = -1;
  // Neither waits nor reads the host clock, and bypasses the Stepper's clamping and smoothing.
  // Time is step times frame number rather than a running sum, so rounding errors do not pile up.
  if (s.deterministic) {
    const double step = s.det_step;
    s.sim_time = step * static_cast<double>(n);
    if (c.mode != Mode::off) s.current_dt.store(static_cast<float>(step));
    host = s.sim_time;
    elapsed = step;
  } else {
    double now = host_seconds();
    const double period = c.mode == Mode::off ? 1.0 / c.off_rate : c.mode == Mode::fixed ? 1.0 / c.rate : 1.0 / c.max_rate;
    if (c.pace && s.have_prev && period > 0) {
      // Real mode only keeps frames from coming sooner than max_rate allows, so it counts from the
      // last frame. The other modes follow a fixed schedule, where a slightly late frame is made
      // up by a shorter wait next time.
      const double deadline = c.mode == Mode::real ? s.last_time + period : s.next_deadline;
      if (now < deadline) {
        wait_until(deadline);
        // Locked only after the wait, so stats() is never blocked for the length of a frame.
        std::lock_guard hold(s.mutex);
        ++s.stats.paced_waits;
      }
      // The wait has moved time on, and elapsed must include it.
      now = host_seconds();
    }
    elapsed = s.have_prev ? now - s.last_time : -1;
    if (c.mode != Mode::off) s.current_dt.store(static_cast<float>(s.stepper.step(elapsed)));
    if (c.mode != Mode::real) {
      // At 60 Hz with a deadline of 100 ms, a frame at 105 ms keeps the schedule and gets 116.7
      // ms; one at 150 ms is past 133.3 ms and gets 166.7 ms.
      double next = (s.have_prev ? s.next_deadline : now) + period;
      // After a stall the pace starts again from now, not with a burst.
      if (now > next + period) next = now + period;
      s.next_deadline = next;
    }
    s.last_time = now;
    s.have_prev = true;
    host = now;
  }
  s.active.store(c.mode != Mode::off, std::memory_order_release);
  // In off mode nothing stores a new step, so this is still the 1/60 set by install().
  const double step = s.current_dt.load();
  std::lock_guard hold(s.mutex);
  Stats& st = s.stats;
  st.frames = n;
  st.step = step;
  if (c.mode != Mode::off) st.sim_seconds += step;
  if (elapsed >= 0) {
    st.last_elapsed = elapsed;
    const uint64_t k = ++s.elapsed_frames;
    // The first sample sets both extremes, so the initial values of Stats cannot distort them.
    st.elapsed_min = k == 1 ? elapsed : std::min(st.elapsed_min, elapsed);
    st.elapsed_max = k == 1 ? elapsed : std::max(st.elapsed_max, elapsed);
    // Running mean without a stored sum: samples of 10 and 20 ms give 10, then 10 + (20 - 10) / 2
    // = 15.
    st.elapsed_mean += (elapsed - st.elapsed_mean) / static_cast<double>(k);
  }
  // The movie statistics are fetched only when a CSV row or periodic logging may use them.
  const uint64_t movie_frames = s.csv || c.log_every > 0 ? media::movie_stats().video_frames_copied : 0;
  if (s.csv) {
    std::fprintf(s.csv, "%llu,%.6f,%.6f,%.6f,%.6f,%llu,%.4f\n", static_cast<ull>(n), host, elapsed, step,
                 st.sim_seconds, static_cast<ull>(movie_frames), st.render_seconds);
  }
  if (c.log_every > 0 && n % static_cast<uint64_t>(c.log_every) == 0) {
    logf(LogLevel::info, kTimestepTag,
         "frame %llu: step %.3f ms (%.1f Hz), elapsed min/mean/max %.3f/%.3f/%.3f ms, waits %llu, sim %.3f s, movie "
         "frames %llu",
         static_cast<ull>(n), step * 1000, 1.0 / std::max(step, 1e-9), st.elapsed_min * 1000, st.elapsed_mean * 1000,
         st.elapsed_max * 1000, static_cast<ull>(st.paced_waits), st.sim_seconds, static_cast<ull>(movie_frames));
  }
  return 0;
}

int on_mid(Ctx* ctx, uint64_t, void* user) {
  Stepping& s = stepping();
  if (!s.active.load(std::memory_order_acquire) || !user) return 0;
  const auto& site = *static_cast<const game::FrameStepMid*>(user);
  const Config& c = s.config;
  const double dt = s.current_dt.load();
  // The step as a multiple of the retail one: 1/120 s gives 0.5, so a site scale of 4 becomes 2.
  const double r = dt / kSixtieth;
  const uint8_t reg = site.reg;
  switch (site.kind) {
    case 1:
      // The bound keeps the index within x0 to x30; vector sites allow 0 to 31.
      if (reg < 31) ctx->x[reg] = float_bits(dt);
      break;
    case 2:
      if (reg < 31) ctx->x[reg] = float_bits(-dt);
      break;
    case 3:
      if (c.fix_budget && reg < 31) ctx->x[reg] = float_bits(r * site.scale);
      break;
    case 4:
      if (c.fix_friction && reg < 32) {
        // Clears the whole register first, so the three lanes above the float hold no old data.
        std::memset(ctx->v[reg].b, 0, 16);
        ctx->v[reg].f32[0] = static_cast<float>(r * site.scale);
      }
      break;
    case 5:
      if (c.fix_streaming && reg < 31) ctx->x[reg] = float_bits(dt);
      break;
    case 6:
      if (c.fix_streaming && reg < 31) ctx->x[reg] = float_bits(2 * dt);
      break;
    default:
      break;
  }
  return 0;
}

// Advances the render counter by real steps instead of one a call, and writes the counter, its
// seconds and the result register itself. It returns 1 only when it has done so.
int on_render_timings(Ctx* ctx, uint64_t, void*) {
  Stepping& s = stepping();
  const uint64_t at = s.render_counter;
  if (!s.active.load(std::memory_order_acquire) || !s.config.fix_render_timings || !at) return 0;
  // Both the counter and the float behind it are written, hence 8 bytes. The warning is given once
  // in the process.
  if (!mem::is_mapped(at, 8)) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) logf(LogLevel::warning, kTimestepTag, "the render counter at 0x%llx is not mapped", static_cast<ull>(at));
    return 0;
  }
  auto* counter = reinterpret_cast<uint32_t*>(at);
  auto* seconds = reinterpret_cast<float*>(at + 4);
  // Continues from the value the game has already counted, so its clock does not jump at the first
  // call.
  if (!s.render_loaded) {
    s.render_acc = *counter;
    s.render_loaded = true;
  }
  // At 120 Hz each call adds 0.5, so the stored integer moves every second call.
  s.render_acc += s.current_dt.load() / kSixtieth;
  // A wrap of zero would never end the loop, so it means no wrapping.
  if (s.render_wrap > 0) {
    while (s.render_acc >= s.render_wrap) s.render_acc -= s.render_wrap;
  }
  const float value = static_cast<float>(s.render_acc / 60.0);
  *counter = static_cast<uint32_t>(s.render_acc);
  *seconds = value;
  std::memset(ctx->v[0].b, 0, 16);
  ctx->v[0].f32[0] = value;
  std::lock_guard hold(s.mutex);
  ++s.stats.render_calls;
  s.stats.render_seconds = s.render_acc / 60.0;
  return 1;
}

int on_movie(Ctx* ctx, uint64_t, void*) {
  Stepping& s = stepping();
  if (!s.active.load(std::memory_order_acquire) || !s.config.movie_real) return 0;
  const double now = s.deterministic ? s.sim_time : host_seconds();
  // The first call has nothing to measure from and keeps the step the game passed in. Later ones
  // are limited to movie_max, so a stall does not skip far ahead. In deterministic mode a second
  // call within one frame gets 0, because sim_time moves only in on_update.
  const double step = s.movie_have_prev ? std::clamp(now - s.movie_prev, 0.0, s.config.movie_max) : ctx->v[0].f32[0];
  s.movie_prev = now;
  s.movie_have_prev = true;
  ctx->v[0].f32[0] = static_cast<float>(step);
  std::lock_guard hold(s.mutex);
  ++s.stats.movie_calls;
  s.stats.movie_seconds += step;
  return 0;
}

// Gathers short steps until they make up about a sixtieth of a second, returning 1 for calls that
// fall short and 0 for the one that completes it. At 120 Hz that alternates: 0.0083 is short,
// 0.0167 is enough.
int on_stuck(Ctx*, uint64_t, void*) {
  Stepping& s = stepping();
  if (!s.active.load(std::memory_order_acquire) || !s.config.fix_stuck_tracker) return 0;
  const double dt = s.current_dt.load();
  if (dt >= kStuckEnough) {
    s.stuck_acc = 0;
    return 0;
  }
  s.stuck_acc += dt;
  if (s.stuck_acc < kStuckSum) return 1;
  // The surplus is carried over. At 90 Hz the sums are 0.0111, 0.0222 and, from the 0.0056 left,
  // 0.0167, so two calls in three return 0, or 60 a second.
  const double left = s.stuck_acc - kSixtieth;
  s.stuck_acc = left > kSixtieth ? 0 : left;
  return 0;
}

}  // namespace detail
}  // namespace zolt::timestep
