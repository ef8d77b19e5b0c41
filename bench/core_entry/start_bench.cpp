// Time from process start to the first guest instruction: the test game is
// spawned and the clock stops when its rtld entry writes its first line.
#include <benchmark/benchmark.h>

#include <chrono>

#include "entry_game.h"

namespace {

void BM_StartToFirstGuestInstruction(benchmark::State& state) {
  const std::string game = entrytest::make_game_folder(entrytest::temp_dir("bench-start"));
  const entrytest::Env env = {{"BRV_TEST_MODE", "hang"}, {"ZOLT_ALLOW_MULTIPLE", "1"}};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    entrytest::Child child({"--game", game, "--no-nvn", "--max-seconds", "30"}, env, game);
    if (!child.wait_for_output("guest: entered", 20000)) {
      state.SkipWithError("the guest never started");
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // The child is killed as it goes out of scope.
  }
}
BENCHMARK(BM_StartToFirstGuestInstruction)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
