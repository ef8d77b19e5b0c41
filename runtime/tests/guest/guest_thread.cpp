/*
 * Runs a host function as a kernel guest thread. The constructor registers one shared entry
 * function and creates the thread; start() passes the body through x0, and the entry unpacks and
 * calls it. Joining waits for the kernel's thread object first and the host thread second, within
 * one time limit.
 */
#include "guest/guest_thread.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/dispatch.h"
#include "kernel/kobject.h"
#include "kernel/result.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "win/wait.h"

namespace zolt::test {

struct GuestThread::Body {
  std::function<void(Ctx&)> fn;
};

namespace {

// x0 carries a heap copy of the body's owner, which the thread takes over.
void guest_entry(Ctx* ctx) {
  // Freed when the body returns. This reference keeps the body alive even if the GuestThread
  // object is gone after a join that timed out.
  std::unique_ptr<std::shared_ptr<GuestThread::Body>> owner(
      reinterpret_cast<std::shared_ptr<GuestThread::Body>*>(ctx->x[0]));
  (*owner)->fn(*ctx);
}

void register_entry() {
  static std::once_flag once;
  std::call_once(once, [] { fn_register(kGuestThreadEntry, guest_entry); });
}

}  // namespace

GuestThread::GuestThread(std::function<void(Ctx&)> body, GuestThreadOptions options)
    : body_(std::make_shared<Body>(Body{std::move(body)})) {
  register_entry();
  kernel::ThreadParams params;
  params.entry = kGuestThreadEntry;
  params.priority = options.priority;
  params.ideal_core = options.ideal_core;
  params.name = options.name;
  handle_ = kernel::thread_create(params);
  if (handle_ && options.start) start();
}

uint32_t GuestThread::start() {
  std::shared_ptr<kernel::KThread> t = thread();
  if (!t) return start_result_ = kernel::kResultInvalidHandle;
  auto* owner = new std::shared_ptr<Body>(body_);
  // Must be set before the start, since the new thread may read x0 at once.
  t->ctx.x[0] = reinterpret_cast<uint64_t>(owner);
  start_result_ = kernel::thread_start(handle_);
  // A thread that did not start never takes the copy over.
  if (start_result_ != 0) delete owner;
  return start_result_;
}

bool GuestThread::join(int timeout_ms) {
  if (joined_) return true;
  // Nothing is running, so there is nothing to wait for.
  if (!handle_ || start_result_ != 0) return true;
  const auto t0 = std::chrono::steady_clock::now();
  int index = -1;
  if (kernel::wait_synchronization(&handle_, 1, int64_t{timeout_ms} * 1000000, &index) != 0) return false;
  // Then the host thread itself, so that nothing of it is still running.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // Of 10000 ms with 300 spent in the kernel wait, 9700 remain.
  const int64_t left = std::max<int64_t>(0, timeout_ms - spent.count());
  std::shared_ptr<kernel::KThread> t = thread();
  joined_ = !t || !t->host_thread || WaitForSingleObject(t->host_thread, static_cast<DWORD>(left)) == 0;
  return joined_;
}

GuestThread::~GuestThread() {
  join(10000);
  if (handle_) kernel::handle_close(handle_);
}

std::shared_ptr<kernel::KThread> GuestThread::thread() const {
  return kernel::handle_get_as<kernel::KThread>(handle_, kernel::kKindThread);
}

uint32_t adopt_main_thread() {
  static const uint32_t handle = kernel::main_thread_adopt(0x10000, "main");
  return handle;
}

}  // namespace zolt::test
