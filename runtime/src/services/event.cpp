/*
 * Wraps one shared flag that signal and clear change for every handle made from it.
 */
#include "services/event.h"

#include "kernel/kobject.h"
#include "kernel/sync.h"

namespace zolt::services {

ServiceEvent::ServiceEvent(bool signaled) : state_(std::make_shared<kernel::EventState>()) {
  state_->signaled.store(signaled ? 1 : 0, std::memory_order_release);
}

uint32_t ServiceEvent::new_handle() const { return kernel::handle_add(std::make_shared<kernel::KEvent>(state_)); }

void ServiceEvent::signal() const {
  // Stored before the notify: a waiter that rechecked the flag earlier would still read 0 and
  // could sleep on.
  state_->signaled.store(1, std::memory_order_release);
  kernel::notify_waitable_changed();
}

void ServiceEvent::clear() const { state_->signaled.store(0, std::memory_order_release); }

bool ServiceEvent::is_signaled() const { return state_->signaled.load(std::memory_order_acquire) != 0; }

}  // namespace zolt::services
