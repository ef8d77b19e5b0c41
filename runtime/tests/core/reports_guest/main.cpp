// A small stand-in for the game executable `brv`: each scenario named on the
// command line sets up the runtime's reports and then fails (or stalls) the
// way a game would. Reports land next to the executable.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/abi.h"
#include "core/config.h"
#include "core/crash.h"
#include "core/diag_threads.h"
#include "core/gauge.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/memguard.h"
#include "core/profiler.h"
#include "core/symbols.h"
#include "core/tracesite.h"
#include "core/watchdog.h"
#include "guest/guest_thread.h"
#include "guest/kit.h"
#include "kernel/mem.h"
#include "kernel/sync.h"
#include "win/event.h"
#include "win/file.h"
#include "win/module.h"
#include "win/object.h"
#include "win/thread.h"
#include "win/vm.h"
#include "win/wait.h"

namespace {
// Faults on purpose: left uninstrumented by the sanitizers, so the fault
// reaches the crash handler as it would without them.
#define FAULTS_ON_PURPOSE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

FAULTS_ON_PURPOSE void write_null(int value) {
  volatile int* p = nullptr;
  asm("" : "+r"(p));
  *p = value;
}

FAULTS_ON_PURPOSE int read_null() {
  volatile int* p = nullptr;
  asm("" : "+r"(p));
  return *p;
}


using zolt::test::kMainBase;

constexpr uint64_t kTrapFn = kMainBase + 0x1000;
constexpr uint64_t kUnimplFn = kMainBase + 0x2000;
constexpr uint64_t kSiteFn = kMainBase + 0x3000;
constexpr uint64_t kTraceSite = kMainBase + 0x3010;
// Inside the guest window, 8-aligned, and never mapped.
constexpr uint64_t kUnmappedGuest = 0x7F00000000ull;

std::string g_dir;

std::string in_dir(const char* name) { return g_dir + "/" + name; }

// Called through a pointer the compiler cannot see through, so the call is
// an ordinary one and its return address stays inside the caller.
void (*volatile g_trap)(const char*, uint64_t) = &guest_trap;
void (*volatile g_unimpl)(uint64_t, uint32_t, const char*) = &guest_unimpl;

void lifted_trap(Ctx* ctx) {
  g_trap("test trap", ctx->x[0]);
  ctx->x[0] = 0;
}

void lifted_unimpl(Ctx* ctx) {
  g_unimpl(kUnimplFn + 0x40, 0xd503201f, "test instruction");
  ctx->x[0] = 0;
}

void lifted_site(Ctx* ctx) {
  nx_site_midhook(ctx, kTraceSite);
  ctx->x[0] += 1;
}

void open_log() {
  zolt::LogOptions o;
  const std::string path = in_dir("brv.log");
  o.path = path.c_str();
  o.echo_stderr = 0;
  o.keep_previous = 0;
  zolt::log_init(o);
}

void register_main_module() {
  zolt::test::ModuleBuilder main("main", 1, kMainBase, 0x100000);
  main.function(0x1000, &lifted_trap).function(0x2000, &lifted_unimpl).function(0x3000, &lifted_site);
  std::string message;
  if (!zolt::test::register_module(main.build(), &message)) {
    std::fprintf(stderr, "module refused: %s\n", message.c_str());
    _exit(90);
  }
}

std::string crash_section() { return "extra: crash section\n"; }
std::string freeze_only_section() { return "extra: freeze only section\n"; }

// A thread whose registered guest context points at memory that is gone
// (decommitted; the range stays reserved so nothing else lands there). A
// whole host page: 4 KiB of a larger one is only zeroed and stays readable.
void register_stale_thread() {
  std::atomic<bool> done{false};
  std::thread t([&] {
    const uint64_t size = zolt::mem::host_page_size();
    void* page = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    VirtualFree(page, size, MEM_DECOMMIT);
    zolt::diag_register_thread("stale", static_cast<Ctx*>(page), 7);
    done = true;
  });
  t.join();
}

// The guest's own frame records, reached from x29.
uint64_t g_frames[4] = {0, 0x7100002004ull, 0, 0x7100003008ull};

int run_guest_fault(uint64_t target) {
  open_log();
  zolt::crash_install({nullptr, true, 4, nullptr, 0});
  register_main_module();
  zolt::diag_add_report(&crash_section, true);
  zolt::diag_add_report(&freeze_only_section, false);
  zolt::diag_note_file("open", "romfs:/data/level1.bin");
  for (int i = 0; i < 3; ++i) zolt::diag_frame_tick();
  register_stale_thread();
  // On the heap, as a guest thread's context is (in its kernel thread): the
  // emulator's memory map with 16 KiB pages leaves the main thread's stack out.
  Ctx& ctx = *new Ctx(zolt::test::make_ctx());
  g_frames[0] = reinterpret_cast<uint64_t>(&g_frames[2]);
  ctx.x[29] = reinterpret_cast<uint64_t>(&g_frames[0]);
  ctx.x[30] = 0x7100001234ull;
  ctx.x[19] = 0x1919;
  ctx.sp = 0x7C00010000ull;
  zolt::diag_register_thread("main", &ctx, 0x50);
  zolt::test::call(ctx, target, {0x77});
  return 0;
}

// Both threads fault together; the report takes a while, so the second
// fault lands while the first one's report is being written.
std::string slow_section() {
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  return "END OF CRASH REPORT\n";
}

int run_two_faults() {
  open_log();
  zolt::crash_install({nullptr, true, 4, nullptr, 0});
  zolt::diag_add_report(&slow_section, true);
  std::atomic<int> ready{0};
  auto body = [&](const char* name) {
    zolt::diag_register_thread(name, nullptr, 0);
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    write_null(1);
  };
  std::thread a(body, "fault-a");
  std::thread b(body, "fault-b");
  a.join();
  b.join();
  return 0;
}

std::string faulting_section() {
  write_null(2);
  return {};
}

int run_fault_in_report() {
  open_log();
  zolt::crash_install({nullptr, true, 4, nullptr, 0});
  zolt::diag_add_report(&faulting_section, true);
  write_null(1);
  return 0;
}

int run_unregistered_null_read() {
  open_log();
  zolt::crash_install({nullptr, true, 4, nullptr, 0});
  std::thread t([] {
    (void)read_null();
  });
  t.join();
  return 0;
}


}  // namespace
extern "C" uint64_t reports_guest_recurse(uint64_t n);
namespace {

DWORD overflow_main(void*) {
  zolt::diag_register_thread("deep", nullptr, 0);
  return static_cast<DWORD>(reports_guest_recurse(0));
}

int run_overflow() {
  open_log();
  zolt::crash_install({nullptr, true, 4, nullptr, 0});
  HANDLE h = CreateThread(nullptr, 0, &overflow_main, nullptr, 0, nullptr);
  WaitForSingleObject(h, 20000);
  return 0;
}

// A guest thread sits in a kernel wait with no frames presented.
int run_freeze() {
  open_log();
  zolt::diag_add_report(&freeze_only_section, false);
  const uint64_t word = zolt::mem::alloc_kernel(0x1000, 0x1000);
  if (!word) return 94;
  *reinterpret_cast<uint32_t*>(word) = 0;
  new zolt::test::GuestThread(
      [word](Ctx& ctx) {
        ctx.x[30] = 0x7100004444ull;
        zolt::kernel::wait_for_address(word, 0, 1, -1);
      },
      zolt::test::GuestThreadOptions::named("waiter"));
  zolt::WatchdogOptions w;
  w.seconds = 0.5;
  w.poll_ms = 20;
  zolt::watchdog_start(w);
  const std::string report = in_dir("brv_freeze.txt");
  for (int i = 0; i < 500 && GetFileAttributesA(report.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  zolt::watchdog_stop();
  std::fflush(nullptr);
  const bool written = GetFileAttributesA(report.c_str()) != INVALID_FILE_ATTRIBUTES;
  _exit(written ? 0 : 91);
}

void touch(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f) std::fclose(f);
}

// Both trigger files at once: the one named with the process id goes first,
// the plain one at a later poll.
int run_dump_request() {
  open_log();
  const std::string plain = in_dir("dump_threads");
  const std::string with_pid = plain + "." + std::to_string(getpid());
  touch(with_pid);
  touch(plain);
  zolt::WatchdogOptions w;
  w.seconds = 60;
  w.poll_ms = 20;
  zolt::watchdog_start(w);
  bool order_ok = false;
  for (int i = 0; i < 500; ++i) {
    const bool pid_there = GetFileAttributesA(with_pid.c_str()) != INVALID_FILE_ATTRIBUTES;
    const bool plain_there = GetFileAttributesA(plain.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!pid_there && plain_there) order_ok = true;
    if (!pid_there && !plain_there) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  zolt::watchdog_stop();
  if (order_ok) std::printf("pid trigger taken first\n");
  return 0;
}

extern "C" __attribute__((noinline)) uint64_t reports_guest_spin(uint64_t rounds) {
  volatile uint64_t acc = 0;
  for (uint64_t i = 0; i < rounds; ++i) acc = acc + i * 3;
  return acc;
}

int run_profile() {
  open_log();
  const std::string out = in_dir("prof.folded");
  zolt::config_set("prof", "sample_hz", "400");
  zolt::config_set("prof", "sample_out", out.c_str());
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    zolt::diag_register_thread("spinner", nullptr, 0);
    while (!stop.load()) reports_guest_spin(100000);
  });
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread sleeper([never] {
    zolt::diag_register_thread("sleeper", nullptr, 0);
    WaitForSingleObject(never, 5000);
  });
  zolt::prof_sampler_start();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  zolt::prof_sampler_stop();
  stop = true;
  SetEvent(never);
  spinner.join();
  sleeper.join();
  // Where the spinning function's page is, for the test to look for.
  const zolt::SymbolInfo spin = zolt::symbols_lookup(reinterpret_cast<uint64_t>(&reports_guest_spin) + 8);
  std::printf("spin frame: %s!+0x%llx\n", spin.module.c_str(),
              static_cast<unsigned long long>(spin.module_offset & ~0xFFFull));
  return 0;
}

int64_t hung_gauge() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int run_memguard(bool hang_gauge) {
  open_log();
  zolt::config_set("memory", "limit_gb", "0.0625");
  zolt::config_set("memory", "poll_ms", "5");
  zolt::gauge_register("test.answer", [] { return int64_t{42}; });
  if (hang_gauge) zolt::gauge_register("test.hung", &hung_gauge);
  zolt::memguard_start({});
  // Grows without bound, touching every page, until the guard steps in.
  // The blocks are kept where the compiler cannot see them unused, or it
  // drops the allocations.
  [[maybe_unused]] static char* volatile kept[1024];
  for (int i = 0; i < 1024; ++i) {
    const size_t chunk = 4u << 20;
    char* p = static_cast<char*>(std::malloc(chunk));
    if (!p) break;
    std::memset(p, 1, chunk);
    kept[i] = p;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::seconds(20));
  return 92;
}

int run_trace() {
  open_log();
  char sites[64];
  std::snprintf(sites, sizeof sites, "0x%llx", static_cast<unsigned long long>(kTraceSite));
  zolt::config_set("diag", "trace_sites", sites);
  zolt::config_set("diag", "trace_peek", "x0+8,sp-8");
  register_main_module();
  zolt::trace_sites_install();
  Ctx ctx = zolt::test::make_ctx();
  ctx.sp = kUnmappedGuest + 0x100;
  zolt::test::call(ctx, kSiteFn, {kUnmappedGuest});
  zolt::log_flush();
  return ctx.x[0] == kUnmappedGuest + 1 ? 0 : 93;
}

}  // namespace

volatile bool g_deeper = true;

// Exported, so the report can name its frames.
extern "C" __attribute__((noinline)) uint64_t reports_guest_recurse(uint64_t n) {
  volatile char pad[512];
  pad[0] = static_cast<char>(n);
  return (g_deeper ? reports_guest_recurse(n + 1) : n) + pad[0];
}

int main(int argc, char** argv) {
  char exe[4096] = {0};
  GetModuleFileNameA(nullptr, exe, sizeof exe);
  g_dir = exe;
  g_dir = g_dir.substr(0, g_dir.rfind('/'));
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "trap") return run_guest_fault(kTrapFn);
  if (scenario == "unimpl") return run_guest_fault(kUnimplFn);
  if (scenario == "two-faults") return run_two_faults();
  if (scenario == "fault-in-report") return run_fault_in_report();
  if (scenario == "null-read") return run_unregistered_null_read();
  if (scenario == "overflow") return run_overflow();
  if (scenario == "freeze") return run_freeze();
  if (scenario == "dump-request") return run_dump_request();
  if (scenario == "profile") return run_profile();
  if (scenario == "memguard") return run_memguard(false);
  if (scenario == "memguard-hung-gauge") return run_memguard(true);
  if (scenario == "trace") return run_trace();
  std::fprintf(stderr, "unknown scenario '%s'\n", scenario.c_str());
  return 64;
}
