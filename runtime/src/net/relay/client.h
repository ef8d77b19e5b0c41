// One game process's side of the relay: a lobby to list, create, join and
// leave rooms, and a link that carries the game's datagrams through the
// relay, over TCP or, once the relay has proved it, over UDP.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/link.h"
#include "net/relay/sockets.h"
#include "net/wire.h"

namespace zolt::vnet {

struct RelayOptions {
  std::string server;
  uint16_t port = 39660;
  std::string nickname = "Player";
  std::string password;
  std::string build;  // empty: build_stamp()
  Key16 room_key{};
  int32_t timeout_ms = 5000;
  int32_t keepalive_ms = 5000;
  bool udp = true;
  uint16_t udp_port = 0;  // not 0: used instead of the granted port

  // Timers of the reconnect throttle and the UDP path; tests shorten them.
  int32_t retry_ms = 3000;
  int32_t udp_silence_ms = 15000;
  int32_t probe_slow_ms = 5000;
  int32_t probe_fast_window_ms = 3000;
};

struct RoomConfig {
  uint64_t comm_id = 0;
  uint16_t scene_id = 0;
  uint16_t game_version = 0;
  uint8_t max_nodes = 0;
  uint8_t security_mode = 0;
  Key16 passphrase{};
  std::vector<uint8_t> advertise;  // the first 384 bytes are sent
};

struct Joined {
  uint32_t room_id = 0;
  uint32_t ip = 0;
  uint8_t node = 0;
};

struct LobbyEvents {
  std::function<void(const Room&)> room_changed;
  std::function<void(LeftReason)> left;
};

class Lobby {
 public:
  virtual ~Lobby() = default;
  virtual int connect() = 0;
  virtual bool connected() = 0;
  virtual int scan(uint64_t comm_id, uint16_t scene_id, std::vector<Room>* out) = 0;
  virtual int create(const RoomConfig& config, Joined* out) = 0;
  virtual int join(uint32_t room_id, int16_t game_version, const Key16& passphrase, Joined* out) = 0;
  virtual void leave() = 0;
  virtual int set_advertise(const std::vector<uint8_t>& data) = 0;
  virtual int reject(uint32_t ip) = 0;
  virtual Room room() = 0;
  virtual bool in_room() = 0;
  virtual std::shared_ptr<Link> link() = 0;
  virtual void set_events(LobbyEvents events) = 0;
  virtual bool udp_active() = 0;
  virtual std::string server_version() = 0;
  virtual uint32_t local_ip() const = 0;
  virtual bool send(const Datagram& d) = 0;
  // Ends the connection and leaves the room; the next request reconnects.
  virtual void disconnect() = 0;
};

// Nothing connects yet. Dropping the last reference disconnects; the
// client's threads keep what they use alive until they have ended.
std::shared_ptr<Lobby> make_relay_client(const RelayOptions& options);

namespace relay_detail {
// Runs the reader's frame handling over `data` as the relay's frames would
// arrive, with no socket: what a fuzzer drives. A frame of type 0 carries a
// UDP packet from the relay instead, one of type 0xFF opens a request whose
// answer type is its first byte. Returns the number of frames handled.
size_t client_handle_stream(const uint8_t* data, size_t size);
}  // namespace relay_detail

}  // namespace zolt::vnet
