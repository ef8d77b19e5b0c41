#include "services/am/state.h"

#include "core/log.h"
#include "kernel/service.h"
#include "services/profile.h"

namespace zolt::services::am {
namespace {

AmState fresh_state() {
  AmState s;
  s.docked = profile().docked ? 1 : 0;
  s.messages.push_back(kMessageFocusStateChanged);
  s.message_event.signal();
  return s;
}

}  // namespace

std::mutex& mu() {
  static std::mutex lock;
  return lock;
}

AmState& state() {
  static AmState record = fresh_state();
  return record;
}

void queue_message(uint32_t message) {
  AmState& s = state();
  s.messages.push_back(message);
  s.message_event.signal();
}

uint8_t flag_at_0(const ipc::Request& request) { return request.size > 0 && request.data[0] != 0 ? 1 : 0; }

void ignored(ipc::Service& service, uint32_t id, const char* name, size_t zeros) {
  ignored(service, id, name, name, zeros);
}

void ignored(ipc::Service& service, uint32_t id, const char* name, const char* log_name, size_t zeros) {
  service.add_cmd(id, name, [log_name, zeros](ipc::Request&, ipc::Response& rs) {
    logf(LogLevel::debug, kTag, "%s: accepted, nothing done", log_name);
    rs.push_zeros(zeros);
    return 0u;
  });
}

}  // namespace zolt::services::am
