/*
 * Times three pieces of work that a setup repeats many times: hashing download chunks, listing a
 * folder tree into a map, and reporting progress. Each benchmark prepares its input before the
 * loop and repeats only the call in question. The hash and the status sink live across iterations,
 * as they would over one long download, while the listing starts with an empty map each time.
 */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/sha256.h"
#include "setup/dumpcheck.h"
#include "setup/setup_status.h"

namespace {

namespace fs = std::filesystem;

// Downloads are hashed 64 KiB at a time while they are written.
void BM_Sha256DownloadChunks(benchmark::State& state) {
  const std::string chunk(65536, 'x');
  // One digest takes in the chunks of all iterations and is finished once after the loop, so the
  // figure is for update alone.
  launcher::Sha256 digest;
  for (auto _ : state) digest.update(chunk);
  benchmark::DoNotOptimize(digest.finish_hex());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_Sha256DownloadChunks);

// The dump check measures a RomFS by one walk over its folders.
void BM_ListRomfsTree(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp ? tmp : "/tmp") / ("bench-romfs-" + std::to_string(::getpid()));
  // An argument of 4000 gives 100 files in each of the 40 folders. The item count uses the divided
  // number, so it stays right for an argument that doesn't divide evenly.
  const int folders = 40, files = static_cast<int>(state.range(0)) / folders;
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = root / ("Stage" + std::to_string(d)) / "Data";
    fs::create_directories(folder);
    for (int f = 0; f < files; ++f) std::ofstream(folder / ("file" + std::to_string(f) + ".bin")) << "data";
  }
  for (auto _ : state) {
    std::map<std::string, std::uint64_t> listed;
    launcher::list_tree(root, "", 0, listed);
    benchmark::DoNotOptimize(listed.size());
  }
  state.SetItemsProcessed(state.iterations() * folders * files);
  fs::remove_all(root);
}
BENCHMARK(BM_ListRomfsTree)->Arg(4000);

// Every 64 KiB chunk of a download is reported; most reports stop at the throttles.
void BM_EmitSetupStatusPerChunk(benchmark::State& state) {
  std::uint64_t stored = 0, emitted = 0;
  // The callbacks only count, so the time is that of the sink's own decisions and not of storing
  // or sending.
  launcher::SetupStatusSink sink(
      nullptr, [&](const launcher::SetupStatus&) { ++stored; }, [&](const launcher::SetupStatus&) { ++emitted; });
  const std::uint64_t total = 80'000'000;
  std::uint64_t done = 0;
  for (auto _ : state) {
    // After 1220 chunks the count is 79,953,920; the next would pass the total and wraps to
    // 19,456, so progress keeps moving however many iterations run.
    done = (done + 65536) % total;
    launcher::emit_setup_status(sink, launcher::SetupStatus{"running", "tools", done, total, "Downloading"});
  }
  benchmark::DoNotOptimize(stored + emitted);
}
BENCHMARK(BM_EmitSetupStatusPerChunk);

}  // namespace
