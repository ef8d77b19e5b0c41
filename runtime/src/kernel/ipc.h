// The IPC transport: sessions and domains as kernel objects, and the
// synchronous request path that the IPC supervisor calls run on the calling
// guest thread (parse the message, pick the target service, run the
// handler, write the reply into the same buffer).
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "kernel/kobject.h"
#include "kernel/service.h"

struct Ctx;

namespace zolt::ipc {

// The objects of a session converted to a domain; object 1 is the
// session's own service. Guarded by the registry lock.
struct DomainState {
  std::map<uint32_t, std::shared_ptr<Service>> objects;
  uint32_t next_id = 2;

  DomainState() = default;
  DomainState(const DomainState&) = delete;
  DomainState& operator=(const DomainState&) = delete;
  ~DomainState();
};

class KSession final : public kernel::KObject {
 public:
  explicit KSession(std::shared_ptr<Service> s) : service(std::move(s)) {}
  ~KSession() override;
  int type() const override { return kernel::kKindSession; }

  std::shared_ptr<Service> service;
  // Under the registry lock; clones share the domain state.
  bool domain = false;
  std::shared_ptr<DomainState> domain_state;
};

// A new handle of a new plain session to `service`; 0 for null or a full table.
uint32_t create_session_handle(std::shared_ptr<Service> service);
// Connects to a named port (at most 12 characters are read); a result code.
uint32_t connect_named_port(const char* name, uint32_t* out_handle);
// The whole request and reply; returns the supervisor call's result, the
// service's own result goes into the reply.
uint32_t send_sync_request(Ctx* ctx, uint32_t handle, uint64_t message_address, uint64_t message_size);

}  // namespace zolt::ipc
