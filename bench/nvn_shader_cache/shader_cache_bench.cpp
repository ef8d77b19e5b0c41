// The shader cache's lookup of a known shader, next to the least it could
// cost (the SHA-1 of the code and one map lookup under a mutex), and the
// reflection of a large module next to a walk over its instruction headers.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/shader_cache/shader_cache.h"

namespace {

using namespace zolt::nvn::shader_cache;

constexpr uint32_t kCodeSize = 4096;

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<uint32_t> large_module() {
  const std::string bytes = read_bytes(BRV_LARGE_MODULE);
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// The process's settings without the order file, which would be written
// into the folder the benchmark runs in.
ShaderCacheSettings without_order_file() {
  ShaderCacheSettings s = ShaderCacheSettings::process();
  s.order_path.clear();
  return s;
}

// One 4 KiB shader the cache holds, with its layout-201 control section.
struct Setup {
  std::vector<uint8_t> code = std::vector<uint8_t>(kCodeSize);
  std::vector<uint8_t> control = std::vector<uint8_t>(2176, 0);
  std::string key;
  ShaderCache cache{without_order_file()};

  Setup() {
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 131 + 7);
    const uint32_t fields[] = {kControlMagic, kControlLayout201};
    std::memcpy(control.data(), fields, sizeof fields);
    std::memcpy(control.data() + 68, &kCodeSize, 4);
    key = shader_hash(code.data(), kCodeSize);
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_nvn_shader_cache";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/results.tsv") << "key\tresources\n" << key << "\t\n";
    const std::string spv = read_bytes(BRV_LARGE_MODULE);
    std::ofstream(dir + "/" + key + ".spv", std::ios::binary).write(spv.data(), static_cast<std::streamsize>(spv.size()));
    if (!cache.open(dir) || !cache.find(code.data(), control.data())) std::abort();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_FindHit(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(s.cache.find(s.code.data(), s.control.data()));
}
BENCHMARK(BM_FindHit)->Threads(1)->Threads(8)->UseRealTime();

// The floor: OpenSSL's SHA1, the same key text and a map lookup under a mutex.
void BM_Sha1AndMapLookup(benchmark::State& state) {
  Setup& s = setup();
  static std::mutex mutex;
  static const std::unordered_map<std::string, const void*> map{{s.key, &s}};
  for (auto _ : state) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(s.code.data(), kCodeSize, digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string key(16, '0');
    for (int i = 0; i < 8; ++i) {
      key[2 * i] = kDigits[digest[i] >> 4];
      key[2 * i + 1] = kDigits[digest[i] & 15];
    }
    std::lock_guard hold(mutex);
    benchmark::DoNotOptimize(map.find(key)->second);
  }
}
BENCHMARK(BM_Sha1AndMapLookup)->Threads(1)->Threads(8)->UseRealTime();

void BM_ReflectLargeModule(benchmark::State& state) {
  const std::vector<uint32_t> words = large_module();
  ShaderReflection r;
  for (auto _ : state) benchmark::DoNotOptimize(reflect_spirv(words.data(), words.size(), r));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * words.size() * 4));
}
BENCHMARK(BM_ReflectLargeModule);

// The least any reading of the module costs: step from header to header.
void BM_WalkInstructionHeaders(benchmark::State& state) {
  const std::vector<uint32_t> words = large_module();
  for (auto _ : state) {
    size_t i = 5, count = 0;
    while (i < words.size()) {
      const uint32_t wc = words[i] >> 16;
      if (wc == 0) break;
      i += wc;
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * words.size() * 4));
}
BENCHMARK(BM_WalkInstructionHeaders);

}  // namespace
