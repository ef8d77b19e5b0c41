// The time services' one process-wide state and the helpers that the time
// ports and the time-zone service share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/service.h"
#include "services/event.h"
#include "services/shmem.h"

namespace zolt::services::timesvc {

constexpr uint32_t kResultPermission = 0x274;
constexpr uint32_t kResultForeignSource = 0xCC74;
constexpr uint32_t kResultBadRuleBuffer = 0x70C74;
constexpr uint32_t kResultConversion = 0x70E74;
constexpr uint32_t kResultUnknownLocation = 0x7BA74;

constexpr uint32_t kMaySetLocal = 0x01;
constexpr uint32_t kMaySetUser = 0x02;
constexpr uint32_t kMaySetNetwork = 0x04;
constexpr uint32_t kMaySetLocation = 0x08;
constexpr uint32_t kMaySetSteady = 0x10;

// The clock source id of every time point and context made here.
constexpr char kSourceId[16] = {'z', 'o', 'l', 't', '-', 's', 't', 'e', 'a', 'd', 'y', '-', 'c', 'l', 'k', '2'};

struct SteadyPoint {
  int64_t seconds = 0;
  char source[16] = {};
};
static_assert(sizeof(SteadyPoint) == 24);

struct SysCtx {
  int64_t offset = 0;
  SteadyPoint point;
};
static_assert(sizeof(SysCtx) == 32);

struct State {
  uint8_t inited = 0;
  int64_t host_start_ns = 0;
  int64_t rtc_base_ns = 0;
  int64_t internal_offset_ns = 0;
  int64_t test_offset_ns = 0;
  int64_t sleep_adjust_ns = 0;
  int64_t wall_ref_ns = 0;
  int64_t game_offset_s = 0;
  int64_t network_offset_s = 0;
  int64_t ephemeral_offset_s = 0;
  uint8_t auto_correction = 0;
  uint8_t zone_utc = 0;
  uint8_t hosts_ready = 0;
  std::string location_name;
  std::vector<uint8_t> host_rule;
  std::vector<uint8_t> utc_rule;
  int64_t location_updated_s = 0;
  std::unique_ptr<ServiceSharedMemory> shm;
  ServiceEvent clock_event{false};
  ServiceEvent location_event{false};
};

// Never destroyed, so the detached watcher may take it until the process ends.
std::mutex& mu();
// With mu() held: the state, initialised (and the watcher started) on first use.
State& state_locked();

int64_t host_seconds();
// What the game adds to counter nanoseconds to get the steady clock.
int64_t internal_offset(const State& s);
int64_t steady_seconds(const State& s);

void ensure_hosts(State& s);
std::vector<std::string> location_names(State& s);
const std::vector<uint8_t>& device_rule(const State& s);
std::string device_location(const State& s);
void write_shm(State& s);

// Registers a command whose first 50 calls are logged.
void tcmd(ipc::Service& s, uint32_t id, const char* name, ipc::Service::Handler handler);
// Enters every row of a service class's table with tcmd, each bound to `self`.
template <class S, size_t N>
void tcmds(S* self, const ipc::Service::Row<S> (&rows)[N]) {
  for (const ipc::Service::Row<S>& r : rows)
    tcmd(*self, r.id, r.name, r.bound(self));
}

std::shared_ptr<ipc::Service> make_tz(uint32_t mask);

}  // namespace zolt::services::timesvc
