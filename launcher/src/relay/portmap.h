// Router port mapping: asks the router to forward a port (TCP and UDP) to
// this machine by UPnP IGD, else by NAT-PMP, renews it while needed and
// removes it afterwards. One thread per mapping; one process-wide list of
// status records for the page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace launcher {

class AppHandle;
class Dispatcher;
struct ManagedStates;

struct PortMapping {
  std::string purpose;  // "game" or "relay"
  std::uint16_t port = 0;
  std::string state;    // "trying", "open", "failed"
  std::string method;   // "UPnP", "NAT-PMP" or ""
  std::string external;
  std::string local;
  std::string message;
  bool unreachable = false;
  std::uint64_t id = 0;
  bool operator==(const PortMapping&) const = default;
};

// What the owner of a mapping holds.
struct PortLease {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> done;
  std::uint64_t id = 0;
  std::uint16_t port = 0;
  ~PortLease();
};

// One answer of a UPnP gateway.
enum class UpnpOutcome { ok, permanent_only, not_authorised, conflict, no_answer, refused };
struct UpnpAnswer {
  UpnpOutcome outcome = UpnpOutcome::ok;
  std::string text;  // the client's text for a refusal
};

// A found Internet Gateway Device with its WAN connection service.
class UpnpGateway {
 public:
  virtual ~UpnpGateway() = default;
  virtual std::uint32_t address() const = 0;  // the gateway's IPv4, host order
  virtual UpnpAnswer add_port_mapping(std::uint16_t port, const char* protocol, std::uint32_t client,
                                      std::uint32_t lease_seconds, const char* description) = 0;
  virtual void delete_port_mapping(std::uint16_t port, const char* protocol) = 0;
  virtual std::optional<std::string> external_address() = 0;
};

// Everything the mapping threads reach outside the process.
struct RouterAccess {
  // SSDP search; none when no gateway answers within a few seconds.
  std::function<std::unique_ptr<UpnpGateway>()> find_upnp;
  // The default route's gateway, for NAT-PMP.
  std::function<std::optional<std::uint32_t>()> natpmp_gateway;
  std::uint16_t natpmp_port = 5351;
  std::chrono::milliseconds natpmp_first_wait{250};  // doubled on each of 4 tries
  // This machine's address toward a gateway.
  std::function<std::optional<std::uint32_t>(std::uint32_t gateway)> local_address;
  // Milliseconds of a monotonic clock, for the renewal timers.
  std::function<std::uint64_t()> clock_ms;
};

RouterAccess default_router_access();
// Replaces what every later mapping thread uses (tests); an empty field keeps
// the default.
void set_router_access(RouterAccess access);

// The address a UDP socket connected to the gateway's port 9 reads back.
std::optional<std::uint32_t> local_address_toward(std::uint32_t gateway);

std::shared_ptr<PortLease> start_port_mapping(const std::string& purpose, std::uint16_t port);
// Stops it; waits up to `wait_seconds` for the thread to remove its mappings.
void release_port_lease(std::shared_ptr<PortLease> lease, int wait_seconds);

// The game's mapping when brv.ini asks for internet hosting; none otherwise.
std::shared_ptr<PortLease> game_port_mapping(const std::filesystem::path& game_dir,
                                             const std::optional<std::filesystem::path>& launcher_json);
void map_relay_port(AppHandle& app, std::uint16_t port);

// Ends every running mapping (switching mapping off).
void bump_port_mapping_epoch();
std::vector<PortMapping> port_mappings();

struct PortForwardSnapshot {
  bool enabled = true;
  std::vector<PortMapping> maps;
};
PortForwardSnapshot port_forward_snapshot(const std::optional<std::filesystem::path>& launcher_json);
nlohmann::ordered_json serialize_port_forward_result(const PortForwardSnapshot& snapshot);

Result<nlohmann::ordered_json> port_forward_status(AppHandle& app);
Result<nlohmann::ordered_json> port_forward_set(AppHandle& app, bool enabled);

}  // namespace launcher
