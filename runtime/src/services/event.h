// An event that services hand to the game as kernel event handles: every
// handle is a new kernel event on the one shared flag.
#pragma once

#include <cstdint>
#include <memory>

namespace zolt::kernel {
struct EventState;
}

namespace zolt::services {

class ServiceEvent {
 public:
  explicit ServiceEvent(bool signaled = false);

  // A new handle, or 0 when the handle table is full.
  uint32_t new_handle() const;
  // Sets the flag and wakes the guest threads waiting on any handle of it.
  void signal() const;
  void clear() const;
  bool is_signaled() const;

 private:
  std::shared_ptr<kernel::EventState> state_;
};

}  // namespace zolt::services
