// Starvation guard: a runtime thread that samples the host's scheduling
// state of every guest thread and, when one has been ready without running
// for longer than [sched] starvation_ms, raises it to the top host priority
// on the whole processor pool for 450 ms. It needs a snapshot of the host's
// processes and threads; where the platform layer offers none (as here) the
// guard thread ends at once and nothing is ever boosted.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zolt::kernel {

class KThread;

void starvation_guard_start();
void starvation_guard_stop();
// Boosts so far.
uint64_t starvation_boosts();

namespace detail {

// Scheduling states of the snapshot that count as ready.
constexpr uint32_t kSnapReady = 1;
constexpr uint32_t kSnapStandby = 3;

struct SnapThread {
  uint32_t tid = 0;
  uint64_t cpu = 0;  // user + kernel, 100 ns units
  uint32_t context_switches = 0;
  uint32_t state = 0;
};

struct SnapProcess {
  uint32_t pid = 0;
  std::u16string image;  // empty for the idle process
  uint64_t cpu = 0;      // user + kernel, 100 ns units
  std::vector<SnapThread> threads;
};

struct HostSnapshot {
  std::vector<SnapProcess> processes;
};

// The system snapshot as a platform layer offers it, exported under the
// name "NtQuerySystemInformation" of "ntdll.dll": fills `out` and returns
// true when `capacity` bytes suffice; otherwise false, with the bytes it
// needs in `*needed` when that is why.
using SnapshotQuery = bool (*)(uint64_t capacity, HostSnapshot* out, uint64_t* needed);

// Replaces the platform lookup for guards started afterwards; null goes
// back to the platform.
void set_snapshot_query(SnapshotQuery query);

// One poll's bookkeeping, apart from the thread and its timing.
class StarvationTracker {
 public:
  StarvationTracker(int poll_ms, int ready_polls_needed);

  // Takes one snapshot, ages the threads and boosts the starved ones;
  // `now_ms` is the platform's tick count.
  void poll(const HostSnapshot& snapshot, const std::vector<std::shared_ptr<KThread>>& threads, uint64_t now_ms);

  int boost_polls() const { return boost_length_; }

 private:
  struct CpuSnap {
    std::map<uint32_t, uint64_t> threads;    // thread of this process -> CPU time
    std::map<uint32_t, uint64_t> processes;  // other process -> CPU time
    std::map<uint32_t, std::u16string> names;
  };
  struct Book {
    uint32_t context_switches = 0;
    uint32_t ready_polls = 0;
    uint32_t boost_polls = 0;
    bool boosted = false;
  };

  void boost(KThread& thread, Book& book, uint64_t now_ms);
  std::string busiest_threads() const;
  std::string busiest_processes() const;

  int poll_ms_;
  int needed_;
  int boost_length_;
  std::deque<CpuSnap> history_;
  std::map<uint32_t, Book> books_;
  uint64_t suppressed_ = 0;
  uint64_t last_line_ms_ = 0;
  bool logged_once_ = false;
};

}  // namespace detail

}  // namespace zolt::kernel
