// Costs of the calls every runtime part makes on its hot paths.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "core/config.h"
#include "core/log.h"

namespace {

void setup_config() {
  zolt::config_set("bench", "present", "0x40");
  zolt::config_cache_env(true);
}

// The lookup cache answers a repeated read of the same call site.
void BM_ConfigGetIntCacheHit(benchmark::State& state) {
  setup_config();
  for (auto _ : state) benchmark::DoNotOptimize(zolt::config_get_int("bench", "present", 0));
}
BENCHMARK(BM_ConfigGetIntCacheHit);

// Without the cache every read builds the variable name, reads the
// environment and looks in the table under the lock.
void BM_ConfigGetIntCacheMiss(benchmark::State& state) {
  zolt::config_set("bench", "present", "0x40");
  zolt::config_cache_env(false);
  for (auto _ : state) benchmark::DoNotOptimize(zolt::config_get_int("bench", "present", 0));
}
BENCHMARK(BM_ConfigGetIntCacheMiss);

void BM_ConfigGetIntAbsentKey(benchmark::State& state) {
  zolt::config_cache_env(false);
  for (auto _ : state) benchmark::DoNotOptimize(zolt::config_get_int("bench", "absent", 7));
}
BENCHMARK(BM_ConfigGetIntAbsentKey);

void open_log() {
  static bool done = [] {
    const char* tmp = getenv("TMPDIR");
    static const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_core_diag.log";
    zolt::LogOptions o;
    o.path = path.c_str();
    o.level = static_cast<uint32_t>(zolt::LogLevel::info);
    o.echo_stderr = 0;
    o.keep_previous = 0;
    zolt::log_init(o);
    return true;
  }();
  (void)done;
}

// Below the threshold: one compare at the call site, no formatting.
void BM_LogfBelowThreshold(benchmark::State& state) {
  open_log();
  int i = 0;
  for (auto _ : state) {
    zolt::logf(zolt::LogLevel::debug, "bench", "value %d of %s", ++i, "x");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogfBelowThreshold);

// At the threshold: format, prefix under the lock, buffered write.
void BM_LogfAtThreshold(benchmark::State& state) {
  open_log();
  int i = 0;
  for (auto _ : state) zolt::logf(zolt::LogLevel::info, "bench", "value %d of %s", ++i, "x");
}
BENCHMARK(BM_LogfAtThreshold)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
