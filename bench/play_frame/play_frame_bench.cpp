/*
 * Times one call of play::update_hook with 128 input events waiting against the bare work of
 * draining the same events and passing them to play::handle_event. Both benchmarks share one play
 * session, started over a stub window and a stub game table that must be registered before
 * play::start runs. They refill the queue with the timer paused and report events as items, so
 * their rates compare per event.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "core/game.h"
#include "play/game_host.h"
#include "play/game_tables.h"
#include "play/menu_pointer.h"
#include "play/play.h"
#include "play/state.h"
#include "window/input.h"
#include "window/platform.h"

namespace {

using namespace zolt;

constexpr size_t kBatch = 128;

// A window that is there, focused and answers at once.
struct Window : platform::detail::Backend {
  bool has_window() override { return true; }
  void pixel_size(int* w, int* h) override { *w = 1920, *h = 1080; }
  bool focused() override { return true; }
  float display_refresh_hz() override { return 120; }
};

void game_frame(bool, double, play::GameFrame* frame) { frame->context = static_cast<uint8_t>(play::Ctx::play); }
bool menu_in_game(bool) { return false; }
play::Act menu_frame(bool, const play::mm::Geometry&) { return play::Act::none; }

// play::start's collaborators receive these by address, and g_game points at g_table, so they need
// static storage that outlasts start_once.
Window g_window;
game::GamePlay g_table{};
game::GameDescriptor g_game{};

void start_once() {
  // Both benchmarks call start_once; the static initializer makes the second call a no-op.
  static const bool started = [] {
    g_table.frame = game_frame;
    g_table.menu_in_game = menu_in_game;
    g_table.menu_frame = menu_frame;
    g_game.short_name = "bench";
    g_game.play = &g_table;
    game::set_current(&g_game);
    platform::detail::set_backend(&g_window);
    play::StartOptions options;
    options.window = true;
    return play::start(options);
  }();
  (void)started;
}

// Keys pressed and released, pointer motion and a wheel notch now and then.
std::vector<input::Event> frame_events() {
  std::vector<input::Event> events(kBatch);
  for (size_t i = 0; i < kBatch; ++i) {
    input::Event& e = events[i];
    switch (i % 4) {
      case 0: e.type = input::kKeyDown, e.key.scancode = 4 + static_cast<uint32_t>(i % 26); break;
      // Releases the key pressed by the event before it: i = 4 presses scancode 8, and i = 5
      // releases 4 + (4 % 26) = 8.
      case 1: e.type = input::kKeyUp, e.key.scancode = 4 + static_cast<uint32_t>((i - 1) % 26); break;
      case 2: e.type = input::kMouseMotion, e.motion.x = static_cast<float>(i), e.motion.y = 300; break;
      // Wheel events alternate between one notch (i = 3, 11, ...) and no movement (i = 7, 15,
      // ...).
      default: e.type = input::kWheel, e.wheel.y = i % 8 == 3 ? 1.0f : 0.0f; break;
    }
  }
  return events;
}

void FrameHookWith128Events(benchmark::State& state) {
  start_once();
  const std::vector<input::Event> events = frame_events();
  for (auto _ : state) {
    state.PauseTiming();
    for (const input::Event& e : events) input::queue_push(e);
    state.ResumeTiming();
    play::update_hook(nullptr, 0, nullptr);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(FrameHookWith128Events);

void BareDrainOf128Events(benchmark::State& state) {
  start_once();
  const std::vector<input::Event> events = frame_events();
  // Read once, so no clock read is timed and the events of all passes carry the same time.
  const uint64_t now = FrameLimiter::now_ns();
  input::Event batch[kBatch];
  for (auto _ : state) {
    state.PauseTiming();
    for (const input::Event& e : events) input::queue_push(e);
    state.ResumeTiming();
    // The loop ends on a drain that returns 0, so that last empty call is part of the measured
    // time.
    for (size_t n; (n = input::queue_drain(batch, kBatch)) > 0;)
      for (size_t i = 0; i < n; ++i) play::handle_event(batch[i], now);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BareDrainOf128Events);

}  // namespace

BENCHMARK_MAIN();
