// The prewarm's costs, each next to what it should stay close to:
// - prewarm_take of a key without a job (every new draw pays it) next to
//   std::unordered_map::find under an uncontended std::mutex (target:
//   within 2x);
// - prewarm_record of a new key with its append next to a 304-byte write
//   (target: within 2x);
// - the pipeline prepare mode over 40 records on 2 build threads next to 1
//   (target: at least 1.5x faster; lavapipe's own threads pinned to 2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/lavapipe_device.h"
#include "common/null_log.h"
#include "core/config.h"
#include "nvn/backend.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/pipeline.h"
#include "nvn/pipeline/pipeline_keys.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache.h"

namespace {

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
using zolt::nvn::shader_cache::ShaderInfo;

// Shaders compiled for every iteration, not found in any cache.
const bool g_no_shader_cache = [] {
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  return true;
}();

std::string folder() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "brv-prewarm-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    // The key files grow by every iteration: gone with the process.
    std::atexit([] { std::filesystem::remove_all(folder()); });
    return pattern;
  }();
  return dir;
}

void copy(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
}

constexpr uint64_t kVs = 0xa1, kFs = 0xf1;

// The state of an RGBA8 triangle list the fixture shaders read; `n` in a
// colour format slot past the count makes each record distinct.
pipeline::GraphicsKey key_state(uint32_t n) {
  pipeline::GraphicsKey k{};
  k.color_count = 1;
  k.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
  k.color_formats[7] = n;
  k.samples = 1;
  k.attr_count = 2;
  k.attrs[0] = {0, 0, 0, VK_FORMAT_R32G32_SFLOAT};
  k.attrs[1] = {1, 1, 0, VK_FORMAT_R32G32B32_SFLOAT};
  k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  k.write_mask[0] = 0xF;
  return k;
}

void setup() {
  static const bool done = [] {
    benchlog::open_null_log();
    const std::string spirv = folder() + "/spirv";
    std::filesystem::create_directories(spirv);
    copy(std::string(BRV_PREWARM_BENCH_SPV) + "/tri.vert.spv", spirv + "/" + pipeline::shader_key_text(kVs) + ".spv");
    copy(std::string(BRV_PREWARM_BENCH_SPV) + "/tri.frag.spv", spirv + "/" + pipeline::shader_key_text(kFs) + ".spv");
    std::ofstream(spirv + "/results.tsv") << "key\tresources\n"
                                          << pipeline::shader_key_text(kVs) << "\t\n"
                                          << pipeline::shader_key_text(kFs) << "\t\n";
    zolt::config_set("nvn", "shader_cache", spirv.c_str());
    zolt::config_set("nvn", "shader_order", "");
    zolt::config_set("nvn", "pipeline_keys", (folder() + "/pipeline_keys.bin").c_str());
    zolt::config_set("nvn", "pipeline_seed", "");
    zolt::config_set("nvn", "pipeline_cache", "");
    zolt::config_set("nvn", "prewarm_threads", "0");
    zolt::config_set("nvn", "gpl", "0");
    pipeline::detail::set_record_cap(SIZE_MAX);
    if (!zolt::nvn::shader_cache::shader_cache().is_open()) std::abort();
    if (!zolt::nvn::bring_up(brv_bench::lavapipe_device(), nullptr, nullptr, true)) std::abort();
    pipeline::prewarm_init();
    return true;
  }();
  (void)done;
}

ShaderInfo& vertex() {
  static ShaderInfo s = [] {
    ShaderInfo v;
    v.key = pipeline::shader_key_text(kVs);
    return v;
  }();
  return s;
}

void BM_TakeWithoutAJob(benchmark::State& state) {
  setup();
  pipeline::GraphicsKey k = key_state(1);
  k.vs = &vertex();
  VkPipeline out = VK_NULL_HANDLE;
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::prewarm_take(k, &out, {}, nullptr, false));
}
BENCHMARK(BM_TakeWithoutAJob);

void BM_MapFindUnderMutex(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<uint64_t, int> map;
  for (uint64_t i = 0; i < 4096; ++i) map.emplace(i * 0x9E3779B97F4A7C15ull, 0);
  const uint64_t probe = 12345;
  for (auto _ : state) {
    std::lock_guard hold(mu);
    benchmark::DoNotOptimize(map.find(probe));
  }
}
BENCHMARK(BM_MapFindUnderMutex);

void BM_RecordANewKey(benchmark::State& state) {
  setup();
  static uint32_t n = 1000;
  pipeline::GraphicsKey k = key_state(0);
  k.vs = &vertex();
  for (auto _ : state) {
    k.color_formats[7] = ++n;
    pipeline::prewarm_record(k);
  }
}
BENCHMARK(BM_RecordANewKey)->Iterations(50000);

void BM_Write304Bytes(benchmark::State& state) {
  const std::string path = folder() + "/plain.bin";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) std::abort();
  char record[304] = {};
  for (auto _ : state) benchmark::DoNotOptimize(write(fd, record, sizeof record));
  close(fd);
}
BENCHMARK(BM_Write304Bytes)->Iterations(50000);

// Each iteration prepares 40 records never built before.
void BM_Prepare40(benchmark::State& state) {
  setup();
  static uint32_t base = 1u << 20;
  const std::string keys = folder() + "/prepare_keys.bin";
  zolt::config_set("nvn", "pipeline_keys", keys.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    std::string bytes = "NXPKEYS1";
    const uint32_t words[2] = {280, 0};
    bytes.append(reinterpret_cast<const char*>(words), 8);
    for (uint32_t i = 0; i < 40; ++i) {
      const pipeline::GraphicsKey k = key_state(++base);
      pipeline::Rec r;
      r.vs_key = kVs;
      r.fs_key = kFs;
      std::memcpy(r.state, reinterpret_cast<const uint8_t*>(&k) + pipeline::kKeyBodyOffset, pipeline::kKeyBodyBytes);
      bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    std::ofstream(keys, std::ios::binary | std::ios::trunc) << bytes;
    {
      std::lock_guard hold(pipeline::prewarm_store().mu);
      pipeline::clear_store_locked();
    }
    state.ResumeTiming();
    zolt::nvn::PipelinePrepareOptions o;
    o.threads = static_cast<int32_t>(state.range(0));
    zolt::nvn::PipelinePrepareResult r;
    if (!pipeline::prewarm_prepare(o, &r) || r.built != 40) std::abort();
  }
  zolt::config_set("nvn", "pipeline_keys", (folder() + "/pipeline_keys.bin").c_str());
}
BENCHMARK(BM_Prepare40)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
