#include "core/shutdown.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "win/object.h"
#include "win/process.h"
#include "win/thread.h"

namespace zolt {
namespace {

std::atomic<ExitWork> g_exit_work{nullptr};
std::atomic<bool> g_exiting{false};

constexpr auto kHookLimit = std::chrono::seconds(10);

std::mutex g_hooks_mu;
// Never destroyed: end_process may run while exit() destroys statics.
std::vector<void (*)()>& hooks() {
  static auto* list = new std::vector<void (*)()>;
  return *list;
}
std::atomic<bool> g_ending{false};
thread_local bool t_ending = false;

[[noreturn]] void terminate_now(uint32_t code) {
  log_flush();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), code);
  // TerminateProcess of the own process does not return.
  __builtin_unreachable();
}

void run_hooks(uint32_t code) {
  std::vector<void (*)()> list;
  {
    std::lock_guard hold(g_hooks_mu);
    list = hooks();
  }
  if (list.empty()) return;
  try {
    std::thread([code] {
      std::this_thread::sleep_for(kHookLimit);
      terminate_now(code);
    }).detach();
  } catch (...) {
    // Without the limit the hooks still run.
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)();
}

}  // namespace

void set_exit_work(ExitWork work) { g_exit_work.store(work); }

void exit_runtime(uint32_t code) {
  if (g_exiting.exchange(true)) {
    for (;;) Sleep(1000);
  }
  if (const ExitWork work = g_exit_work.load()) code = work(code);
  end_process(code);
}

void add_end_process_hook(void (*hook)()) {
  std::lock_guard hold(g_hooks_mu);
  hooks().push_back(hook);
}

void end_process(uint32_t code) {
  if (!t_ending) {
    t_ending = true;
    if (g_ending.exchange(true)) {
      // Another thread is ending the process and runs the hooks; it ends
      // this thread with it.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    run_hooks(code);
  }
  terminate_now(code);
}

}  // namespace zolt
