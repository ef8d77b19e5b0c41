#include "services/ldn/backends.h"

#include "services/ldn/coop.h"
#include "services/ldn/ldn.h"

namespace zolt::services {

namespace {

uint32_t unregistered() { return ipc::detail::stub_result(); }

}  // namespace

#define ZOLT_LDN_LEAST(name) \
  uint32_t LdnHandlers::name(ipc::Request&, ipc::Response&) { return unregistered(); }
ZOLT_LDN_LEAST(get_state)
ZOLT_LDN_LEAST(get_network_info)
ZOLT_LDN_LEAST(get_ipv4)
ZOLT_LDN_LEAST(get_disconnect_reason)
ZOLT_LDN_LEAST(get_security_parameter)
ZOLT_LDN_LEAST(get_network_config)
ZOLT_LDN_LEAST(attach_event)
ZOLT_LDN_LEAST(get_latest_update)
ZOLT_LDN_LEAST(scan)
ZOLT_LDN_LEAST(accept)
ZOLT_LDN_LEAST(open_access_point)
ZOLT_LDN_LEAST(close_access_point)
ZOLT_LDN_LEAST(create_network)
ZOLT_LDN_LEAST(create_network_private)
ZOLT_LDN_LEAST(destroy_network)
ZOLT_LDN_LEAST(reject)
ZOLT_LDN_LEAST(set_advertise_data)
ZOLT_LDN_LEAST(set_accept_policy)
ZOLT_LDN_LEAST(accept_filter)
ZOLT_LDN_LEAST(open_station)
ZOLT_LDN_LEAST(close_station)
ZOLT_LDN_LEAST(connect)
ZOLT_LDN_LEAST(connect_private)
ZOLT_LDN_LEAST(disconnect)
ZOLT_LDN_LEAST(initialize)
ZOLT_LDN_LEAST(finalize)
#undef ZOLT_LDN_LEAST

template <class B>
void ldn_cmd(const std::shared_ptr<B>& backend, ipc::Service& service, uint32_t id, const char* name,
             LdnHandler<LdnHandlers> handler) {
  std::weak_ptr<B> weak = backend;
  service.add_cmd(id, name, [weak, id, name, handler](ipc::Request& rq, ipc::Response& rs) -> uint32_t {
    note(id, name);
    const std::shared_ptr<B> b = weak.lock();
    if (!b) return kLdnBackEndGone;
    return (static_cast<LdnHandlers&>(*b).*handler)(rq, rs);
  });
}

void NativeLdn::cmd(ipc::Service& service, uint32_t id, const char* name, LdnHandler<LdnHandlers> handler) {
  ldn_cmd(shared_from_this(), service, id, name, handler);
}

void NativeLdn::close() {
  coop_module().ldn_finalize(node_);
  std::lock_guard<std::mutex> g(lock_);
  // The cached network state lives with the native back end's own code.
}

void Ldn::cmd(ipc::Service& service, uint32_t id, const char* name, LdnHandler<LdnHandlers> handler) {
  ldn_cmd(shared_from_this(), service, id, name, handler);
}

void Ldn::shutdown() {}

}  // namespace zolt::services
