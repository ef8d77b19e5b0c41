/*
 * Times what the shell does to answer its page: finding an embedded file by path, getting its
 * bytes, and building the script that carries an event to the page. The file benchmark first picks
 * the largest asset with a given suffix from the embedded table, then looks it up again by path in
 * the timed loop. The others time the lookup alone over a few paths, and one event with a typical
 * payload.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/page_ipc.h"

namespace {

using launcher::shell::EmbeddedAsset;

// The largest file of each kind, as the page requests it.
const EmbeddedAsset* largest(std::string_view suffix) {
  const auto& t = launcher::shell::embedded_assets();
  const EmbeddedAsset* best = nullptr;
  for (std::size_t i = 0; i < t.slot_count; ++i) {
    const EmbeddedAsset& a = t.slots[i];
    // Slots with an empty path hold no file and are passed over. On equal sizes the first slot
    // stays; with no match the result is null.
    if (!a.path.empty() && a.path.ends_with(suffix) && (!best || a.size > best->size)) best = &a;
  }
  return best;
}

void BM_ServeFile(benchmark::State& state, std::string_view suffix) {
  const EmbeddedAsset* asset = largest(suffix);
  // Without this return the code below would read through a null asset; the skip reports the
  // missing kind instead.
  if (!asset) {
    state.SkipWithError("no such file");
    return;
  }
  const std::string path(asset->path);
  for (auto _ : state) {
    const EmbeddedAsset* a = launcher::shell::find_asset(launcher::shell::embedded_assets(), path);
    auto bytes = launcher::shell::asset_bytes(*a);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(asset->size));
}
BENCHMARK_CAPTURE(BM_ServeFile, script, std::string_view(".js"));
BENCHMARK_CAPTURE(BM_ServeFile, stylesheet, std::string_view(".css"));
BENCHMARK_CAPTURE(BM_ServeFile, font, std::string_view(".woff2"));

void BM_FindAsset(benchmark::State& state) {
  const std::vector<std::string> paths = {"/index.html", "/assets/missing.js", "/favicon.ico"};
  std::size_t i = 0;
  for (auto _ : state) {
    // The index rotates through the three paths, so the time is a mean over them.
    benchmark::DoNotOptimize(launcher::shell::find_asset(launcher::shell::embedded_assets(), paths[i++ % paths.size()]));
  }
}
BENCHMARK(BM_FindAsset);

void BM_EventScript(benchmark::State& state) {
  const nlohmann::ordered_json payload = {{"state", "running"}, {"phase", "build"}, {"done", 1234567},
                                  {"total", 9876543}, {"message", "Building the game (step 3 of 7)..."}};
  for (auto _ : state) benchmark::DoNotOptimize(launcher::shell::event_script("setup-status", payload));
}
BENCHMARK(BM_EventScript);

}  // namespace
