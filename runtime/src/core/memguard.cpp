#include "core/memguard.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/crash.h"
#include "core/frametimes.h"
#include "core/game.h"
#include "core/gauge.h"
#include "core/keys.h"
#include "core/log.h"
#include "core/watchdog.h"
#include "win/object.h"
#include "win/process.h"
#include "win/thread.h"
#include "win/vm.h"
#include "win/wait.h"

namespace zolt {
namespace {

constexpr double kGiB = 1073741824.0;
constexpr uint64_t kDefaultLimit = 8ull << 30;
constexpr auto kLogEvery = std::chrono::seconds(30);
constexpr auto kGaugeWait = std::chrono::seconds(3);

struct Settings {
  uint64_t limit = kDefaultLimit;
  uint32_t poll_ms = 250;
  void (*on_limit)(uint64_t, uint64_t, uint64_t) = nullptr;
  uint64_t user = 0;
};

struct Guard {
  std::mutex start_mu;
  HANDLE thread = nullptr;
  std::mutex stop_mu;
  std::condition_variable wake;
  bool stop = false;
  Settings settings;
};

Guard& guard() {
  static auto* g = new Guard;
  return *g;
}

std::atomic<uint64_t (*)()> g_discount{nullptr};
std::atomic<bool (*)(PROCESS_MEMORY_COUNTERS_EX*)> g_counters{nullptr};
std::atomic<uint64_t> g_peak{0};
std::atomic<bool> g_passed{false};

bool read_counters(PROCESS_MEMORY_COUNTERS_EX* out) {
  if (auto fn = g_counters.load()) return fn(out);
  *out = {};
  out->cb = sizeof *out;
  return GetProcessMemoryInfo(GetCurrentProcess(), out, sizeof *out) != FALSE;
}

double gb(uint64_t bytes) { return static_cast<double>(bytes) / kGiB; }

// The gauge reader may outlive the guard's wait: both hold this record.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::pair<std::string, int64_t>> pairs;
};

void log_lines(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    logf(LogLevel::error, "memory", "%.*s", static_cast<int>(eol - at), text.c_str() + at);
    at = eol + 1;
  }
  log_flush();
}

std::string gauge_text() {
  auto shared = std::make_shared<Shared>();
  std::thread([shared] {
    auto pairs = gauge_read_all();
    std::lock_guard g(shared->mu);
    shared->pairs = std::move(pairs);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock g(shared->mu);
  if (!shared->cv.wait_for(g, kGaugeWait, [&] { return shared->done; }))
    return "gauges: (not read: a gauge callback did not return within 3 s)\n";
  std::string out = "gauges:\n";
  char line[512];
  for (const auto& [name, value] : shared->pairs) {
    std::snprintf(line, sizeof line, "  %s = %lld\n", name.c_str(), static_cast<long long>(value));
    out += line;
  }
  return out;
}

[[noreturn]] void write_limit_report(uint64_t footprint, uint64_t limit) {
  PROCESS_MEMORY_COUNTERS_EX c{};
  read_counters(&c);
  const uint64_t priv = c.PrivateUsage;
  std::string main;
  char line[512];
  main += "MEMORY LIMIT EXCEEDED (reason: memory limit)\n";
  std::snprintf(line, sizeof line, "  footprint %.2f GB is over the %.1f GB limit ([memory] limit_gb)\n", gb(footprint),
                gb(limit));
  main += line;
  std::snprintf(line, sizeof line,
                "  private commit %.2f GB (the footprint is that minus %.2f GB of video memory), working set %.2f GB, "
                "peak working set %.2f GB, peak footprint %.2f GB\n",
                gb(priv), gb(priv > footprint ? priv - footprint : 0), gb(c.WorkingSetSize), gb(c.PeakWorkingSetSize),
                gb(g_peak.load()));
  main += line;
  std::snprintf(line, sizeof line, "  presented frames: %llu\n", static_cast<unsigned long long>(diag_frame_count()));
  main += line;
  main += frame_times_summary(30.0);

  log_lines(main);
  const std::string path = crash_report_path();
  detail::write_report_file(path, main);
  const std::string gauges = gauge_text();
  log_lines(gauges);
  detail::write_report_file(path, main + gauges);

  std::fwrite(main.data(), 1, main.size(), stderr);
  std::fflush(stderr);
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), 3);
  ExitProcess(3);
}

DWORD guard_loop(void* arg) {
  const Settings s = *static_cast<const Settings*>(arg);
  Guard& gd = guard();
  using Clock = std::chrono::steady_clock;
  auto next_log = Clock::now() + kLogEvery;
  bool warned = false;
  const uint64_t warn_at = s.limit / 4 * 3;
  for (;;) {
    {
      std::unique_lock g(gd.stop_mu);
      if (gd.wake.wait_for(g, std::chrono::milliseconds(s.poll_ms), [&] { return gd.stop; })) return 0;
    }
    PROCESS_MEMORY_COUNTERS_EX c{};
    const bool ok = read_counters(&c);
    const auto discount_fn = g_discount.load();
    const uint64_t discount = discount_fn ? discount_fn() : 0;
    const uint64_t footprint = ok && c.PrivateUsage >= discount ? c.PrivateUsage - discount : 0;
    uint64_t peak = g_peak.load();
    while (footprint > peak && !g_peak.compare_exchange_weak(peak, footprint)) {
    }
    if (Clock::now() >= next_log) {
      logf(LogLevel::info, "memory", "footprint %.2f GB (peak %.2f GB, limit %.1f GB)", gb(footprint), gb(g_peak.load()),
           gb(s.limit));
      next_log += kLogEvery;
    }
    if (!warned && footprint > warn_at) {
      warned = true;
      logf(LogLevel::warning, "memory",
           "footprint %.2f GB is past 75%% of the %.1f GB limit ([memory] limit_gb): at the limit the game is "
           "stopped with a report",
           gb(footprint), gb(s.limit));
    }
    if (footprint > s.limit && !g_passed.exchange(true)) {
      if (s.on_limit) {
        s.on_limit(footprint, s.limit, s.user);
        continue;
      }
      logf(LogLevel::error, "memory", "%.2f GB is over the %.1f GB limit ([memory] limit_gb): stopping", gb(footprint),
           gb(s.limit));
      write_limit_report(footprint, s.limit);
    }
  }
}

}  // namespace

namespace detail {

uint64_t memguard_limit_bytes(const char* text) {
  const double v = std::atof(text ? text : "");
  if (!(v > 0) || !std::isfinite(v)) return kDefaultLimit;
  const double bytes = v * kGiB;
  if (bytes >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(bytes);
}

void memguard_set_counters(bool (*read)(PROCESS_MEMORY_COUNTERS_EX* out)) { g_counters.store(read); }

}  // namespace detail

void memguard_start(const MemGuardOptions& options) {
  Guard& gd = guard();
  std::lock_guard g(gd.start_mu);
  if (gd.thread) return;
  Settings& s = gd.settings;
  if (options.limit_bytes != 0) {
    s.limit = options.limit_bytes;
  } else {
    const char* fallback = game::info().newer_console ? "16" : "8";
    s.limit = detail::memguard_limit_bytes(setting(keys::kMemoryLimitGb, fallback).c_str());
  }
  if (options.poll_ms != 0) {
    s.poll_ms = options.poll_ms;
  } else {
    const int64_t ms = setting(keys::kMemoryPollMs);
    s.poll_ms = ms >= 1 && ms <= UINT32_MAX ? static_cast<uint32_t>(ms) : 250;
  }
  s.on_limit = options.on_limit;
  s.user = options.user;
  {
    std::lock_guard w(gd.stop_mu);
    gd.stop = false;
  }
  g_peak.store(0);
  g_passed.store(false);
  gd.thread = CreateThread(nullptr, 0, &guard_loop, &s, 0, nullptr);
  if (!gd.thread) logf(LogLevel::warning, "memory", "the memory guard thread could not be started");
}

void memguard_stop() {
  Guard& gd = guard();
  std::lock_guard g(gd.start_mu);
  if (!gd.thread) return;
  {
    std::lock_guard w(gd.stop_mu);
    gd.stop = true;
  }
  gd.wake.notify_all();
  WaitForSingleObject(gd.thread, INFINITE);
  CloseHandle(gd.thread);
  gd.thread = nullptr;
}

void memguard_set_discount(uint64_t (*discount)()) { g_discount.store(discount); }

}  // namespace zolt
