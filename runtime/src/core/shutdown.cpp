#include "core/shutdown.h"

#include <atomic>
#include <cstdio>

#include "core/log.h"
#include "win/object.h"
#include "win/process.h"
#include "win/thread.h"

namespace zolt {
namespace {

std::atomic<ExitWork> g_exit_work{nullptr};
std::atomic<bool> g_exiting{false};

}  // namespace

void set_exit_work(ExitWork work) { g_exit_work.store(work); }

void exit_runtime(uint32_t code) {
  if (g_exiting.exchange(true)) {
    for (;;) Sleep(1000);
  }
  if (const ExitWork work = g_exit_work.load()) code = work(code);
  end_process(code);
}

void end_process(uint32_t code) {
  log_flush();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), code);
  // TerminateProcess of the own process does not return.
  __builtin_unreachable();
}

}  // namespace zolt
