// A relay client that answers as a link-play test says, and the raw input
// of the back end's commands called directly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/service.h"
#include "net/link.h"
#include "net/relay/client.h"
#include "net/wire.h"

namespace linkplaykit {

namespace vnet = zolt::vnet;

// Stands in for the relay so that link-play code runs with no server and no traffic: QuietLink
// reports every datagram as sent and drops it, and FakeLobby answers from its public fields. A
// test sets rooms, errors or a delay before a call, and afterwards reads the counters and the
// recorded arguments. Events go the other way: the code under test registers callbacks with
// set_events, and the test triggers them with fire_room and fire_left. Request and create_raw
// supply the bytes for calling a command directly, without IPC.
class QuietLink final : public vnet::Link {
 public:
  uint32_t local_ip() const override { return 0; }
  bool send(const vnet::Datagram&) override { return true; }
};

// A relay client that answers as the test says.
class FakeLobby final : public vnet::Lobby {
 public:
  explicit FakeLobby(vnet::RelayOptions o) : options(std::move(o)) {}
  int connect() override { return 0; }
  bool connected() override { return true; }
  int scan(uint64_t, uint16_t, std::vector<vnet::Room>* out) override {
    // Counted before the delay, so a test can wait for scans to rise and know that a scan is in
    // progress.
    scans++;
    if (scan_delay.count()) std::this_thread::sleep_for(scan_delay);
    *out = rooms;
    return 0;
  }
  // The config is recorded even when create_error makes the call fail. Success answers as member
  // 1, node 0, but leaves current alone, so in_room() does not change through this call.
  int create(const vnet::RoomConfig& config, vnet::Joined* out) override {
    created = config;
    if (create_error) return create_error;
    *out = {room_id, vnet::member_ip(room_id, 1), 0};
    return 0;
  }
  // On success the caller becomes member 2, node 1, beside a host as member 1, node 0. An error
  // returns before current is touched. The MAC takes the low byte of the room id: room 0x107 gives
  // 7.
  int join(uint32_t room, int16_t version, const vnet::Key16&, vnet::Joined* out) override {
    joined_version = static_cast<uint16_t>(version);
    if (join_error) return join_error;
    *out = {room, vnet::member_ip(room, 2), 1};
    current.room_id = room;
    current.nodes = {{0, vnet::member_ip(room, 1), vnet::member_mac(static_cast<uint8_t>(room), 1), "host"},
                     {1, vnet::member_ip(room, 2), vnet::member_mac(static_cast<uint8_t>(room), 2), "me"}};
    return 0;
  }
  void leave() override { leaves++; }
  int set_advertise(const std::vector<uint8_t>&) override { return 0; }
  int reject(uint32_t ip) override {
    rejected = ip;
    return 0;
  }
  vnet::Room room() override { return current; }
  // Room id 0 means no room. leave() just counts, so current stays as join() or the test set it.
  bool in_room() override { return current.room_id != 0; }
  std::shared_ptr<vnet::Link> link() override { return link_; }
  void set_events(vnet::LobbyEvents e) override {
    std::lock_guard<std::mutex> g(lock);
    events = std::move(e);
  }
  bool udp_active() override { return false; }
  std::string server_version() override { return version; }
  uint32_t local_ip() const override { return 0; }
  bool send(const vnet::Datagram&) override { return true; }
  void disconnect() override {}

  // The callbacks are copied under the lock and called after it is released; a callback that calls
  // set_events would otherwise deadlock on the non-recursive mutex.
  void fire_room(const vnet::Room& r) {
    vnet::LobbyEvents e;
    {
      std::lock_guard<std::mutex> g(lock);
      e = events;
    }
    if (e.room_changed) e.room_changed(r);
  }
  void fire_left(vnet::LeftReason r) {
    vnet::LobbyEvents e;
    {
      std::lock_guard<std::mutex> g(lock);
      e = events;
    }
    if (e.left) e.left(r);
  }

  vnet::RelayOptions options;
  // Guards events; the other fields are read and written without it.
  std::mutex lock;
  vnet::LobbyEvents events;
  std::vector<vnet::Room> rooms;
  std::chrono::milliseconds scan_delay{0};
  std::atomic<int> scans{0};
  int create_error = 0, join_error = 0, leaves = 0;
  uint32_t room_id = 7, rejected = 0;
  uint16_t joined_version = 0;
  vnet::RoomConfig created;
  vnet::Room current;
  std::string version = "fake relay 1";
  std::shared_ptr<vnet::Link> link_ = std::make_shared<QuietLink>();
};

// rq points into raw, so raw must not be resized while rq is in use, and a copy's rq would still
// point at the source's bytes.
struct Request {
  std::vector<uint8_t> raw;
  zolt::ipc::Request rq;
  zolt::ipc::Response rs;
  explicit Request(std::vector<uint8_t> bytes = {}) : raw(std::move(bytes)) {
    rq.data = raw.data();
    rq.size = raw.size();
  }
};

// pass_size is written as given, with no passphrase bytes behind it, so a test can state a length
// that fits or one that does not. The id starts at 120, the node maximum is at 138 and the version
// at 140.
inline std::vector<uint8_t> create_raw(uint8_t max, uint16_t pass_size, uint16_t version = 3) {
  std::vector<uint8_t> raw(152, 0);
  raw[0] = 1;
  std::memcpy(raw.data() + 2, &pass_size, 2);
  std::memcpy(raw.data() + 68, "host", 4);
  const uint64_t id = 0x0100ABCD00001234ull;
  std::memcpy(raw.data() + 120, &id, 8);
  raw[120 + 18] = max;
  std::memcpy(raw.data() + 120 + 20, &version, 2);
  return raw;
}

}  // namespace linkplaykit
