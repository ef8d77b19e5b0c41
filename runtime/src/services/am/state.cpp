/*
 * Builds the one shared record on first use, with its first message already waiting, and gives out
 * the mutex for it; queue_message takes no lock itself.
 */
#include "services/am/state.h"

#include "core/log.h"
#include "kernel/service.h"
#include "services/am/commands.h"
#include "services/profile.h"

namespace zolt::services::am {
namespace {

AmState fresh_state() {
  AmState s;
  s.docked = profile().docked ? 1 : 0;
  // The first ReceiveMessage of a run therefore gets 15, not kResultNoMessage.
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

void add_ignored(ipc::Service& service, std::span<const IgnoredRow> rows) {
  for (const IgnoredRow& r : rows) {
    // The handler captures the count and the name's pointer, not its characters, so the name must
    // outlive the service.
    service.add_cmd(r.id, r.name,
                    [log_name = r.log_name ? r.log_name : r.name, zeros = r.zeros](ipc::Request&, ipc::Response& rs) {
                      logf(LogLevel::debug, kAmTag, "%s: accepted, nothing done", log_name);
                      rs.push_zeros(zeros);
                      return 0u;
                    });
  }
}

}  // namespace zolt::services::am
