// The two back ends behind the local-wireless front: the native one, which
// turns each command into one operation of the co-op node, and the link-play
// one over the relay, still in its least form (every handler answers as an
// unregistered command does). Both register the same handler set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <mutex>

#include "kernel/service.h"

namespace zolt::services {

struct CoopNode;

// The answer of a handler whose back end is gone.
inline constexpr uint32_t kLdnBackEndGone = 0xCB | (32u << 9);

// The handler set both back ends offer.
class LdnHandlers {
 public:
  virtual ~LdnHandlers() = default;
  virtual uint32_t get_state(ipc::Request&, ipc::Response&);
  virtual uint32_t get_network_info(ipc::Request&, ipc::Response&);
  virtual uint32_t get_ipv4(ipc::Request&, ipc::Response&);
  virtual uint32_t get_disconnect_reason(ipc::Request&, ipc::Response&);
  virtual uint32_t get_security_parameter(ipc::Request&, ipc::Response&);
  virtual uint32_t get_network_config(ipc::Request&, ipc::Response&);
  virtual uint32_t attach_event(ipc::Request&, ipc::Response&);
  virtual uint32_t get_latest_update(ipc::Request&, ipc::Response&);
  virtual uint32_t scan(ipc::Request&, ipc::Response&);
  virtual uint32_t accept(ipc::Request&, ipc::Response&);
  virtual uint32_t open_access_point(ipc::Request&, ipc::Response&);
  virtual uint32_t close_access_point(ipc::Request&, ipc::Response&);
  virtual uint32_t create_network(ipc::Request&, ipc::Response&);
  virtual uint32_t create_network_private(ipc::Request&, ipc::Response&);
  virtual uint32_t destroy_network(ipc::Request&, ipc::Response&);
  virtual uint32_t reject(ipc::Request&, ipc::Response&);
  virtual uint32_t set_advertise_data(ipc::Request&, ipc::Response&);
  virtual uint32_t set_accept_policy(ipc::Request&, ipc::Response&);
  virtual uint32_t accept_filter(ipc::Request&, ipc::Response&);
  virtual uint32_t open_station(ipc::Request&, ipc::Response&);
  virtual uint32_t close_station(ipc::Request&, ipc::Response&);
  virtual uint32_t connect(ipc::Request&, ipc::Response&);
  virtual uint32_t connect_private(ipc::Request&, ipc::Response&);
  virtual uint32_t disconnect(ipc::Request&, ipc::Response&);
  virtual uint32_t initialize(ipc::Request&, ipc::Response&);
  virtual uint32_t finalize(ipc::Request&, ipc::Response&);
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

class Ldn final : public LdnHandlers, public std::enable_shared_from_this<Ldn> {
 public:
  explicit Ldn(bool native_configured) : native_configured_(native_configured) {}
  void cmd(ipc::Service& service, uint32_t id, const char* name, LdnHandler<LdnHandlers> handler);
  // Leaves any network and closes the relay session.
  void shutdown();
  bool native_configured() const { return native_configured_; }

 private:
  bool native_configured_;
};

// The first 128 bytes at most as hexadecimal pairs for a log line.
std::string hex_head(const uint8_t* data, size_t size);

}  // namespace zolt::services
