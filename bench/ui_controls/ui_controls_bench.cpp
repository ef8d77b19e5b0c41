/*
 * Times the window layer's event pump against a bare SDL_PollEvent loop, and saving the control
 * settings against writing the same bytes by hand; parsing those settings is timed alone. Both
 * event benchmarks push the same batch with the clock paused and must leave SDL's queue empty,
 * since it is shared by the whole process. The settings benchmarks make the game current before
 * they ask for its defaults, and write into a temporary directory named after the process.
 */
#include <benchmark/benchmark.h>

#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/game.h"
#include "games/brv/descriptor.h"
#include "play/controls.h"
#include "window/input.h"
#include "window/platform.h"

namespace {

using namespace zolt;
namespace fs = std::filesystem;

constexpr int kBatch = 128;

// SDL's dummy video driver: no window system needed.
bool start_sdl() {
  // The result is kept, so a failed start is not retried and both event benchmarks skip.
  static const bool ok = [] {
    // Must precede init, as SDL reads the variable when video starts. The final 0 leaves a driver
    // already set in the environment alone.
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    platform::InitOptions init;
    return platform::init(init);
  }();
  return ok;
}

void push_batch() {
  for (int i = 0; i < kBatch; ++i) {
    SDL_Event e{};
    // Odd i gives motion and even i a key press, 64 of each, so no two motions are adjacent. Only
    // even i reach the scancode formula: 4, 6 and so on to 28, then 4 again at i = 26.
    if (i % 2) {
      e.type = SDL_MOUSEMOTION;
      e.motion.xrel = 1;
      e.motion.x = i;
    } else {
      e.type = SDL_KEYDOWN;
      e.key.keysym.scancode = static_cast<SDL_Scancode>(4 + i % 26);
    }
    SDL_PushEvent(&e);
  }
}

void PumpEvents128(benchmark::State& state) {
  if (!start_sdl()) return state.SkipWithError("SDL did not start");
  std::vector<input::Event> out(input::kQueueCapacity);
  for (auto _ : state) {
    state.PauseTiming();
    push_batch();
    state.ResumeTiming();
    benchmark::DoNotOptimize(platform::pump_events(false, 0));
    state.PauseTiming();
    // Empties the layer's own queue off the clock, so events do not pile up from one iteration to
    // the next.
    input::queue_drain(out.data(), out.size());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(PumpEvents128);

void SdlPollEvent128(benchmark::State& state) {
  if (!start_sdl()) return state.SkipWithError("SDL did not start");
  SDL_Event e;
  for (auto _ : state) {
    state.PauseTiming();
    push_batch();
    state.ResumeTiming();
    // Polling until SDL reports nothing left also clears the queue for the next batch.
    int n = 0;
    while (SDL_PollEvent(&e)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(SdlPollEvent128);

fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("ui_controls_bench_" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void SaveSettings(benchmark::State& state) {
  game::set_current(&games::brv::data_info());
  const play::Settings s = play::default_settings();
  const std::string path = (bench_dir() / "controls.ini").string();
  std::string error;
  for (auto _ : state) {
    if (!play::save_settings(path, s, &error)) return state.SkipWithError(error.c_str());
  }
}
BENCHMARK(SaveSettings);

// The same bytes, already formatted, through a temporary file and a rename.
void WriteSameBytes(benchmark::State& state) {
  game::set_current(&games::brv::data_info());
  const std::string text = play::format_settings(play::default_settings());
  const std::string path = (bench_dir() / "plain.ini").string();
  // The temporary file sits beside its target, so the rename stays within one file system and
  // replaces the old file in one step.
  const std::string tmp = path + ".tmp";
  for (auto _ : state) {
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return state.SkipWithError("cannot write");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}
BENCHMARK(WriteSameBytes);

void ParseFactoryFile(benchmark::State& state) {
  game::set_current(&games::brv::data_info());
  const std::string text = play::format_settings(play::default_settings());
  // Reused across iterations, so from the second one on the parser writes into settings that are
  // already filled.
  play::Settings s;
  for (auto _ : state) benchmark::DoNotOptimize(play::parse_settings(text, &s, nullptr, nullptr));
}
BENCHMARK(ParseFactoryFile);

}  // namespace
