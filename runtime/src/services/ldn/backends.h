// The typed interface behind the local-wireless front and its two back ends:
// the native one, which turns each operation into one call of the co-op
// node, and the link-play one over the relay. The front decodes each
// request once (ldn_cmd) and calls the operation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/service.h"
#include "net/coop/cldn.h"

namespace zolt::vnet {
class Lobby;
class HoldLink;
struct Room;
struct FoundRelay;
struct RelayOptions;
}  // namespace zolt::vnet

namespace zolt::services {

struct CoopNode;

// The answer of a handler whose back end is gone.
inline constexpr uint32_t kLdnBackEndGone = 0xCB | (32u << 9);

// What the front decodes of a request, once, for either back end.
using NetworkInfo = std::array<uint8_t, coop::kNetworkInfoSize>;
using SecurityConfig = std::array<uint8_t, coop::kSecurityConfigSize>;
using UserConfig = std::array<uint8_t, coop::kUserConfigSize>;
using NetworkConfig = std::array<uint8_t, coop::kNetworkConfigSize>;
using ScanFilter = std::array<uint8_t, coop::kScanFilterSize>;
using SecurityParameter = std::array<uint8_t, 32>;
// Per node: bit 0 joined, bit 1 left, since the last update.
using NodeChanges = std::array<uint8_t, 8>;

struct CreateNetworkArgs {
  SecurityConfig security{};
  UserConfig user{};
  NetworkConfig network{};
};

struct ConnectArgs {
  NetworkInfo info{};
  SecurityConfig security{};
  UserConfig user{};
  uint32_t version = 0;
};

struct ConnectPrivateArgs {
  SecurityConfig security{};
  SecurityParameter parameter{};
  UserConfig user{};
  uint32_t version = 0;
  uint16_t host_version = 0;
};

// A local-wireless back end: each operation of the service, its arguments
// decoded, its answer the result code and the values it fills in.
class LdnBackEnd : public std::enable_shared_from_this<LdnBackEnd> {
 public:
  // The front's handler of one command: decodes, calls, encodes.
  using Command = uint32_t (*)(LdnBackEnd& backend, ipc::Request& rq, ipc::Response& rs);

  virtual ~LdnBackEnd() = default;
  // Registers command `id` on `service`: the first use is noted, then the
  // back end answers while it lives (the handler holds it weakly).
  void cmd(ipc::Service& service, uint32_t id, const char* name, Command command);

  virtual uint32_t state() = 0;
  virtual uint32_t network_info(NetworkInfo* out) = 0;
  virtual uint32_t ipv4(uint32_t* address, uint32_t* mask) = 0;
  virtual uint16_t disconnect_reason() = 0;
  virtual uint32_t security_parameter(SecurityParameter* out) = 0;
  virtual uint32_t network_config(NetworkConfig* out) = 0;
  // A new handle of the state-change event.
  virtual uint32_t state_event() = 0;
  // The network info and the node changes since the last update, which it clears.
  virtual uint32_t latest_update(NetworkInfo* info, NodeChanges* changes) = 0;
  // Appends at most `capacity` network infos that pass `filter` to `found`.
  virtual uint32_t scan(const ScanFilter& filter, size_t capacity, std::vector<uint8_t>* found) = 0;
  virtual uint32_t open_access_point() = 0;
  virtual uint32_t close_access_point() = 0;
  virtual uint32_t create_network(const CreateNetworkArgs& args) = 0;
  virtual uint32_t create_network_private(const CreateNetworkArgs& args) = 0;
  virtual uint32_t destroy_network() = 0;
  virtual uint32_t reject(uint32_t ip) = 0;
  // At most coop::kAdvertiseMax bytes: the front refuses more.
  virtual uint32_t set_advertise_data(const std::vector<uint8_t>& data) = 0;
  virtual uint32_t set_accept_policy(uint8_t policy) = 0;
  virtual uint32_t accept_filter() = 0;
  virtual uint32_t open_station() = 0;
  virtual uint32_t close_station() = 0;
  virtual uint32_t connect(const ConnectArgs& args) = 0;
  virtual uint32_t connect_private(const ConnectPrivateArgs& args) = 0;
  virtual uint32_t disconnect() = 0;
  virtual uint32_t initialize() = 0;
  virtual uint32_t finalize() = 0;

 protected:
  // Held around each command the front runs; null for none.
  virtual std::mutex* command_lock() { return nullptr; }
};

// The front's commands, one per operation, as the service's table names them.
namespace ldn_cmd {
uint32_t get_state(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t get_network_info(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t get_ipv4(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t get_disconnect_reason(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t get_security_parameter(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t get_network_config(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t attach_event(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t get_latest_update(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t scan(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
// Settings the console keeps and no back end needs.
uint32_t accept(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t open_access_point(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t close_access_point(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t create_network(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t create_network_private(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t destroy_network(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t reject(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t set_advertise_data(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t set_accept_policy(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t accept_filter(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t open_station(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t close_station(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t connect(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t connect_private(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t disconnect(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t initialize(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
uint32_t finalize(LdnBackEnd& b, ipc::Request& rq, ipc::Response& rs);
}  // namespace ldn_cmd

class NativeLdn final : public LdnBackEnd {
 public:
  explicit NativeLdn(CoopNode* node) : node_(node) {}
  // Ends the node's network state and forgets what was cached of it.
  void close();
  CoopNode* node() const { return node_; }

  uint32_t state() override;
  uint32_t network_info(NetworkInfo* out) override;
  uint32_t ipv4(uint32_t* address, uint32_t* mask) override;
  uint16_t disconnect_reason() override;
  uint32_t security_parameter(SecurityParameter* out) override;
  uint32_t network_config(NetworkConfig* out) override;
  uint32_t state_event() override;
  uint32_t latest_update(NetworkInfo* info, NodeChanges* changes) override;
  uint32_t scan(const ScanFilter& filter, size_t capacity, std::vector<uint8_t>* found) override;
  uint32_t open_access_point() override;
  uint32_t close_access_point() override;
  uint32_t create_network(const CreateNetworkArgs& args) override;
  uint32_t create_network_private(const CreateNetworkArgs& args) override;
  uint32_t destroy_network() override;
  uint32_t reject(uint32_t ip) override;
  uint32_t set_advertise_data(const std::vector<uint8_t>& data) override;
  uint32_t set_accept_policy(uint8_t policy) override;
  uint32_t accept_filter() override;
  uint32_t open_station() override;
  uint32_t close_station() override;
  uint32_t connect(const ConnectArgs& args) override;
  uint32_t connect_private(const ConnectPrivateArgs& args) override;
  uint32_t disconnect() override;
  uint32_t initialize() override;
  uint32_t finalize() override;

  // Notes which node entries appeared and went away since the last look.
  void saw(const NetworkInfo& info);
  void forget();

 private:
  // Forgets the node tracking unless the state still shows a network.
  void forget_unless_in_network();

  CoopNode* node_;
  std::mutex lock_;
  uint32_t seen_[8] = {};
  uint8_t seen_mac_[8][6] = {};
  NodeChanges changes_{};
};

// The link-play back end: rooms on a relay stand for networks.
class Ldn final : public LdnBackEnd {
 public:
  explicit Ldn(bool native_configured);
  ~Ldn() override;
  // Leaves any network and closes the relay session.
  void shutdown();
  bool native_configured() const { return native_configured_; }

  uint32_t state() override;
  uint32_t network_info(NetworkInfo* out) override;
  uint32_t ipv4(uint32_t* address, uint32_t* mask) override;
  uint16_t disconnect_reason() override;
  uint32_t security_parameter(SecurityParameter* out) override;
  uint32_t network_config(NetworkConfig* out) override;
  uint32_t state_event() override;
  uint32_t latest_update(NetworkInfo* info, NodeChanges* changes) override;
  uint32_t scan(const ScanFilter& filter, size_t capacity, std::vector<uint8_t>* found) override;
  uint32_t open_access_point() override;
  uint32_t close_access_point() override;
  uint32_t create_network(const CreateNetworkArgs& args) override;
  uint32_t create_network_private(const CreateNetworkArgs& args) override;
  uint32_t destroy_network() override;
  uint32_t reject(uint32_t ip) override;
  uint32_t set_advertise_data(const std::vector<uint8_t>& data) override;
  uint32_t set_accept_policy(uint8_t policy) override;
  uint32_t accept_filter() override;
  uint32_t open_station() override;
  uint32_t close_station() override;
  uint32_t connect(const ConnectArgs& args) override;
  uint32_t connect_private(const ConnectPrivateArgs& args) override;
  uint32_t disconnect() override;
  uint32_t initialize() override;
  uint32_t finalize() override;

  // Hosting and joining: result codes.
  uint32_t create(const uint8_t* security, const uint8_t* user, const uint8_t* config);
  uint32_t join(uint32_t room_id, uint64_t tag, uint16_t host_version, const uint8_t* security, const uint8_t* user,
                uint16_t version);
  void adopt(std::shared_ptr<vnet::Lobby> client);
  void apply_room(const vnet::Room& room);
  void admit_read();
  void set_state(uint32_t state);
  void leave_network(uint32_t state, uint16_t reason);

  const std::shared_ptr<vnet::Lobby>& lobby_for_tests() const { return lobby_; }

 protected:
  // Link-play commands run one at a time.
  std::mutex* command_lock() override;

 private:
  struct Fields;
  void install_events(const std::shared_ptr<vnet::Lobby>& client);
  void on_room(const vnet::Room& room);
  void on_left(uint16_t relay_reason);
  void set_state_locked(uint32_t state);
  void apply_room_locked(const vnet::Room& room);

  bool native_configured_;
  std::unique_ptr<Fields> f_;
  std::shared_ptr<vnet::Lobby> lobby_;
};

// What link-play tests replace: the relay clients, the LAN search, the clock
// of the discovery cache.
namespace linkplay_detail {
using LobbyFactory = std::function<std::shared_ptr<vnet::Lobby>(const vnet::RelayOptions&)>;
void set_lobby_factory(LobbyFactory make);
// The LAN search for relays; empty: the broadcast probe on port 39660.
using RelayFinder = std::function<std::vector<vnet::FoundRelay>(int timeout_ms)>;
void set_relay_finder(RelayFinder find);
// Where the probe goes (host order) when no finder is set; empty: broadcast.
void set_search_targets(std::vector<uint32_t> targets);
// The port auto hosts listen on and the LAN search probes; 39660 unless a
// test says, so runs side by side on one machine do not meet.
void set_relay_port(uint16_t port);
// Where the in-process relay listens (host order); 0, every address, unless a test says.
void set_hosting_address(uint32_t ip);
// How many LAN probes ran.
int probes_for_tests();
// Forgets the process-wide relay set-up and the discovery cache.
void reset_for_tests();
// The version sent to the relay for the game's version.
uint16_t wire_version(uint16_t version);
// The channel, BSSID and session id of a room's NetworkInfo.
void make_info(const vnet::Room& room, uint8_t policy, uint32_t own_ip, const std::string& own_name, uint64_t tag,
               uint8_t* out);
uint64_t relay_tag(const std::string& server_version);
// The result of a relay client's join error.
// `scanned` is the room's version as the last scan saw it, -1 when unseen.
uint32_t join_result(int error, uint32_t room_id, int scanned, uint16_t version, uint16_t host_version);
}  // namespace linkplay_detail

// The first 128 bytes at most as hexadecimal pairs for a log line.
std::string hex_head(const uint8_t* data, size_t size);

}  // namespace zolt::services
