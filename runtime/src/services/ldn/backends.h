// The two back ends behind the local-wireless front: the native one, which
// turns each command into one operation of the co-op node, and the link-play
// one over the relay. Both register the same handler set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/service.h"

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

// The handler set both back ends offer, each answer its own.
class LdnHandlers {
 public:
  virtual ~LdnHandlers() = default;
  virtual uint32_t get_state(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t get_network_info(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t get_ipv4(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t get_disconnect_reason(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t get_security_parameter(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t get_network_config(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t attach_event(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t get_latest_update(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t scan(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t accept(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t open_access_point(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t close_access_point(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t create_network(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t create_network_private(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t destroy_network(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t reject(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t set_advertise_data(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t set_accept_policy(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t accept_filter(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t open_station(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t close_station(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t connect(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t connect_private(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t disconnect(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t initialize(ipc::Request&, ipc::Response&) = 0;
  virtual uint32_t finalize(ipc::Request&, ipc::Response&) = 0;
};

template <class B>
using LdnHandler = uint32_t (B::*)(ipc::Request&, ipc::Response&);

class NativeLdn final : public LdnHandlers, public std::enable_shared_from_this<NativeLdn> {
 public:
  explicit NativeLdn(CoopNode* node) : node_(node) {}
  // Registers command `id` on `service`: the first use is noted, then the
  // back end answers while it lives (the handler holds it weakly).
  void cmd(ipc::Service& service, uint32_t id, const char* name, LdnHandler<LdnHandlers> handler);
  // Ends the node's network state and forgets what was cached of it.
  void close();
  CoopNode* node() const { return node_; }

  uint32_t get_state(ipc::Request&, ipc::Response&) override;
  uint32_t get_network_info(ipc::Request&, ipc::Response&) override;
  uint32_t get_ipv4(ipc::Request&, ipc::Response&) override;
  uint32_t get_disconnect_reason(ipc::Request&, ipc::Response&) override;
  uint32_t get_security_parameter(ipc::Request&, ipc::Response&) override;
  uint32_t get_network_config(ipc::Request&, ipc::Response&) override;
  uint32_t attach_event(ipc::Request&, ipc::Response&) override;
  uint32_t get_latest_update(ipc::Request&, ipc::Response&) override;
  uint32_t scan(ipc::Request&, ipc::Response&) override;
  uint32_t accept(ipc::Request&, ipc::Response&) override;
  uint32_t open_access_point(ipc::Request&, ipc::Response&) override;
  uint32_t close_access_point(ipc::Request&, ipc::Response&) override;
  uint32_t create_network(ipc::Request&, ipc::Response&) override;
  uint32_t create_network_private(ipc::Request&, ipc::Response&) override;
  uint32_t destroy_network(ipc::Request&, ipc::Response&) override;
  uint32_t reject(ipc::Request&, ipc::Response&) override;
  uint32_t set_advertise_data(ipc::Request&, ipc::Response&) override;
  uint32_t set_accept_policy(ipc::Request&, ipc::Response&) override;
  uint32_t accept_filter(ipc::Request&, ipc::Response&) override;
  uint32_t open_station(ipc::Request&, ipc::Response&) override;
  uint32_t close_station(ipc::Request&, ipc::Response&) override;
  uint32_t connect(ipc::Request&, ipc::Response&) override;
  uint32_t connect_private(ipc::Request&, ipc::Response&) override;
  uint32_t disconnect(ipc::Request&, ipc::Response&) override;
  uint32_t initialize(ipc::Request&, ipc::Response&) override;
  uint32_t finalize(ipc::Request&, ipc::Response&) override;

  // Notes which node entries appeared and went away since the last look.
  void saw(const uint8_t* info);
  void forget();

 private:
  // Forgets the node tracking unless the state still shows a network.
  void forget_unless_in_network();

  CoopNode* node_;
  std::mutex lock_;
  uint32_t seen_[8] = {};
  uint8_t seen_mac_[8][6] = {};
  uint8_t changes_[8] = {};
};

// The link-play back end: rooms on a relay stand for networks.
class Ldn final : public LdnHandlers, public std::enable_shared_from_this<Ldn> {
 public:
  explicit Ldn(bool native_configured);
  ~Ldn() override;
  void cmd(ipc::Service& service, uint32_t id, const char* name, LdnHandler<LdnHandlers> handler);
  // Leaves any network and closes the relay session.
  void shutdown();
  bool native_configured() const { return native_configured_; }

  uint32_t get_state(ipc::Request&, ipc::Response&) override;
  uint32_t get_network_info(ipc::Request&, ipc::Response&) override;
  uint32_t get_ipv4(ipc::Request&, ipc::Response&) override;
  uint32_t get_disconnect_reason(ipc::Request&, ipc::Response&) override;
  uint32_t get_security_parameter(ipc::Request&, ipc::Response&) override;
  uint32_t get_network_config(ipc::Request&, ipc::Response&) override;
  uint32_t attach_event(ipc::Request&, ipc::Response&) override;
  uint32_t get_latest_update(ipc::Request&, ipc::Response&) override;
  uint32_t scan(ipc::Request&, ipc::Response&) override;
  uint32_t accept(ipc::Request&, ipc::Response&) override;
  uint32_t open_access_point(ipc::Request&, ipc::Response&) override;
  uint32_t close_access_point(ipc::Request&, ipc::Response&) override;
  uint32_t create_network(ipc::Request&, ipc::Response&) override;
  uint32_t create_network_private(ipc::Request&, ipc::Response&) override;
  uint32_t destroy_network(ipc::Request&, ipc::Response&) override;
  uint32_t reject(ipc::Request&, ipc::Response&) override;
  uint32_t set_advertise_data(ipc::Request&, ipc::Response&) override;
  uint32_t set_accept_policy(ipc::Request&, ipc::Response&) override;
  uint32_t accept_filter(ipc::Request&, ipc::Response&) override;
  uint32_t open_station(ipc::Request&, ipc::Response&) override;
  uint32_t close_station(ipc::Request&, ipc::Response&) override;
  uint32_t connect(ipc::Request&, ipc::Response&) override;
  uint32_t connect_private(ipc::Request&, ipc::Response&) override;
  uint32_t disconnect(ipc::Request&, ipc::Response&) override;
  uint32_t initialize(ipc::Request&, ipc::Response&) override;
  uint32_t finalize(ipc::Request&, ipc::Response&) override;

  // Hosting and joining: result codes.
  uint32_t create(const uint8_t* security, const uint8_t* user, const uint8_t* config);
  uint32_t join(uint32_t room_id, uint64_t tag, uint16_t host_version, const uint8_t* security, const uint8_t* user,
                uint16_t version);
  void adopt(std::shared_ptr<vnet::Lobby> client);
  void apply_room(const vnet::Room& room);
  void admit_read();
  void set_state(uint32_t state);
  void leave_network(uint32_t state, uint16_t reason);

  uint32_t state();
  const std::shared_ptr<vnet::Lobby>& lobby_for_tests() const { return lobby_; }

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

// Bytes [offset, offset + size) of the raw input, zeros past its end.
void raw_part(const ipc::Request& rq, size_t offset, uint8_t* out, size_t size);

// The first 128 bytes at most as hexadecimal pairs for a log line.
std::string hex_head(const uint8_t* data, size_t size);

}  // namespace zolt::services
