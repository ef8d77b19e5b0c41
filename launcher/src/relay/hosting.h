// Relay hosting: the headless relay (--host) and the launcher's own relay,
// both running the engine on a thread named "relay"; and the room-code
// commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "relay/engine.h"
#include "relay/netreport.h"

namespace launcher {

class AppHandle;
class Dispatcher;
struct ManagedStates;

using RelayLog = std::function<void(std::string_view line)>;
using RelayPass = std::function<bool(RelayEngine& engine)>;

struct SharedCounts {
  std::mutex lock;
  RelayCounts counts;
};

// A running relay (what RelayState holds).
struct RelayRecord {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedCounts> counts = std::make_shared<SharedCounts>();
  RelayEndpoint bound;
  bool udp = false;
  RelayLog log;
  ~RelayRecord();
};

// The thread "relay": passes until the stop flag or a failed pass, with a
// statistics line every `interval_s` seconds (0: none).
void relay_thread(RelayEnginePtr engine, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<SharedCounts> counts, std::uint64_t interval_s, RelayLog log,
                  RelayPass pass = {});

// Opens the engine and starts its thread; the error is the system's text.
Result<std::shared_ptr<RelayRecord>> start_relay(RelayEndpoint listen, RelayEngineOptions options,
                                                 std::uint64_t interval_s, RelayPass pass = {});
void stop_relay(RelayRecord& relay);

struct RelayStatus {
  std::string addr;
  bool udp = false;
  RelayCounts stats;
};
RelayStatus relay_status_snapshot(RelayRecord& relay);
nlohmann::ordered_json serialize_relay_status(const RelayStatus& status);

// The launcher's relay. `listen_ipv4` is 0.0.0.0 for the command; tests bind
// loopback.
Result<nlohmann::ordered_json> relay_start(AppHandle& app, std::optional<std::uint16_t> port,
                                           std::uint32_t listen_ipv4 = 0);
nlohmann::ordered_json relay_status(AppHandle& app);
void stop_relay_and_port_mapping(ManagedStates& states);

using LanReportSource = std::function<LanReport()>;

// What the headless mode reaches outside itself (tests replace them).
struct HostSeams {
  std::FILE* out = nullptr;  // stdout when null
  std::FILE* err = nullptr;  // stderr when null
  RelayPass pass;
  LanReportSource report;
  // Set to end the wait with status 0 (tests); the real mode never ends so.
  const std::atomic<bool>* quit = nullptr;
};

extern const char* const kRelayHostUsage;
// The relay options as `--help` lists them, one per line, with their defaults.
extern const char* const kRelayHostOptionsHelp;

struct RelayHostConfig {
  RelayEndpoint listen{0, 47610};
  RelayEngineOptions options;  // without its log
  std::uint64_t stats_s = 60;
  bool quiet = false;
};
// The --host arguments; the error is the whole text for standard error.
Result<RelayHostConfig> parse_relay_host_args(const std::vector<std::string>& args);

// Where visitors reach a relay bound to `bound`: on the wildcard address
// the LAN report's addresses (asked only then), else the bound address.
std::string visitor_address_lines(const RelayEndpoint& bound, const LanReportSource& lan_report);

// The --host mode. Returns 2 for bad arguments, 1 when it cannot listen or
// once its relay thread ends; does not return otherwise.
int relay_host_main(const std::vector<std::string>& args, const HostSeams& seams = {});

// Room codes.
std::string format_room_code(std::string_view symbols);
std::optional<std::string> parse_room_code(std::string_view text);
Result<std::string> room_code_new();
Result<std::string> room_code_check(std::string_view code);
// The formatted code in room-code.txt of the game folder, or none.
std::optional<std::string> room_code_host(const std::filesystem::path& game_dir);

// The ten co-op and network commands.
void install_relay_commands(Dispatcher& dispatcher);

}  // namespace launcher
