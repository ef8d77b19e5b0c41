// Host scheduling policy: which host processors stand for the console's
// cores, how strictly guest threads are tied to them, which host priority
// stands for each console priority, and the process priority class.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::kernel {

class KThread;

struct SchedInfo {
  bool active = false;
  bool soft = true;
  int32_t count = 3;
  uint64_t masks[6] = {};
  uint64_t pool = 0;
  int32_t slot = -1;
};

SchedInfo sched_info();
int sched_host_priority(int guest_priority);
void sched_apply(KThread& thread);
int sched_current_core();
void yield_host();
void sched_set_process_priority(bool interactive);

namespace detail {

// One physical core of the host topology: its efficiency class (higher is
// faster) and its processors.
struct CoreRecord {
  uint8_t efficiency = 0;
  uint64_t mask = 0;
};

// What the model is built from; the real host's by default.
struct SchedHost {
  uint64_t process_mask = 0;
  bool topology_read = false;
  std::vector<CoreRecord> cores;  // processor group 0
};
SchedHost host_facts();

// The model and the named mutex of the slot it holds (null for none).
struct SchedModel {
  SchedInfo info;
  void* slot_mutex = nullptr;
};
SchedModel build_model(const SchedHost& host, bool newer_console);

std::vector<uint64_t> cores_fastest_first(const SchedHost& host, uint64_t mask);
int host_priority(int guest_priority, bool model_active);
// The core a thread prefers: its ideal core when in its mask, else the lowest of the mask.
int preferred_core(int ideal_core, uint64_t core_mask);

}  // namespace detail

}  // namespace zolt::kernel
