// The harness's per-frame costs next to what they are built from: the
// frame over a 64 MiB module region and a plain sum of its words, the
// frame without regions and one formatting of a trace line, the virtual
// clock from four threads and a bare fetch-and-add, the harness's input
// source and the source it wraps.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/config.h"
#include "core/game.h"
#include "core/log.h"
#include "fixtures/elf_writer.h"
#include "kernel/loader.h"
#include "services/hid/input_source.h"
#include "tt/state.h"
#include "tt/tt.h"
#include "tt/tt_hid.h"

namespace {

namespace tt = zolt::tt;

// 67,108,864 bytes, which the loops below walk as 8,388,608 words of eight bytes.
constexpr uint64_t kRegionBytes = 64ull << 20;

// A state as a game's probe reports it: position, clock and progress.
bool bench_state(tt::GameState* g) {
  // These values are repeated as literals in BM_SnprintfTraceLine; change both together, or the
  // two benchmarks format different numbers.
  g->has_pos = 1;
  g->pos[0] = 1.25f;
  g->pos[1] = -3.5f;
  g->pos[2] = 1024.0625f;
  g->yaw = 0.7853982f;
  g->state = 12;
  g->has_igt = 1;
  g->igt = 3723.25;
  g->has_prog = 1;
  g->prog = 417;
  return true;
}

constexpr zolt::game::GameProbes kProbes{.read_state = bench_state};

// Reports a constant pad without touching a device, so the gap between BM_TtSourcePoll and
// BM_WrappedPoll comes from the wrapper.
class LiveSource final : public zolt::hid::InputSource {
 public:
  void poll(zolt::hid::InputSnapshot& s) override {
    s.pads[0].connected = true;
    s.pads[0].buttons = zolt::hid::kButtonA;
    s.pads[0].left_stick = {1200, -800};
  }
};

// When loading fails, module stays null and data stays 0, so a benchmark must test module before
// it reads through data.
struct Setup {
  zolt::Module* module = nullptr;
  uint64_t data = 0;  // the module's writable bytes
  std::shared_ptr<LiveSource> live = std::make_shared<LiveSource>();
};

// Runs its body once, on first use. The static's initialisation is thread-safe, which
// BM_VirtualTick relies on when its four threads arrive together. The object is never deleted, so
// the reference holds until the process exits.
Setup& setup() {
  static Setup* s = [] {
    auto* s = new Setup;
    zolt::LogOptions log;
    log.path = "/dev/null";
    log.echo_stderr = 0;
    log.keep_previous = 0;
    zolt::log_init(log);
    // Static because set_current receives its address, which has to outlive this lambda.
    static zolt::game::GameDescriptor d{};
    d.short_name = "bench";
    d.guest_base = 0x7100000000ull;
    d.probes = &kProbes;
    zolt::game::set_current(&d);

    fixtures::elf::Module m;
    m.dynamic = false;
    m.data = fixtures::Bytes(0x1000, 0);
    // Only 4096 bytes are real data; the other 67,104,768 are bss, which an ELF image records as a
    // size, so the image stays small while the loaded segment reaches 64 MiB.
    m.bss = kRegionBytes - 0x1000;
    const fixtures::Bytes image = fixtures::elf::write(m);
    zolt::LoadOptions o;
    o.name = "bench";
    std::string error;
    s->module = zolt::module_load_memory(image.data(), image.size(), o, &error);
    if (s->module) {
      zolt::module_protect_all();
      // Bit 2 is the ELF write flag. The loop has no break, so with several writable segments the
      // last one would win.
      for (const zolt::Module::Seg& seg : s->module->segments)
        if (seg.flags & 2) s->data = s->module->bias + seg.vaddr;
      auto* p = reinterpret_cast<uint64_t*>(s->data);
      // Writing every word makes the system back each page before timing starts, so page faults
      // stay out of the measured loops. The product wraps modulo 2^64.
      for (uint64_t i = 0; i < kRegionBytes / 8; ++i) p[i] = i * 0x9E3779B97F4A7C15ull;
    } else {
      std::fprintf(stderr, "bench module: %s\n", error.c_str());
    }

    // The settings are in place before tt::init() runs. The trace goes to /dev/null, which keeps
    // disk speed out of the frame times.
    zolt::config_set("test", "enabled", "1");
    zolt::config_set("test", "deterministic", "1");
    zolt::config_set("test", "trace", "/dev/null");
    zolt::config_set("test", "frame_source", "manual");
    zolt::config_set("test", "out", "/tmp/tt-frame-bench");
    tt::init();
    zolt::hid::set_input_source(s->live);
    return s;
  }();
  return *s;
}

// Replaces the whole list while holding the harness's own lock; passing an empty list removes all
// regions.
void set_regions(std::vector<tt::detail::Region> regions) {
  tt::detail::State& st = tt::detail::state();
  std::lock_guard hold(st.lock);
  st.hash_regions = std::move(regions);
}

void BM_FrameBoundaryModuleRegion64MiB(benchmark::State& state) {
  Setup& s = setup();
  if (!s.module) {
    state.SkipWithError("no module");
    return;
  }
  set_regions({tt::detail::Region{0, 0, "bench"}});
  for (auto _ : state) tt::frame_boundary(nullptr);
  // The harness state is shared by the whole process, so the region is taken out again before
  // another benchmark runs.
  set_regions({});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRegionBytes));
}
BENCHMARK(BM_FrameBoundaryModuleRegion64MiB)->Unit(benchmark::kMillisecond);

void BM_WordSum64MiB(benchmark::State& state) {
  Setup& s = setup();
  if (!s.module) {
    state.SkipWithError("no module");
    return;
  }
  const auto* p = reinterpret_cast<const uint64_t*>(s.data);
  for (auto _ : state) {
    uint64_t sum = 0;
    // Unsigned overflow wraps, so only the reading matters, not the total. DoNotOptimize below
    // keeps the compiler from dropping the loop.
    for (uint64_t i = 0; i < kRegionBytes / 8; ++i) sum += p[i];
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRegionBytes));
}
BENCHMARK(BM_WordSum64MiB)->Unit(benchmark::kMillisecond);

void BM_FrameBoundaryNoRegions(benchmark::State& state) {
  // Called for its side effects alone. No module check is needed, since this benchmark never reads
  // the region.
  setup();
  set_regions({});
  for (auto _ : state) tt::frame_boundary(nullptr);
}
BENCHMARK(BM_FrameBoundaryNoRegions);

// One frame line as the trace writes it, into the same kind of buffer.
void BM_SnprintfTraceLine(benchmark::State& state) {
  char line[1024];
  uint64_t f = 0;
  for (auto _ : state) {
    // The frame number feeds several fields, so the text changes each time: f = 2 prints t as
    // 1921041666 and ms as 33.334. The hash is padded to 16 digits, so f = 0 prints 16 zeros.
    const int n = std::snprintf(
        line, sizeof line,
        "{\"f\":%llu,\"h\":\"%016llx\",\"pos\":[%.9g,%.9g,%.9g],\"vel\":[%.9g,%.9g,%.9g],\"yaw\":%.9g,\"state\":%u,"
        "\"igt\":%.9g,\"prog\":%d,\"t\":%llu,\"ms\":%.3f}\n",
        static_cast<unsigned long long>(f), 0x1234567890abcdefull * f, 1.25, -3.5, 1024.0625, 0.0, 0.0, 0.0,
        0.7853982, 12u, 3723.25, 417, 1920000000ull + f * 520833, 16.667 * static_cast<double>(f));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(line);
    ++f;
  }
}
BENCHMARK(BM_SnprintfTraceLine);

void BM_VirtualTick(benchmark::State& state) {
  setup();
  // Each thread has its own v, so what the threads share is the clock inside virtual_tick.
  uint64_t v = 0;
  for (auto _ : state) {
    tt::virtual_tick(&v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_VirtualTick)->Threads(4)->UseRealTime();

// At namespace scope so that all four threads hit the same atomic. It is never reset, as only the
// cost of the increment counts.
std::atomic<uint64_t> g_counter{0};

void BM_FetchAdd(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_counter.fetch_add(1, std::memory_order_relaxed) + 1);
}
BENCHMARK(BM_FetchAdd)->Threads(4)->UseRealTime();

void BM_TtSourcePoll(benchmark::State& state) {
  Setup& s = setup();
  // Puts the bare source back first, because the library may call this function repeatedly and
  // install_input() should not start from what an earlier run left in place.
  zolt::hid::set_input_source(s.live);
  tt::detail::install_input();
  tt::PadFrame pad;
  pad.buttons = zolt::hid::kButtonB;
  pad.lx = 300;
  pad.mouse_dx = 1.5f;
  tt::detail::publish_pad(pad, true, true);
  // Fetched after install_input() and outside the loop, so the lookup is not timed; the shared
  // pointer keeps the source alive meanwhile.
  const std::shared_ptr<zolt::hid::InputSource> source = zolt::hid::input_source();
  for (auto _ : state) {
    zolt::hid::InputSnapshot snapshot;
    source->poll(snapshot);
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_TtSourcePoll);

void BM_WrappedPoll(benchmark::State& state) {
  Setup& s = setup();
  zolt::hid::InputSource* source = s.live.get();
  for (auto _ : state) {
    // A fresh snapshot per iteration, as in BM_TtSourcePoll, so its construction costs both loops
    // the same.
    zolt::hid::InputSnapshot snapshot;
    source->poll(snapshot);
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_WrappedPoll);

}  // namespace
