// The Linux forms of the thread calls: kernel thread ids, nice values for
// the QoS classes, suspension by a signal in which the thread stores its
// registers and parks, and CPU times and the thread list from /proc.
#include "win/thread.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win/capture.h"
#include "win/error.h"
#include "win/sync.h"

namespace zwin {
namespace {

std::once_flag g_signal_once;

// Stops a suspender that targets a thread which never takes the signal.
constexpr uint64_t kParkAckTimeoutNs = 2000000000ull;

int suspend_signal() { return SIGRTMIN + kSuspendSignalOffset; }

// The nice value the process started with; the QoS classes are offsets
// from it, so a lowered process stays lowered.
int base_nice() {
  static const int base = [] {
    errno = 0;
    const int n = getpriority(PRIO_PROCESS, 0);
    return errno ? 0 : n;
  }();
  return base;
}

void on_suspend_signal(int, siginfo_t*, void* ucv) {
  const int saved = errno;
  ThreadObj* self = thread_self_or_null();
  uint32_t asked = 1;
  if (self && self->park_state.compare_exchange_strong(asked, 3)) {
    const auto* uc = static_cast<const ucontext_t*>(ucv);
    capture_registers(uc, self->capture);
    self->park_state.store(2);
    wake_address(&self->park_state, 4, true);
    while (self->park_state.load() == 2) wait_address(&self->park_state, 2, UINT64_MAX);
  }
  errno = saved;
}

void install_suspend_handler() {
  std::call_once(g_signal_once, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_suspend_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(suspend_signal(), &sa, nullptr);
  });
}

void block_suspend_signal(bool block, sigset_t* old) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, suspend_signal());
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, old);
}

// User and system time of a thread, in microseconds.
bool cpu_us(DWORD tid, bool self, uint64_t* user_us, uint64_t* sys_us) {
  if (self) {
    rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) != 0) return false;
    *user_us = uint64_t(ru.ru_utime.tv_sec) * 1000000 + uint64_t(ru.ru_utime.tv_usec);
    *sys_us = uint64_t(ru.ru_stime.tv_sec) * 1000000 + uint64_t(ru.ru_stime.tv_usec);
    return true;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return false;
  }
  const long hz = sysconf(_SC_CLK_TCK);
  const uint64_t us_per_tick = hz > 0 ? 1000000 / uint64_t(hz) : 10000;
  *user_us = utime * us_per_tick;
  *sys_us = stime * us_per_tick;
  return true;
}

}  // namespace

ThreadObj::ThreadObj() : capture(new SuspendCapture{}) {}

ThreadObj::~ThreadObj() { delete capture; }

DWORD host_thread_id() { return static_cast<DWORD>(gettid()); }

void host_set_qos(int qos) {
  int nice = base_nice();
  if (qos == kQosUtility) nice += 4;
  if (qos == kQosBackground) nice += 10;
  if (nice > 19) nice = 19;
  // Best effort: an unprivileged thread cannot raise its priority again.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

void host_register_thread() { install_suspend_handler(); }

// Blocked by the creator until the object knows this thread.
void host_thread_started() { block_suspend_signal(false, nullptr); }

void host_before_create(pthread_attr_t*, HostCreation* creation) {
  install_suspend_handler();
  block_suspend_signal(true, &creation->saved_mask);
}

void host_after_create(const HostCreation* creation) { pthread_sigmask(SIG_SETMASK, &creation->saved_mask, nullptr); }

DWORD host_resume(ThreadObj* t) {
  const int32_t p = t->host_suspends;
  if (p > 0 && --t->host_suspends == 0) {
    t->park_state.store(0);
    wake_address(&t->park_state, 4, true);
  }
  return static_cast<DWORD>(p);
}

DWORD host_suspend(ThreadObj* t, std::unique_lock<std::mutex>& g) {
  const int32_t p = t->host_suspends;
  if (p > 0) {
    ++t->host_suspends;
    return static_cast<DWORD>(p);
  }
  const bool self = thread_self_or_null() == t;
  t->host_suspends = 1;
  t->park_state.store(1);
  if (self) {
    // Parks inside the signal, until another thread resumes it.
    g.unlock();
    syscall(SYS_tgkill, getpid(), gettid(), suspend_signal());
    return 0;
  }
  // The object lock stays held until the thread has parked, so it never
  // parks holding its own lock (a resumer needs it).
  if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(t->id.load()), suspend_signal()) != 0) {
    t->host_suspends = 0;
    t->park_state.store(0);
    SetLastError(ERROR_ACCESS_DENIED);
    return 0xFFFFFFFFu;
  }
  const uint64_t deadline = mono_ns() + kParkAckTimeoutNs;
  for (;;) {
    uint32_t s = t->park_state.load();
    if (s == 2) break;
    const uint64_t now = mono_ns();
    if (now >= deadline && s == 1 && t->park_state.compare_exchange_strong(s, 0)) {
      t->host_suspends = 0;
      SetLastError(ERROR_ACCESS_DENIED);
      return 0xFFFFFFFFu;
    }
    wait_address(&t->park_state, s, s == 1 && now < deadline ? deadline - now : 1000000);
  }
  return 0;
}

bool host_thread_cpu_us(DWORD id, bool self, uint64_t* user_us, uint64_t* sys_us) {
  return cpu_us(id, self, user_us, sys_us);
}

void host_thread_ids(std::vector<DWORD>* ids) {
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const unsigned long tid = std::strtoul(e->d_name, &end, 10);
      if (end != e->d_name && *end == 0) ids->push_back(static_cast<DWORD>(tid));
    }
    closedir(d);
  }
}

bool suspended_capture(ThreadObj* t, SuspendCapture* out) {
  if (t->park_state.load() != 2) return false;
  *out = *t->capture;
  return true;
}

}  // namespace zwin
