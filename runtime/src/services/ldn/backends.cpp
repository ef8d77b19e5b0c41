/*
 * Answers the local-wireless operations from the co-op node, passing its result codes back, and
 * refuses the private forms, which the node has no call for. The state kept here is a record of
 * the nodes last seen in the network info, guarded by lock_. Each successful read of that info
 * updates the record, and latest_update hands out the collected changes and clears them. Creating
 * or joining a network wipes the record first; leaving one wipes it once the node's state no
 * longer shows a network.
 */
#include "services/ldn/backends.h"

#include <cstring>
#include <vector>

#include "core/log.h"
#include "net/coop/cldn.h"
#include "services/event.h"
#include "services/ldn/coop.h"
#include "services/ldn/ldn.h"

namespace zolt::services {

// Unlike finalize, this goes through the module and does not check the state first.
void NativeLdn::close() {
  coop_module().ldn_finalize(node_);
  forget();
}

namespace {

constexpr uint32_t kWrongState = coop::kLdnWrongState;
constexpr size_t kInfo = coop::kNetworkInfoSize;

}  // namespace

std::string hex_head(const uint8_t* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // At most 128 bytes are shown, in groups of 16: byte 16 is preceded by a bar, and 0x3f prints as
  // 3f. With 129 bytes the line ends in dots, with 128 it does not. Size 0 never touches data.
  const size_t n = size < 128 ? size : 128;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += i % 16 == 0 ? " | " : " ";
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  if (size > 128) out += " ...";
  return out;
}

void NativeLdn::saw(const NetworkInfo& record) {
  const uint8_t* info = record.data();
  std::lock_guard<std::mutex> g(lock_);
  for (size_t n = 0; n < 8; ++n) {
    const uint8_t* e = info + coop::ni::kNodes + coop::kNodeInfoSize * n;
    // An entry that is not connected counts as address 0 and a zero MAC, whatever bytes it still
    // holds, so leftovers in it do not look like a change.
    uint32_t now = 0;
    uint8_t mac[6] = {};
    if (e[coop::nd::kConnected] != 0) {
      std::memcpy(&now, e + coop::nd::kAddress, 4);
      std::memcpy(mac, e + coop::nd::kMac, 6);
    }
    // An entry's address follows from its index alone, so a station that
    // takes the entry another left between two reads shows only in its MAC.
    if (now == seen_[n] && std::memcmp(mac, seen_mac_[n], 6) == 0) continue;
    // The bits add up until they are handed out: a node replaced by another gives 2 | 1 = 3, and
    // so does one that left and came back between two updates.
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
  changes_.fill(0);
}

void NativeLdn::forget_unless_in_network() {
  const int st = coop::coop_ldn_state(coop_node_of(node_));
  // States 3 and 5 keep the record; wiping it then would report nodes still present as newly
  // joined on the next read.
  if (st != 3 && st != 5) forget();
}

uint32_t NativeLdn::state() { return static_cast<uint32_t>(coop::coop_ldn_state(coop_node_of(node_))); }

uint32_t NativeLdn::network_info(NetworkInfo* out) {
  // On failure the record is left alone, since out may hold no usable info.
  if (const uint32_t rc = coop::coop_ldn_network_info(coop_node_of(node_), out->data())) return rc;
  saw(*out);
  return 0;
}

uint32_t NativeLdn::ipv4(uint32_t* address, uint32_t* mask) {
  return coop::coop_ldn_ipv4(coop_node_of(node_), address, mask);
}

uint16_t NativeLdn::disconnect_reason() {
  return static_cast<uint16_t>(coop::coop_ldn_disconnect_reason(coop_node_of(node_)));
}

uint32_t NativeLdn::security_parameter(SecurityParameter* out) {
  return coop::coop_ldn_security_parameter(coop_node_of(node_), out->data());
}

uint32_t NativeLdn::network_config(NetworkConfig* out) {
  return coop::coop_ldn_network_config(coop_node_of(node_), out->data());
}

uint32_t NativeLdn::state_event() { return ldn_native_event().new_handle(); }

uint32_t NativeLdn::latest_update(NetworkInfo* info, NodeChanges* changes) {
  // This must finish before lock_ is taken: network_info locks it inside saw, and the mutex is not
  // recursive.
  if (const uint32_t rc = network_info(info)) return rc;
  std::lock_guard<std::mutex> g(lock_);
  *changes = changes_;
  changes_.fill(0);
  return 0;
}

uint32_t NativeLdn::scan(const ScanFilter& filter, size_t capacity, std::vector<uint8_t>* found) {
  // Bounds the scratch buffer to 64 records and keeps the cast to int below in range.
  if (capacity > 64) capacity = 64;
  std::vector<uint8_t> scratch(capacity * kInfo);
  int count = 0;
  if (const uint32_t rc = coop::coop_ldn_scan(coop_node_of(node_), scratch.empty() ? nullptr : scratch.data(), &count,
                                             static_cast<int>(capacity), filter.data())) {
    return rc;
  }
  // Only the count records the node filled are appended; the unused rest of scratch stays behind.
  found->insert(found->end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count) * kInfo);
  return 0;
}

uint32_t NativeLdn::open_access_point() { return coop::coop_ldn_open_ap(coop_node_of(node_)); }

uint32_t NativeLdn::close_access_point() {
  const uint32_t rc = coop::coop_ldn_close_ap(coop_node_of(node_));
  if (rc == 0) forget_unless_in_network();
  return rc;
}

uint32_t NativeLdn::create_network(const CreateNetworkArgs& args) {
  // Wiped before the call, so nodes of the new network noted by a concurrent read are not lost. A
  // failed call leaves the record empty too.
  forget();
  return coop::coop_ldn_create_network(coop_node_of(node_), args.network.data(), args.security.data(),
                                       args.user.data());
}

uint32_t NativeLdn::create_network_private(const CreateNetworkArgs&) {
  logf(LogLevel::warning, "net", "ldn: CreateNetworkPrivate has no co-op counterpart: DeviceNotAvailable");
  // The same layout as kLdnBackEndGone: 0xCB | (16 << 9).
  return 0x20CB;
}

uint32_t NativeLdn::destroy_network() {
  const uint32_t rc = coop::coop_ldn_destroy_network(coop_node_of(node_));
  if (rc == 0) forget_unless_in_network();
  return rc;
}

uint32_t NativeLdn::reject(uint32_t ip) { return coop::coop_ldn_reject(coop_node_of(node_), ip); }

uint32_t NativeLdn::set_advertise_data(const std::vector<uint8_t>& data) {
  return coop::coop_ldn_set_advertise(coop_node_of(node_), data.empty() ? nullptr : data.data(), data.size());
}

uint32_t NativeLdn::set_accept_policy(uint8_t policy) {
  return coop::coop_ldn_set_accept_policy(coop_node_of(node_), policy);
}

uint32_t NativeLdn::accept_filter() {
  const int st = coop::coop_ldn_state(coop_node_of(node_));
  // Decided from the state alone; nothing is passed to the node.
  return st == 2 || st == 3 ? 0 : kWrongState;
}

uint32_t NativeLdn::open_station() { return coop::coop_ldn_open_station(coop_node_of(node_)); }

uint32_t NativeLdn::close_station() {
  const uint32_t rc = coop::coop_ldn_close_station(coop_node_of(node_));
  if (rc == 0) forget_unless_in_network();
  return rc;
}

uint32_t NativeLdn::connect(const ConnectArgs& args) {
  forget();
  return coop::coop_ldn_connect(coop_node_of(node_), args.info.data(), args.security.data(), args.user.data(),
                                args.version);
}

uint32_t NativeLdn::connect_private(const ConnectPrivateArgs&) {
  logf(LogLevel::warning, "net", "ldn: ConnectPrivate has no co-op counterpart: ConnectNotFound");
  return coop::kLdnNoNetwork;
}

uint32_t NativeLdn::disconnect() {
  const uint32_t rc = coop::coop_ldn_disconnect(coop_node_of(node_));
  if (rc == 0) forget_unless_in_network();
  return rc;
}

uint32_t NativeLdn::initialize() { return coop::coop_ldn_initialize(coop_node_of(node_)); }

uint32_t NativeLdn::finalize() {
  if (coop::coop_ldn_state(coop_node_of(node_)) == 0) return kWrongState;
  coop::coop_ldn_finalize(coop_node_of(node_));
  forget();
  return 0;
}

}  // namespace zolt::services
