// Command shapes the applet manager's interfaces share: events handed out,
// fields of the applet-manager record read and set under its lock, objects
// made, and commands accepted and not acted on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "kernel/service.h"
#include "services/am/state.h"

namespace zolt::services::am {

// A command accepted and not acted on: logs at debug level under its
// command's name or `log_name`, answers `zeros` zero bytes and 0.
struct IgnoredRow {
  uint32_t id;
  const char* name;  // a literal
  size_t zeros = 0;
  const char* log_name = nullptr;  // a literal; the name when null
};
void add_ignored(ipc::Service& service, std::span<const IgnoredRow> rows);

// The base of the applet manager's interfaces. The record they read is
// the process's, as the console's applet manager is its system's; the
// shapes here are members, so a class's table names them as
// `&Foo::event<&AmState::quiet_event>`.
class AmService : public ipc::Service {
 public:
  using Service::Service;

 protected:
  // A new handle of the record's event `E`.
  template <ServiceEvent AmState::*E>
  uint32_t event(ipc::Request&, ipc::Response& rs) {
    rs.copy_handles.push_back((state().*E).new_handle());
    return 0;
  }
  // Under mu(): answers the record's field `F`.
  template <auto F>
  uint32_t getter(ipc::Request&, ipc::Response& rs) {
    AmState& st = state();
    std::lock_guard lock(mu());
    rs.push(st.*F);
    return 0;
  }
  // Under mu(): sets the byte `F` to `V`, or from the input's first byte
  // when `V` is negative.
  template <uint8_t AmState::*F, int V = -1>
  uint32_t byte_setter(ipc::Request& rq, ipc::Response&) {
    AmState& st = state();
    const uint8_t v = V < 0 ? flag_at_0(rq) : static_cast<uint8_t>(V);
    std::lock_guard lock(mu());
    st.*F = v;
    return 0;
  }
  // A new object from `Make` as output object.
  template <std::shared_ptr<ipc::Service> (*Make)()>
  uint32_t object(ipc::Request&, ipc::Response& rs) {
    rs.objects.push_back(Make());
    return 0;
  }
};

}  // namespace zolt::services::am
