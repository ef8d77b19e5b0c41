// The local-wireless commands as the front runs them: each request decoded
// once into the operation's arguments, the answer encoded once.
#include <cstring>
#include <vector>

#include "core/log.h"
#include "services/ldn/backends.h"
#include "services/ldn/ldn.h"

namespace zolt::services {

namespace {

constexpr size_t kInfo = coop::kNetworkInfoSize;

// Where the records sit in the raw data. The private forms put a security
// parameter after the security config.
constexpr size_t kSecurityAt = 0;
// The plain form: security fills 0 to 67, user 68 to 115, the version 116 to 119, and the network
// config starts at 120.
constexpr size_t kUserAt = kSecurityAt + coop::kSecurityConfigSize;
constexpr size_t kVersionAt = kUserAt + coop::kUserConfigSize;
constexpr size_t kNetworkAt = kVersionAt + 4;
constexpr size_t kPrivateParameterAt = kSecurityAt + coop::kSecurityConfigSize;
// The 32-byte parameter at 68 pushes the rest back by 32: user at 100, version at 148, network
// config at 152.
constexpr size_t kPrivateUserAt = kPrivateParameterAt + sizeof(SecurityParameter);
constexpr size_t kPrivateVersionAt = kPrivateUserAt + coop::kUserConfigSize;
constexpr size_t kPrivateNetworkAt = kPrivateVersionAt + 4;
constexpr size_t kPrivateHostVersionAt = 180;
constexpr size_t kScanFilterAt = 8;
// Pins the offsets to the request layout, so a changed record size fails the build instead of
// shifting what is read. The host version and scan filter offsets are plain numbers and are not
// checked here.
static_assert(kVersionAt == 116 && kNetworkAt == 120 && kPrivateUserAt == 100 && kPrivateNetworkAt == 152);

// The record at `offset` of the raw data, zeros past its end.
template <class Record>
Record record_at(const ipc::Request& rq, size_t offset) {
  // The braces zero the record first, so bytes a short request does not supply are not left
  // undefined.
  Record r{};
  rq.arg_bytes(offset, r.data(), r.size());
  return r;
}

template <class Record>
void push_record(ipc::Response& rs, const Record& r) {
  rs.data.insert(rs.data.end(), r.begin(), r.end());
}

// Security sits at offset 0 in both forms, so only the other two offsets are passed: 68 and 120
// for the plain form, 100 and 152 for the private one.
CreateNetworkArgs create_args(const ipc::Request& rq, size_t user_at, size_t network_at) {
  CreateNetworkArgs a;
  a.security = record_at<SecurityConfig>(rq, kSecurityAt);
  a.user = record_at<UserConfig>(rq, user_at);
  a.network = record_at<NetworkConfig>(rq, network_at);
  return a;
}

}  // namespace

void LdnBackEnd::cmd(ipc::Service& service, uint32_t id, const char* name, Command command) {
  // The back end must already be owned by a shared_ptr, or shared_from_this throws. The handler
  // also keeps name as a bare pointer, so the text has to outlive the service's use of the
  // handler.
  std::weak_ptr<LdnBackEnd> weak = shared_from_this();
  service.add_cmd(id, name, [weak, id, name, command](ipc::Request& rq, ipc::Response& rs) -> uint32_t {
    note(id, name);
    // The strong reference lasts for the whole command, so the back end cannot be destroyed in the
    // middle of it.
    const std::shared_ptr<LdnBackEnd> b = weak.lock();
    if (!b) return kLdnBackEndGone;
    std::mutex* lock = b->command_lock();
    if (!lock) return command(*b, rq, rs);
    // Declared after b and so released before it: the mutex is unlocked while the back end that
    // supplied it is still alive.
    std::lock_guard<std::mutex> g(*lock);
    return command(*b, rq, rs);
  });
}

namespace ldn_cmd {

uint32_t get_state(LdnBackEnd& b, ipc::Request&, ipc::Response& rs) {
  rs.push(b.state());
  return 0;
}

uint32_t get_network_info(LdnBackEnd& b, ipc::Request& rq, ipc::Response&) {
  NetworkInfo info;
  // On an error the game's buffer is not written; the other getters with a result code likewise
  // add nothing to the response.
  if (const uint32_t rc = b.network_info(&info)) return rc;
  rq.copy_out(0, info.data(), info.size());
  return 0;
}

uint32_t get_ipv4(LdnBackEnd& b, ipc::Request&, ipc::Response& rs) {
  uint32_t address = 0, mask = 0;
  if (const uint32_t rc = b.ipv4(&address, &mask)) return rc;
  rs.push(address);
  rs.push(mask);
  return 0;
}

uint32_t get_disconnect_reason(LdnBackEnd& b, ipc::Request&, ipc::Response& rs) {
  // The reason travels as data, so the command itself succeeds whatever it is.
  rs.push(b.disconnect_reason());
  return 0;
}

uint32_t get_security_parameter(LdnBackEnd& b, ipc::Request&, ipc::Response& rs) {
  SecurityParameter out{};
  if (const uint32_t rc = b.security_parameter(&out)) return rc;
  push_record(rs, out);
  return 0;
}

uint32_t get_network_config(LdnBackEnd& b, ipc::Request&, ipc::Response& rs) {
  NetworkConfig out{};
  if (const uint32_t rc = b.network_config(&out)) return rc;
  push_record(rs, out);
  return 0;
}

uint32_t attach_event(LdnBackEnd& b, ipc::Request&, ipc::Response& rs) {
  rs.copy_handles.push_back(b.state_event());
  return 0;
}

uint32_t get_latest_update(LdnBackEnd& b, ipc::Request& rq, ipc::Response&) {
  NetworkInfo info;
  NodeChanges changes{};
  // A successful call has already cleared the changes in the back end, so these are the only copy
  // and must reach the buffer below.
  if (const uint32_t rc = b.latest_update(&info, &changes)) return rc;
  rq.copy_out(0, info.data(), info.size());
  // One 8-byte entry per node, its change byte first.
  uint8_t entries[8 * 8] = {};
  // Node 2 with change 3 sets entries[16] to 3 and leaves bytes 17 to 23 zero; the eight entries
  // make 64 bytes.
  for (size_t n = 0; n < changes.size(); ++n) entries[8 * n] = changes[n];
  rq.copy_out(1, entries, sizeof entries);
  return 0;
}

uint32_t scan(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs) {
  // The filter is taken whole or not at all: a request that ends inside it gives an all-zero
  // filter, where record_at alone would give a partly filled one.
  const ScanFilter filter = rq.has_arg(kScanFilterAt, sizeof(ScanFilter)) ? record_at<ScanFilter>(rq, kScanFilterAt)
                                                                          : ScanFilter{};
  const ipc::Buffer out = rq.out_buffer();
  // Rounded down to whole records, so room for two and a half counts as two. Without a buffer the
  // capacity is 0 and the back end is still asked.
  const size_t capacity = out.address != 0 ? static_cast<size_t>(out.size / kInfo) : 0;
  std::vector<uint8_t> found;
  if (const uint32_t rc = b.scan(filter, capacity, &found)) return rc;
  out.write(0, found.data(), found.size());
  // The count is in records, not bytes, and relies on the back end appending whole ones.
  rs.push(static_cast<uint32_t>(found.size() / kInfo));
  return 0;
}

uint32_t accept(LdnBackEnd&, ipc::Request&, ipc::Response&) { return 0; }

uint32_t open_access_point(LdnBackEnd& b, ipc::Request&, ipc::Response&) { return b.open_access_point(); }

uint32_t close_access_point(LdnBackEnd& b, ipc::Request&, ipc::Response&) { return b.close_access_point(); }

uint32_t create_network(LdnBackEnd& b, ipc::Request& rq, ipc::Response&) {
  return b.create_network(create_args(rq, kUserAt, kNetworkAt));
}

uint32_t create_network_private(LdnBackEnd& b, ipc::Request& rq, ipc::Response&) {
  return b.create_network_private(create_args(rq, kPrivateUserAt, kPrivateNetworkAt));
}

uint32_t destroy_network(LdnBackEnd& b, ipc::Request&, ipc::Response&) { return b.destroy_network(); }

uint32_t reject(LdnBackEnd& b, ipc::Request& rq, ipc::Response&) { return b.reject(rq.arg<uint32_t>(0)); }

uint32_t set_advertise_data(LdnBackEnd& b, ipc::Request& rq, ipc::Response&) {
  const ipc::Buffer in = rq.in_buffer();
  const size_t size = in.address != 0 ? static_cast<size_t>(in.size) : 0;
  // Checked before the bytes are copied, so the size a game claims cannot force a large
  // allocation, and the back end gets no more than it is promised.
  if (size > coop::kAdvertiseMax) return coop::kLdnBadArgument;
  const std::vector<uint8_t> data = in.bytes(size);
  // The level is tested first because building the hex text costs time even when the line would be
  // dropped.
  if (log_enabled(LogLevel::debug)) {
    logf(LogLevel::debug, "net", "ldn: SetAdvertiseData %zu bytes: %s", size, hex_head(data.data(), size).c_str());
  }
  return b.set_advertise_data(data);
}

uint32_t set_accept_policy(LdnBackEnd& b, ipc::Request& rq, ipc::Response&) {
  return b.set_accept_policy(rq.arg<uint8_t>(0));
}

uint32_t accept_filter(LdnBackEnd& b, ipc::Request&, ipc::Response&) { return b.accept_filter(); }

uint32_t open_station(LdnBackEnd& b, ipc::Request&, ipc::Response&) { return b.open_station(); }

uint32_t close_station(LdnBackEnd& b, ipc::Request&, ipc::Response&) { return b.close_station(); }

uint32_t connect(LdnBackEnd& b, ipc::Request& rq, ipc::Response&) {
  ConnectArgs a;
  // The network info comes in a buffer, while the other records are in the raw data.
  rq.in_buffer().read(0, a.info.data(), a.info.size());
  a.security = record_at<SecurityConfig>(rq, kSecurityAt);
  a.user = record_at<UserConfig>(rq, kUserAt);
  a.version = rq.arg<uint32_t>(kVersionAt);
  return b.connect(a);
}

uint32_t connect_private(LdnBackEnd& b, ipc::Request& rq, ipc::Response&) {
  ConnectPrivateArgs a;
  a.security = record_at<SecurityConfig>(rq, kSecurityAt);
  // The parameter takes the place of the network info here, so no buffer is read.
  a.parameter = record_at<SecurityParameter>(rq, kPrivateParameterAt);
  a.user = record_at<UserConfig>(rq, kPrivateUserAt);
  a.version = rq.arg<uint32_t>(kPrivateVersionAt);
  // Read as 16 bits, unlike the 32-bit version at 148.
  a.host_version = rq.arg<uint16_t>(kPrivateHostVersionAt);
  return b.connect_private(a);
}

uint32_t disconnect(LdnBackEnd& b, ipc::Request&, ipc::Response&) { return b.disconnect(); }

uint32_t initialize(LdnBackEnd& b, ipc::Request&, ipc::Response&) { return b.initialize(); }

uint32_t finalize(LdnBackEnd& b, ipc::Request&, ipc::Response&) { return b.finalize(); }

}  // namespace ldn_cmd

}  // namespace zolt::services
