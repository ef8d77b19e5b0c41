// The play-time shader queue. Filing a dump of 1,000 shaders moves 2,000
// files: BM_MergeMissingDump next to BM_RenameDumpFiles (the same renames
// alone). A watcher pass runs every 4 s beside the game over a queue whose
// 50,000 rows are all translated: BM_WatcherPassSettled (nothing new dumped)
// and BM_WatcherCheckSettled (a pass that found a dump checks the queue,
// remembering what earlier passes found translated) next to
// BM_ReadQueueManifest; BM_TranslateSettledQueue is the first pass of a play
// and the check after it, which look at every row.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "shaders/play_translate.h"
#include "shaders/shaders.h"
#include "shaders/tsv.h"

namespace {

namespace fs = std::filesystem;

// Thirteen tab-separated columns. row_of must give its fields in the same number and order.
const std::string kHeader =
    "id\tstage\tcode_off\tcode_size\tctrl_off\tctrl_size\tprogram_start\tprogram_bytes\tconst_off\tconst_size\t"
    "code_sha1_16\tcode_file\tctrl_file";

std::string key_of(long n) {
  // Sixteen zero-padded hex digits and the terminator fill the 17 bytes exactly: 255 becomes
  // 00000000000000ff.
  char key[17];
  std::snprintf(key, sizeof key, "%016lx", n);
  return key;
}

std::string row_of(const std::string& key) {
  return "run_" + key + "\tfragment\t0x0\t0x9\t0x0\t0x9\t0x0\t0x9\t0x0\t0x0\t" + key + "\tcode_" + key +
         ".bin\tctrl_" + key + ".bin\n";
}

fs::path bench_root(const char* what) {
  const char* tmp = std::getenv("TMPDIR");
  // The process id keeps runs at the same time apart, and the removal below clears what an earlier
  // process with the same id may have left.
  const fs::path root = fs::path(tmp ? tmp : "/tmp") / (std::string("play-bench-") + what + "-" +
                                                       std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// when the function returns.
void write_small(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Writes two small files per key and one manifest naming them, for the keys from `from` to from +
// count - 1. A count of 1000 makes 2,001 files.
void write_dump(const fs::path& folder, long from, long count) {
  fs::create_directories(folder);
  std::string manifest = kHeader + "\n";
  for (long i = 0; i < count; ++i) {
    const std::string key = key_of(from + i);
    write_small(folder / ("code_" + key + ".bin"), "code");
    write_small(folder / ("ctrl_" + key + ".bin"), "ctrl");
    manifest += row_of(key);
  }
  write_small(folder / "manifest.tsv", manifest);
}

void BM_MergeMissingDump(benchmark::State& state) {
  const fs::path game = bench_root("merge");
  long from = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The merge uses up its input, so each iteration gets a fresh cache folder and a new dump
    // while the clock is paused.
    fs::remove_all(game / "shader_cache");
    write_dump(game / "shader_cache" / "missing", from, 1000);
    // Moving on by 1000 gives each dump new keys, 0 to 999 and then 1000 to 1999, so no key comes
    // back within a run.
    from += 1000;
    state.ResumeTiming();
    benchmark::DoNotOptimize(launcher::merge_missing_dump(game, game / "shader_cache" / "missing").ok());
  }
  fs::remove_all(game);
}
BENCHMARK(BM_MergeMissingDump)->Unit(benchmark::kMillisecond);

void BM_RenameDumpFiles(benchmark::State& state) {
  const fs::path game = bench_root("rename");
  long from = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(game / "shader_cache");
    write_dump(game / "shader_cache" / "missing", from, 1000);
    // rename doesn't create folders, so the target must exist before the timed part.
    fs::create_directories(game / "shader_cache" / "runtime");
    // `from` has already moved on when the timed loop runs, so the start of this dump is kept
    // apart.
    const long first = from;
    from += 1000;
    state.ResumeTiming();
    for (long i = first; i < first + 1000; ++i) {
      const std::string key = key_of(i);
      // Two names for each of the 1000 keys make the 2,000 renames. Building the names and paths
      // is part of the measured time.
      for (const std::string& name : {"code_" + key + ".bin", "ctrl_" + key + ".bin"}) {
        std::rename((game / "shader_cache" / "missing" / name).c_str(),
                    (game / "shader_cache" / "runtime" / name).c_str());
      }
    }
  }
  fs::remove_all(game);
}
BENCHMARK(BM_RenameDumpFiles)->Unit(benchmark::kMillisecond);

// A queue of 50,000 rows, every one translated (a loose file each).
class SettledQueue {
 public:
  // The queue folder gets just the manifest. The code and ctrl files its rows name are not
  // written, so these benchmarks depend on no row being picked for translation.
  SettledQueue() : game_(bench_root("queue")) {
    const fs::path queue = game_ / "shader_cache" / "runtime";
    const fs::path spirv = game_ / "shader_cache" / "spirv";
    fs::create_directories(queue);
    fs::create_directories(spirv);
    std::string manifest = kHeader + "\n";
    for (long i = 0; i < 50'000; ++i) {
      const std::string key = key_of(i);
      manifest += row_of(key);
      // The file name is the bare key, the same text that row_of puts in the code_sha1_16 column.
      write_small(spirv / (key + ".spv"), "spv!");
    }
    write_small(queue / "manifest.tsv", manifest);
  }
  ~SettledQueue() { fs::remove_all(game_); }
  const fs::path& game() const { return game_; }

 private:
  fs::path game_;
};

const SettledQueue& settled_queue() {
  // Creating 50,000 files is slow, so the benchmarks share one queue, built on first use and
  // removed at exit. They must leave it settled for each other.
  static const SettledQueue queue;
  return queue;
}

void BM_ReadQueueManifest(benchmark::State& state) {
  const fs::path& game = settled_queue().game();
  for (auto _ : state) {
    auto tsv = launcher::read_tsv(game / "shader_cache" / "runtime" / "manifest.tsv");
    benchmark::DoNotOptimize(tsv.ok());
  }
}
BENCHMARK(BM_ReadQueueManifest)->Unit(benchmark::kMillisecond);

void BM_WatcherPassSettled(benchmark::State& state) {
  const fs::path& game = settled_queue().game();
  // The tools folder is only named, never created here, since a settled queue should give the
  // tools nothing to do.
  const fs::path tools = game / "tools";
  for (auto _ : state) launcher::missing_shader_watcher_pass(game, tools, nullptr);
}
BENCHMARK(BM_WatcherPassSettled)->Unit(benchmark::kMillisecond);

void BM_TranslateSettledQueue(benchmark::State& state) {
  const fs::path& game = settled_queue().game();
  const fs::path tools = game / "tools";
  for (auto _ : state) {
    // Nothing is carried over from one call to the next here, unlike in BM_WatcherCheckSettled,
    // which passes `settled`.
    auto translated = launcher::translate_runtime_shaders(game, tools, false);
    // A failed result has no value to read, so it is tested before the count. A count other than 0
    // means real translation was timed, and the figure would be useless.
    if (!translated || *translated != 0) state.SkipWithError("the settled queue selected rows");
  }
}
BENCHMARK(BM_TranslateSettledQueue)->Unit(benchmark::kMillisecond);

void BM_WatcherCheckSettled(benchmark::State& state) {
  const fs::path& game = settled_queue().game();
  const fs::path tools = game / "tools";
  // Lives across the iterations. The untimed call below makes the first full check, so the timed
  // calls start with what it remembered.
  std::size_t settled = 0;
  (void)launcher::translate_runtime_shaders(game, tools, false, &settled);
  for (auto _ : state) {
    auto translated = launcher::translate_runtime_shaders(game, tools, false, &settled);
    if (!translated || *translated != 0) state.SkipWithError("the settled queue selected rows");
  }
}
BENCHMARK(BM_WatcherCheckSettled)->Unit(benchmark::kMillisecond);

}  // namespace
