// Command shapes the applet manager's interfaces share: events handed out,
// and fields of the applet-manager record read and set under its lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "kernel/service.h"
#include "services/am/state.h"

namespace zolt::services::am {

// A command that answers a new handle of the event `pick` chooses.
template <class Pick>
void add_event(ipc::Service& s, uint32_t id, const char* name, Pick pick) {
  s.add_cmd(id, name, [pick](ipc::Request&, ipc::Response& rs) {
    rs.copy_handles.push_back(pick(state()).new_handle());
    return 0u;
  });
}

// Under mu(): answers the value `field` picks.
template <class Field>
void add_getter(ipc::Service& s, uint32_t id, const char* name, Field field) {
  s.add_cmd(id, name, [field](ipc::Request&, ipc::Response& rs) {
    AmState& st = state();
    std::lock_guard lock(mu());
    rs.push(field(st));
    return 0u;
  });
}

// Under mu(): sets the byte `field` picks to `value`, or from the input's
// first byte when `value` is negative.
template <class Field>
void add_byte_setter(ipc::Service& s, uint32_t id, const char* name, Field field, int value = -1) {
  s.add_cmd(id, name, [field, value](ipc::Request& rq, ipc::Response&) {
    AmState& st = state();
    const uint8_t v = value < 0 ? flag_at_0(rq) : static_cast<uint8_t>(value);
    std::lock_guard lock(mu());
    field(st) = v;
    return 0u;
  });
}

}  // namespace zolt::services::am
