// The test harness and frame-time stepping as the runtime, the kernel and
// the services see them. A harness run drives the game frame by frame
// (scripted, replayed or live input), optionally with a virtual clock and
// seeded random bytes, traces and hashes every frame and ends with a
// verdict in result.json and the exit code. Without a run the clock is the
// host's: no virtual ticks, no virtual sleeps, no stepping by supervisor
// calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct Ctx;

namespace zolt::tt {

struct Checkpoint {
  std::string label;
  uint64_t frame = 0;
  uint64_t hash = 0;
};

// Reads section [test] once and starts the harness; whether it is enabled.
bool init();
// Ends an unfinished run (without ending the process), stops the harness
// and closes its files.
void shutdown();
// Ends the run once: result.json, the recording, then the process ends
// with `code`. A call after the end returns 0 at once.
int end_run(int code, const char* verdict, const std::string& message);

bool enabled();
bool finished();
// True only while enabled.
bool deterministic();
// The exit code the run ended with; -1 while it runs or without a run.
int exit_code();
std::string out_dir();

// Play mode's functions; they may come before or after init.
void set_screenshot_provider(bool (*provider)(const char* path, void* user), void* user);
void set_mouse_sink(void (*sink)(double dx, double dy));
void set_key_sink(bool (*sink)(const char* key, bool down));

// The harness's work for one game frame, on the thread that drives the
// game; ctx may be null.
void frame_boundary(Ctx* ctx);

// Crash-handler and watchdog callbacks of a harness run.
int on_crash_report(const char* report, uint64_t user);
void on_freeze(const char* report, uint64_t user);
// The frame listener of the diagnostics' frame tick.
void tick_listener();

// With the deterministic clock: advances it, stores the new value, true.
bool virtual_tick(uint64_t* out);
// With the deterministic clock: accounts the sleep, true (the caller must
// not sleep). Otherwise false and the caller sleeps for real.
bool virtual_sleep(int64_t ns);
// Random bytes: seeded in a deterministic run, else from the host.
void rng_fill(void* out, size_t n);
// A script's switch of the game step: exactly 1/rate s, or (rate <= 0) the
// configured mode.
void set_clock_rate(double rate);

namespace detail {
// Non-zero: the dispatcher calls on_svc before every supervisor call.
extern std::atomic<uint32_t> svc_every;
void on_svc(Ctx* ctx);

bool require_shots();
uint64_t main_frame_count();
// Called by the script runner inside a frame, with the state lock held.
void add_checkpoint(const std::string& label);
bool take_shot(const std::string& name, std::string* error);
bool key_event(const std::string& key, bool down);
}  // namespace detail

}  // namespace zolt::tt

namespace zolt::timestep {

void init();
void shutdown();
// Deterministic steps of exactly 1/rate s; rate <= 0 goes back to the
// configured step. Answers the step in seconds (0 for the configured one).
double set_run_rate(double rate);
// Whether the game's frame step is the stepper's, and that step in seconds.
bool active();
float current_dt();

}  // namespace zolt::timestep
