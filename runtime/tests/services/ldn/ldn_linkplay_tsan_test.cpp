// The link-play back end under ThreadSanitizer: room events arriving on the
// relay client's threads while the game's thread reads the node table,
// hosts and leaves, and a relay scan thread that answers after Scan gave up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "linkplay_kit.h"
#include "net/relay/sockets.h"
#include "services/ldn/backends.h"
#include "services/ldn/ldn.h"

namespace {

using namespace zolt::services;
using namespace linkplaykit;

// Pits the game's commands against a relay played by another thread, so that ThreadSanitizer can
// see unguarded sharing; the assertions only check end states. SetUp points the back end at a
// factory that builds a FakeLobby and also stores it in made_, which lets a test fire events into
// the lobby, or read its scan count, after the back end has dropped it. lock_ guards made_ between
// that factory and lobby().
class LinkplayThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    zolt::LogOptions o;
    o.path = "/dev/null";
    o.echo_stderr = 0;
    o.keep_previous = 0;
    zolt::log_init(o);
    zolt::config_clear();
    zolt::config_set("net", "protocol", "linkplay");
    linkplay_detail::reset_for_tests();
    linkplay_detail::set_lobby_factory([this](const vnet::RelayOptions& opt) {
      auto l = std::make_shared<FakeLobby>(opt);
      // Copied when the lobby is made, so a test must set delay_ before the command that makes
      // one.
      l->scan_delay = delay_;
      l->rooms = {vnet::Room{}};
      std::lock_guard<std::mutex> g(lock_);
      made_.push_back(l);
      return l;
    });
  }
  void TearDown() override {
    // The factory captured this; dropping it here keeps a later call from reaching a destroyed
    // fixture.
    linkplay_detail::set_lobby_factory({});
    linkplay_detail::set_relay_finder({});
  }
  std::shared_ptr<Ldn> initialized() {
    auto l = std::make_shared<Ldn>(false);
    Request r;
    EXPECT_EQ(ldn_cmd::initialize(*l, r.rq, r.rs), 0u);
    return l;
  }
  std::shared_ptr<FakeLobby> lobby() {
    std::lock_guard<std::mutex> g(lock_);
    return made_.empty() ? nullptr : made_[0];
  }

  std::chrono::milliseconds delay_{0};
  std::mutex lock_;
  std::vector<std::shared_ptr<FakeLobby>> made_;
};

TEST_F(LinkplayThreads, RoomEventsAgainstTheGamesCommands) {
  zolt::config_set("net", "server", "127.0.0.1:40000");
  auto l = initialized();
  auto fake = lobby();
  ASSERT_NE(fake, nullptr);
  Request open;
  ASSERT_EQ(ldn_cmd::open_access_point(*l, open.rq, open.rs), 0u);
  std::atomic<bool> stop{false};
  std::thread relay([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      vnet::Room room;
      room.room_id = 7;
      room.max_nodes = 8;
      room.nodes = {{0, vnet::member_ip(7, 1), vnet::member_mac(7, 1), "host"}};
      // The node count flips between 1 and 2, so successive rooms differ and the node table keeps
      // changing under the reader.
      if (i % 2) room.nodes.push_back({1, vnet::member_ip(7, 2), vnet::member_mac(7, 2), "guest"});
      fake->fire_room(room);
      // Rounds 0, 97, 194 and so on also end the room, the first one before the game may have
      // created anything.
      if (i % 97 == 0) fake->fire_left(vnet::LeftReason::server_stopped);
    }
  });
  std::vector<uint8_t> info(1152), changes(64);
  const auto raw = create_raw(8, 0);
  for (int i = 0; i < 300; ++i) {
    // The relay thread can change the state between this check and the create, so the command's
    // result is not asserted.
    if (l->state() == 2) {
      Request c(raw);
      ldn_cmd::create_network(*l, c.rq, c.rs);
    }
    Request u;
    u.rq.b.push_back({reinterpret_cast<uint64_t>(info.data()), info.size()});
    u.rq.b.push_back({reinterpret_cast<uint64_t>(changes.data()), changes.size()});
    ldn_cmd::get_latest_update(*l, u.rq, u.rs);
    // Rounds 49, 99 up to 299 destroy the network, which brings back state 2 for another create.
    if (i % 50 == 49) {
      Request d;
      ldn_cmd::destroy_network(*l, d.rq, d.rs);
    }
  }
  // The thread uses stop and fake by reference, so it is joined before Finalize and before these
  // locals end.
  stop = true;
  relay.join();
  Request f;
  EXPECT_EQ(ldn_cmd::finalize(*l, f.rq, f.rs), 0u);
  EXPECT_EQ(l->state(), 0u);
}

TEST_F(LinkplayThreads, ALateScanThreadWritesIntoAListStillAlive) {
  zolt::config_set("net", "server", "auto");
  delay_ = std::chrono::milliseconds(1800);
  linkplay_detail::set_relay_finder([](int) { return std::vector<vnet::FoundRelay>{{0x7F000001u, 40001, 1, "slow"}}; });
  std::atomic<int> scans{0};
  {
    auto l = initialized();
    Request open;
    ASSERT_EQ(ldn_cmd::open_station(*l, open.rq, open.rs), 0u);
    std::vector<uint8_t> out(1152);
    Request r(std::vector<uint8_t>(8, 0));
    r.rq.b.push_back({reinterpret_cast<uint64_t>(out.data()), out.size()});
    ASSERT_EQ(ldn_cmd::scan(*l, r.rq, r.rs), 0u);
  }  // the back end, its Scan frame and its buffer are gone
  auto fake = lobby();
  ASSERT_NE(fake, nullptr);
  // At most 3 seconds for the scan to be counted; made_ keeps the lobby alive meanwhile.
  for (int i = 0; i < 300 && fake->scans.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // past the late answer
  scans = fake->scans.load();
  EXPECT_EQ(scans.load(), 1);
}

}  // namespace
