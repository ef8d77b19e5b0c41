// Commit latency of a journaled save against the number of changed files.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "services/fs/volume.h"

namespace {

namespace fs = zolt::services::fs;

std::string bench_root() {
  const char* t = std::getenv("TMPDIR");
  const std::string base = std::string(t && *t ? t : "/tmp") + "/save-bench." + std::to_string(::getpid());
  std::filesystem::remove_all(base);
  return base + "/account/k";
}

void write_file(fs::Volume& v, const std::string& path, const std::string& data) {
  std::shared_ptr<fs::VFile> f;
  if (v.open_file(path, fs::kOpenWrite | fs::kOpenAppend, &f) != 0) {
    v.create_file(path, 0);
    v.open_file(path, fs::kOpenWrite | fs::kOpenAppend, &f);
  }
  f->write(0, data.data(), data.size());
}

void BM_Commit(benchmark::State& state) {
  const int changed = static_cast<int>(state.range(0));
  const std::string root = bench_root();
  const std::string data(4096, 's');
  {
    fs::Volume v(root, true, false, 0);
    if (!v.ok()) {
      state.SkipWithError("the save folder cannot be opened");
      return;
    }
    for (auto _ : state) {
      state.PauseTiming();
      for (int i = 0; i < changed; ++i) write_file(v, "/slot" + std::to_string(i), data);
      state.ResumeTiming();
      if (v.commit() != 0) state.SkipWithError("commit failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * changed);
  std::filesystem::remove_all(std::filesystem::path(root).parent_path().parent_path());
}
// Commits write and sync files: real time, not the CPU time of this thread,
// is what the items-per-second figure is over.
BENCHMARK(BM_Commit)->RangeMultiplier(4)->Range(1, 256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
