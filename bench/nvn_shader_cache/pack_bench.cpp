// Reading one shader from the preload pack next to decompressing its frame
// already in memory (the read should cost little beyond the zstd call), and
// the preload of a 5,000-shader pack by one worker and by six.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/spack_writer.h"
#include "nvn/shader_cache/shader_cache.h"

namespace zolt::nvn::shader_cache {
struct ShaderCacheAccess {
  static bool pack_read(ShaderCache& c, const std::string& key, std::string& bytes) { return c.pack_read(key, bytes); }
};
}  // namespace zolt::nvn::shader_cache

namespace {

using namespace zolt::nvn::shader_cache;
namespace spack = fixtures::spack;

fixtures::Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return fixtures::bytes_of(s.str());
}

std::string bench_dir(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_nvn_shader_pack/" + name;
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/spirv");
  return root;
}

std::string key_of(size_t i) {
  char key[17];
  std::snprintf(key, sizeof key, "%016zx", i + 0x1000);
  return key;
}

ShaderCacheSettings quiet() {
  ShaderCacheSettings s;
  s.order_path.clear();
  s.preload_threads = 0;
  s.rescan_ms = 0;
  return s;
}

// A folder whose pack holds `count` copies of `module`, each under its own
// key and row, with an order file listing them all.
struct PackFolder {
  std::string root, dir, order;
  fixtures::Bytes spirv, frame;

  PackFolder(const std::string& name, const std::string& module, size_t count)
      : root(bench_dir(name)), dir(root + "/spirv"), order(root + "/order.txt"), spirv(read_bytes(module)) {
    frame = spack::frame(spirv, 6);
    std::string table = "key\tresources\n", lines;
    std::vector<spack::Entry> entries;
    for (size_t i = 0; i < count; ++i) {
      const std::string key = key_of(i), row = key + "\t";
      table += row + "\n";
      lines += key + "\n";
      spack::Entry e;
      e.key = key;
      e.row_hash = spack::fnv1a(row);
      e.frame = frame;
      e.spirv_size = static_cast<uint32_t>(spirv.size());
      entries.push_back(std::move(e));
    }
    std::ofstream(dir + "/results.tsv", std::ios::binary) << table;
    std::ofstream(order, std::ios::binary) << lines;
    const fixtures::Bytes pack = spack::write_entries(std::move(entries));
    std::ofstream(dir + ".preload.pack", std::ios::binary)
        .write(reinterpret_cast<const char*>(pack.data()), static_cast<std::streamsize>(pack.size()));
  }
};

void BM_PackReadOneShader(benchmark::State& state) {
  static PackFolder folder("read", BRV_LARGE_MODULE, 1);
  ShaderCache cache(quiet());
  if (!cache.open(folder.dir)) std::abort();
  const std::string key = key_of(0);
  std::string bytes;
  for (auto _ : state) {
    if (!ShaderCacheAccess::pack_read(cache, key, bytes)) std::abort();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * folder.spirv.size()));
}
BENCHMARK(BM_PackReadOneShader);

// The floor of a pack read: the same frame, already in memory.
void BM_ZstdDecompressInMemory(benchmark::State& state) {
  static PackFolder folder("read-floor", BRV_LARGE_MODULE, 1);
  std::string bytes(folder.spirv.size(), '\0');
  for (auto _ : state) {
    const size_t n = ZSTD_decompress(bytes.data(), bytes.size(), folder.frame.data(), folder.frame.size());
    if (n != folder.spirv.size()) std::abort();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * folder.spirv.size()));
}
BENCHMARK(BM_ZstdDecompressInMemory);

// Open to the last worker's end: the pack is read, decompressed and
// reflected shader by shader, in first-use order.
void BM_PreloadPack(benchmark::State& state) {
  static PackFolder folder("preload", BRV_MEDIUM_MODULE, 5000);
  ShaderCacheSettings s = quiet();
  s.order_path = folder.order;
  s.preload_threads = state.range(0);
  s.preload_budget = uint64_t{4} << 30;
  auto run = [&] {
    ShaderCache cache(s);
    const auto start = std::chrono::steady_clock::now();
    if (!cache.open(folder.dir)) std::abort();
    while (cache.preload_state().running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cache.preload_state().held != 5000) std::abort();
    return seconds;
  };
  // The first run also faults in the memory the preloaded copies take; on
  // a virtual machine that costs more than the preload and is the host's.
  run();
  for (auto _ : state) state.SetIterationTime(run());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 5000));
}
BENCHMARK(BM_PreloadPack)->Arg(1)->Arg(6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
