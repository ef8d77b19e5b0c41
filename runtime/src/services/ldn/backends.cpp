#include "services/ldn/backends.h"

#include <cstring>
#include <vector>

#include "core/log.h"
#include "net/coop/cldn.h"
#include "services/event.h"
#include "services/ldn/coop.h"
#include "services/ldn/ldn.h"
#include "services/minor/reply.h"

namespace zolt::services {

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
  forget();
}

namespace {

constexpr uint32_t kWrongState = coop::kLdnWrongState;
constexpr size_t kInfo = coop::kNetworkInfoSize;

void push_bytes(ipc::Response& rs, const uint8_t* data, size_t size) { rs.data.insert(rs.data.end(), data, data + size); }

}  // namespace

void raw_part(const ipc::Request& rq, size_t offset, uint8_t* out, size_t size) {
  std::memset(out, 0, size);
  if (rq.data == nullptr || offset >= rq.size) return;
  const size_t n = rq.size - offset < size ? rq.size - offset : size;
  std::memcpy(out, rq.data + offset, n);
}

std::string hex_head(const uint8_t* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const size_t n = size < 128 ? size : 128;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += i % 16 == 0 ? " | " : " ";
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  if (size > 128) out += " ...";
  return out;
}

void NativeLdn::saw(const uint8_t* info) {
  std::lock_guard<std::mutex> g(lock_);
  for (size_t n = 0; n < 8; ++n) {
    const uint8_t* e = info + coop::ni::kNodes + coop::kNodeInfoSize * n;
    uint32_t now = 0;
    uint8_t mac[6] = {};
    if (e[coop::nd::kConnected] != 0) {
      std::memcpy(&now, e + coop::nd::kAddress, 4);
      std::memcpy(mac, e + coop::nd::kMac, 6);
    }
    // An entry's address follows from its index alone, so a station that
    // takes the entry another left between two reads shows only in its MAC.
    if (now == seen_[n] && std::memcmp(mac, seen_mac_[n], 6) == 0) continue;
    if (seen_[n] != 0) changes_[n] |= 2;
    if (now != 0) changes_[n] |= 1;
    seen_[n] = now;
    std::memcpy(seen_mac_[n], mac, 6);
  }
}

void NativeLdn::forget() {
  std::lock_guard<std::mutex> g(lock_);
  std::memset(seen_, 0, sizeof seen_);
  std::memset(seen_mac_, 0, sizeof seen_mac_);
  std::memset(changes_, 0, sizeof changes_);
}

void NativeLdn::forget_unless_in_network() {
  const int st = coop::coop_ldn_state(coop_node_of(node_));
  if (st != 3 && st != 5) forget();
}

uint32_t NativeLdn::get_state(ipc::Request&, ipc::Response& rs) {
  rs.push(static_cast<uint32_t>(coop::coop_ldn_state(coop_node_of(node_))));
  return 0;
}

uint32_t NativeLdn::get_network_info(ipc::Request& rq, ipc::Response&) {
  uint8_t info[kInfo];
  if (const uint32_t rc = coop::coop_ldn_network_info(coop_node_of(node_), info)) return rc;
  minor::write_output(rq, info, kInfo);
  saw(info);
  return 0;
}

uint32_t NativeLdn::get_ipv4(ipc::Request&, ipc::Response& rs) {
  uint32_t address = 0, mask = 0;
  if (const uint32_t rc = coop::coop_ldn_ipv4(coop_node_of(node_), &address, &mask)) return rc;
  rs.push(address);
  rs.push(mask);
  return 0;
}

uint32_t NativeLdn::get_disconnect_reason(ipc::Request&, ipc::Response& rs) {
  rs.push(static_cast<uint16_t>(coop::coop_ldn_disconnect_reason(coop_node_of(node_))));
  return 0;
}

uint32_t NativeLdn::get_security_parameter(ipc::Request&, ipc::Response& rs) {
  uint8_t out[32];
  if (const uint32_t rc = coop::coop_ldn_security_parameter(coop_node_of(node_), out)) return rc;
  push_bytes(rs, out, sizeof out);
  return 0;
}

uint32_t NativeLdn::get_network_config(ipc::Request&, ipc::Response& rs) {
  uint8_t out[32];
  if (const uint32_t rc = coop::coop_ldn_network_config(coop_node_of(node_), out)) return rc;
  push_bytes(rs, out, sizeof out);
  return 0;
}

uint32_t NativeLdn::attach_event(ipc::Request&, ipc::Response& rs) {
  rs.copy_handles.push_back(ldn_native_event().new_handle());
  return 0;
}

uint32_t NativeLdn::get_latest_update(ipc::Request& rq, ipc::Response& rs) {
  if (const uint32_t rc = get_network_info(rq, rs)) return rc;
  uint8_t list[64] = {};
  {
    std::lock_guard<std::mutex> g(lock_);
    for (size_t n = 0; n < 8; ++n) list[8 * n] = changes_[n];
    std::memset(changes_, 0, sizeof changes_);
  }
  minor::write_output(rq, list, sizeof list, 1);
  return 0;
}

uint32_t NativeLdn::scan(ipc::Request& rq, ipc::Response& rs) {
  uint8_t filter[coop::kScanFilterSize] = {};
  if (rq.size >= 8 + coop::kScanFilterSize) raw_part(rq, 8, filter, sizeof filter);
  const ipc::Buffer* out = minor::output_buffer(rq);
  size_t capacity = out && out->address != 0 ? static_cast<size_t>(out->size / kInfo) : 0;
  if (capacity > 64) capacity = 64;
  std::vector<uint8_t> scratch(capacity * kInfo);
  int found = 0;
  if (const uint32_t rc = coop::coop_ldn_scan(coop_node_of(node_), scratch.empty() ? nullptr : scratch.data(), &found,
                                             static_cast<int>(capacity), filter)) {
    return rc;
  }
  minor::write_output(rq, scratch.data(), static_cast<size_t>(found) * kInfo);
  rs.push(static_cast<uint32_t>(found));
  return 0;
}

uint32_t NativeLdn::accept(ipc::Request&, ipc::Response&) { return 0; }

uint32_t NativeLdn::open_access_point(ipc::Request&, ipc::Response&) {
  return coop::coop_ldn_open_ap(coop_node_of(node_));
}

uint32_t NativeLdn::close_access_point(ipc::Request&, ipc::Response&) {
  const uint32_t rc = coop::coop_ldn_close_ap(coop_node_of(node_));
  if (rc == 0) forget_unless_in_network();
  return rc;
}

uint32_t NativeLdn::create_network(ipc::Request& rq, ipc::Response&) {
  uint8_t security[coop::kSecurityConfigSize], user[coop::kUserConfigSize], config[coop::kNetworkConfigSize];
  raw_part(rq, 0, security, sizeof security);
  raw_part(rq, 68, user, sizeof user);
  raw_part(rq, 120, config, sizeof config);
  forget();
  return coop::coop_ldn_create_network(coop_node_of(node_), config, security, user);
}

uint32_t NativeLdn::create_network_private(ipc::Request&, ipc::Response&) {
  logf(LogLevel::warning, "net", "ldn: CreateNetworkPrivate has no co-op counterpart: DeviceNotAvailable");
  return 0x20CB;
}

uint32_t NativeLdn::destroy_network(ipc::Request&, ipc::Response&) {
  const uint32_t rc = coop::coop_ldn_destroy_network(coop_node_of(node_));
  if (rc == 0) forget_unless_in_network();
  return rc;
}

uint32_t NativeLdn::reject(ipc::Request& rq, ipc::Response&) {
  return coop::coop_ldn_reject(coop_node_of(node_), rq.arg<uint32_t>(0));
}

uint32_t NativeLdn::set_advertise_data(ipc::Request& rq, ipc::Response&) {
  const ipc::Buffer* in = minor::input_buffer(rq);
  const size_t size = in && in->address != 0 ? static_cast<size_t>(in->size) : 0;
  if (size > coop::kAdvertiseMax) return coop::kLdnBadArgument;
  const auto* data = in ? reinterpret_cast<const uint8_t*>(in->address) : nullptr;
  if (log_enabled(LogLevel::debug)) {
    logf(LogLevel::debug, "net", "ldn: SetAdvertiseData %zu bytes: %s", size, hex_head(data, size).c_str());
  }
  return coop::coop_ldn_set_advertise(coop_node_of(node_), data, size);
}

uint32_t NativeLdn::set_accept_policy(ipc::Request& rq, ipc::Response&) {
  return coop::coop_ldn_set_accept_policy(coop_node_of(node_), rq.arg<uint8_t>(0));
}

uint32_t NativeLdn::accept_filter(ipc::Request&, ipc::Response&) {
  const int st = coop::coop_ldn_state(coop_node_of(node_));
  return st == 2 || st == 3 ? 0 : kWrongState;
}

uint32_t NativeLdn::open_station(ipc::Request&, ipc::Response&) {
  return coop::coop_ldn_open_station(coop_node_of(node_));
}

uint32_t NativeLdn::close_station(ipc::Request&, ipc::Response&) {
  const uint32_t rc = coop::coop_ldn_close_station(coop_node_of(node_));
  if (rc == 0) forget_unless_in_network();
  return rc;
}

uint32_t NativeLdn::connect(ipc::Request& rq, ipc::Response&) {
  uint8_t info[kInfo] = {};
  const ipc::Buffer* in = minor::input_buffer(rq);
  if (in && in->address != 0) {
    std::memcpy(info, reinterpret_cast<const void*>(in->address), in->size < kInfo ? static_cast<size_t>(in->size) : kInfo);
  }
  uint8_t security[coop::kSecurityConfigSize], user[coop::kUserConfigSize];
  raw_part(rq, 0, security, sizeof security);
  raw_part(rq, 68, user, sizeof user);
  const uint32_t version = rq.arg<uint32_t>(116);
  forget();
  return coop::coop_ldn_connect(coop_node_of(node_), info, security, user, version);
}

uint32_t NativeLdn::connect_private(ipc::Request&, ipc::Response&) {
  logf(LogLevel::warning, "net", "ldn: ConnectPrivate has no co-op counterpart: ConnectNotFound");
  return coop::kLdnNoNetwork;
}

uint32_t NativeLdn::disconnect(ipc::Request&, ipc::Response&) {
  const uint32_t rc = coop::coop_ldn_disconnect(coop_node_of(node_));
  if (rc == 0) forget_unless_in_network();
  return rc;
}

uint32_t NativeLdn::initialize(ipc::Request&, ipc::Response&) {
  return coop::coop_ldn_initialize(coop_node_of(node_));
}

uint32_t NativeLdn::finalize(ipc::Request&, ipc::Response&) {
  if (coop::coop_ldn_state(coop_node_of(node_)) == 0) return kWrongState;
  coop::coop_ldn_finalize(coop_node_of(node_));
  forget();
  return 0;
}

}  // namespace zolt::services
