#include "core/shutdown.h"

#include <cstdio>
#include <mutex>

#include "core/log.h"
#include "win/object.h"
#include "win/process.h"

namespace zolt {
namespace {

constexpr int kMaxHooks = 8;

struct ExitHooks {
  std::mutex mu;
  void (*hooks[kMaxHooks])() = {};
  int count = 0;
};

ExitHooks& exit_hooks() {
  static ExitHooks* h = new ExitHooks;  // never destroyed: end_process may run during exit
  return *h;
}

// Takes the hooks out, so a hook that ends the process again runs none twice.
int take_hooks(void (*out[kMaxHooks])()) {
  ExitHooks& h = exit_hooks();
  std::lock_guard g(h.mu);
  const int n = h.count;
  for (int i = 0; i < n; ++i) out[i] = h.hooks[i];
  h.count = 0;
  return n;
}

}  // namespace

bool add_exit_hook(void (*hook)()) {
  if (!hook) return false;
  ExitHooks& h = exit_hooks();
  std::lock_guard g(h.mu);
  if (h.count == kMaxHooks) return false;
  h.hooks[h.count++] = hook;
  return true;
}

void end_process(uint32_t code) {
  void (*hooks[kMaxHooks])() = {};
  for (int i = take_hooks(hooks); i-- > 0;) hooks[i]();
  log_flush();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), code);
  // TerminateProcess of the own process does not return.
  __builtin_unreachable();
}

}  // namespace zolt
