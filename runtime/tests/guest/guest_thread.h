// Guest threads for tests: a host body run as a real guest thread, created
// and started through the kernel and entered through the call dispatcher,
// with bounded joins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/ctx.h"

namespace zolt::kernel {
class KThread;
}

namespace zolt::test {

// The lifted function every helper thread enters at.
constexpr uint64_t kGuestThreadEntry = 0x7100F00000ull;

struct GuestThreadOptions {
  int priority = 44;
  int ideal_core = 0;
  std::string name;  // empty: the kernel's "guest-<id>"
  bool start = true;

  static GuestThreadOptions with_priority(int p) {
    GuestThreadOptions o;
    o.priority = p;
    return o;
  }
  static GuestThreadOptions named(std::string n) {
    GuestThreadOptions o;
    o.name = std::move(n);
    return o;
  }
};

class GuestThread {
 public:
  explicit GuestThread(std::function<void(Ctx&)> body, GuestThreadOptions options = {});
  // Joins for at most 10 s, then closes the handle.
  ~GuestThread();
  GuestThread(const GuestThread&) = delete;
  GuestThread& operator=(const GuestThread&) = delete;

  // The result of the kernel's start; started by the constructor unless the options say no.
  uint32_t start();
  // Waits through the kernel for the thread to exit, then for its host
  // thread to end; false on time-out.
  bool join(int timeout_ms = 10000);

  uint32_t handle() const { return handle_; }
  std::shared_ptr<kernel::KThread> thread() const;
  uint32_t start_result() const { return start_result_; }

  struct Body;

 private:
  std::shared_ptr<Body> body_;
  uint32_t handle_ = 0;
  uint32_t start_result_ = 0xFFFFFFFFu;
  bool joined_ = false;
};

// Makes the calling thread the guest main thread ("main", 64 KiB stack);
// its handle. Once per process.
uint32_t adopt_main_thread();

}  // namespace zolt::test
