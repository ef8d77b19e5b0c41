/*
 * Times the setup code that runs once per line of output from a build or its tools, and the space
 * estimate made before a setup. The line benchmarks rotate through small fixed sets of sample
 * lines, so their figures are means over the kinds of line. The estimate runs against a temporary
 * game folder holding a results table with 99,012 rows.
 */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "setup/gamebuild.h"
#include "setup/preflight.h"
#include "setup/stages.h"

namespace {

namespace fs = std::filesystem;

// In the last line the doubled backslash yields a backslash and an n, not a line break, so it
// stays one line of output.
const std::vector<std::string> kBuildLines = {
    "@progress compile 1234 99012 Compiling the game: 1234 of 99012 functions",
    "@progress link 0 0",
    "lifting module main at 0x7100000000",
    "@error The build failed.\\nSee setup.log.",
};

void BM_ParseBuildLine(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(launcher::parse_build_line(kBuildLines[i++ % kBuildLines.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseBuildLine);

const std::vector<std::string> kToolLines = {
    "prepare: 1234 5678", "prepare: done built=5678", "512/1000", "scan: 4 of 9", "warning: shader 0abc unused",
};

void BM_ToolOutputLine(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& line = kToolLines[i++ % kToolLines.size()];
    // Both checks run on each line, whichever of them it matches, so the figure is the cost of the
    // pair.
    benchmark::DoNotOptimize(launcher::is_progress_line(line));
    benchmark::DoNotOptimize(launcher::parse_prepare_line(line));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToolOutputLine);

// The page repeats preflight whenever the storage choice changes.
void BM_SpaceEstimateOverFullResults(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp ? tmp : "/tmp") / ("lbuild-bench-" + std::to_string(::getpid()));
  const fs::path game = root / "game";
  fs::create_directories(game / "shader_cache" / "spirv");
  {
    // The block closes the stream, and so flushes the table, before the first estimate reads it.
    std::ofstream results(game / "shader_cache" / "spirv" / "results.tsv");
    results << "key\tstatus\tstage\tbytes\n";
    // The hex mode stays set on the stream, so the keys run from abc0000000000000 to
    // abc00000000182c3. The 4096 is part of the text and isn't affected.
    for (int i = 0; i < 99012; ++i) results << std::hex << (0xabc0000000000000ull + i) << "\tok\tfragment\t4096\n";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(launcher::estimate_setup_space(root / "tools", game, true));
  }
  fs::remove_all(root);
}
BENCHMARK(BM_SpaceEstimateOverFullResults)->Unit(benchmark::kMillisecond);

}  // namespace
