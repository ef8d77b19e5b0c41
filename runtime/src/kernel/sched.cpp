/*
 * Maps the console's cores and thread priorities onto host processors. The first sched_info call
 * builds one process-wide model under g_sched_mu: host_facts reads the processors, and build_model
 * picks a set of them, claiming it through a named mutex so that several processes spread out.
 * After that the model does not change, and sched_apply, sched_host_priority and
 * sched_current_core work from copies of its SchedInfo. If the model is off or cannot be filled,
 * `active` stays false: affinity is left alone and only priorities are set. Process priority and
 * power throttling are handled apart from the model.
 */
#include "kernel/sched.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/game.h"
#include "core/log.h"
#include "kernel/thread.h"
#include "win/error.h"
#include "win/host.h"
#include "win/mutex.h"
#include "win/process.h"
#include "win/sched.h"
#include "win/thread.h"
#include "kernel/keys.h"

namespace zolt::kernel {
namespace {

constexpr const char* kSchedTag = "sched";

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int popcount(uint64_t m) { return __builtin_popcountll(m); }
// Isolates the lowest set bit: 0b1100 gives 0b0100, and 0 stays 0.
uint64_t lowest_bit(uint64_t m) { return m & (~m + 1); }

std::mutex g_sched_mu;
bool g_built = false;
detail::SchedModel g_model;

// Opens a slot's named mutex: 1 held, 0 taken by another process, -1 failed.
int claim(const char* name, HANDLE* out) {
  HANDLE h = CreateMutexA(nullptr, FALSE, name);
  if (!h) return -1;
  // The mutex is never acquired; that its name exists is the claim, which ends when the last
  // handle closes, at process exit at the latest. Closing the handle here avoids keeping another
  // holder's name alive. A name this process already holds counts as taken too.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return 0;
  }
  *out = h;
  return 1;
}

void hold(detail::SchedModel& m, HANDLE h) {
  // Closing the earlier handle gives up the slot it stood for.
  if (m.slot_mutex) CloseHandle(m.slot_mutex);
  m.slot_mutex = h;
}

// Processors of `set` from 63 down; with `skip`, the one below each taken is left out.
int fill_walk(SchedInfo& info, uint64_t set, bool skip) {
  int n = 0;
  for (int p = 63; p >= 0 && n < info.count; --p) {
    if (!(set & (1ull << p))) continue;
    info.masks[n++] = 1ull << p;
    // With the loop's own step this passes over the next lower number: the set 0xFC and a count of
    // 3 give processors 7, 5 and 3. Where a core's two hardware threads are numbered side by side,
    // each mask lands on its own core.
    if (skip) --p;
  }
  return n;
}

void log_model(const SchedInfo& info) {
  std::string masks;
  for (int i = 0; i < info.count; ++i) {
    char buf[24];
    std::snprintf(buf, sizeof buf, " %llx", static_cast<unsigned long long>(info.masks[i]));
    masks += buf;
  }
  if (info.soft) {
    logf(LogLevel::info, kSchedTag,
         "console core model ON, affinity soft: ideal processors (as masks)%s for cores 0..%d, every guest thread "
         "may run on processors %llx (%d of them)",
         masks.c_str(), info.count - 1, static_cast<unsigned long long>(info.pool), popcount(info.pool));
  } else {
    logf(LogLevel::info, kSchedTag, "console core model ON, affinity strict: host masks%s for cores 0..%d", masks.c_str(),
         info.count - 1);
  }
}

void fill_spread(SchedInfo& info, uint64_t set) {
  int n = fill_walk(info, set, true);
  // The second walk starts over and overwrites the first: 0xF0 yields only 7 and 5 with skipping,
  // but 7, 6 and 5 without. If that is still too few, `active` stays false.
  if (n < info.count) n = fill_walk(info, set, false);
  if (n < info.count) {
    logf(LogLevel::warning, kSchedTag, "console core model NOT possible: fewer than %d usable host processors", info.count);
    return;
  }
  info.active = true;
  log_model(info);
}

// Slots of processors from the top of the pool; goes on to the spread fill.
void top_method(detail::SchedModel& m, bool newer) {
  SchedInfo& info = m.info;
  std::vector<int> list;
  for (int p = 63; p >= 0; --p) {
    if (info.pool & (1ull << p)) list.push_back(p);
  }
  // Twice the core count, so that a full slot of neighbouring processors has enough for the
  // skipping walk.
  const size_t size = newer ? 12 : 6;
  // Sixteen processors make two slots of 6, numbers 15 to 10 and 9 to 4; the remaining four belong
  // to no slot.
  const size_t slots = list.size() / size;
  // A pool smaller than one slot is still one slot: the whole pool.
  for (size_t j = 0; j < std::max<size_t>(slots, 1); ++j) {
    char name[64];
    std::snprintf(name, sizeof name, "Local\\zolt_console_cores_%d", static_cast<int>(j));
    HANDLE h = nullptr;
    const int got = claim(name, &h);
    if (got < 0) break;
    if (got == 0) continue;
    hold(m, h);
    info.slot = static_cast<int32_t>(j);
    uint64_t set = 0;
    // The bound on list.size() is for a pool smaller than one slot.
    for (size_t k = j * size; k < (j + 1) * size && k < list.size(); ++k) set |= 1ull << list[k];
    logf(LogLevel::info, kSchedTag, "console cores in processor slot %d of %d (mask %llx); other zolt processes take other slots",
         info.slot, static_cast<int>(slots), static_cast<unsigned long long>(set));
    fill_spread(info, set);
    return;
  }
  logf(LogLevel::warning, kSchedTag, "every processor slot is held by other processes: sharing the top of the affinity mask");
  info.slot = -1;
  fill_spread(info, info.pool);
}

const detail::SchedModel& model() {
  // Building under the lock matters beyond the data race: a second build would find this process's
  // own mutex names in use and move to another slot. Settings and the console type are read at
  // this first call only.
  std::lock_guard g(g_sched_mu);
  if (!g_built) {
    g_model = detail::build_model(detail::host_facts(), game::info().newer_console != 0);
    g_built = true;
  }
  return g_model;
}

}  // namespace

detail::SchedHost detail::host_facts() {
  SchedHost host;
  DWORD64 process = 0, system = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
  host.process_mask = process;
  DWORD length = 0;
  // The first call only reports the needed length; the second fills the buffer. If either yields
  // nothing, topology_read stays false and the core list empty.
  GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &length);
  std::vector<uint8_t> buf(length);
  if (length == 0 || !GetLogicalProcessorInformationEx(RelationProcessorCore, buf.data(), &length)) return host;
  host.topology_read = true;
  for (size_t off = 0; off + 48 <= length;) {
    const uint8_t* r = buf.data() + off;
    uint32_t relation, size;
    std::memcpy(&relation, r, 4);
    std::memcpy(&size, r + 4, 4);
    // A core record with one group mask takes 48 bytes. Stopping at smaller sizes also keeps a
    // size of 0 from looping forever.
    if (size < 48) break;
    if (relation == RelationProcessorCore) {
      uint64_t mask;
      uint16_t group;
      std::memcpy(&mask, r + 32, 8);
      std::memcpy(&group, r + 40, 2);
      // Affinity masks here are 64 bits of a single processor group, so cores of other groups are
      // left out.
      if (group == 0) host.cores.push_back({r[9], mask});
    }
    off += size;
  }
  return host;
}

std::vector<uint64_t> detail::cores_fastest_first(const SchedHost& host, uint64_t mask) {
  std::vector<CoreRecord> found;
  for (const CoreRecord& c : host.cores) {
    // Each physical core contributes a single bit, its lowest usable processor, so hardware
    // threads of one core never count as two cores.
    if (c.mask & mask) found.push_back({c.efficiency, lowest_bit(c.mask & mask)});
  }
  std::stable_sort(found.begin(), found.end(), [](const CoreRecord& a, const CoreRecord& b) {
    // Windows gives faster cores the higher efficiency class. Ties go by processor number: cores
    // 0x3 of class 0 and 0xC of class 1 come out as 0x4, 0x1.
    if (a.efficiency != b.efficiency) return a.efficiency > b.efficiency;
    return a.mask < b.mask;
  });
  std::vector<uint64_t> out;
  for (const CoreRecord& c : found) out.push_back(c.mask);
  return out;
}

detail::SchedModel detail::build_model(const SchedHost& host, bool newer) {
  SchedModel m;
  SchedInfo& info = m.info;
  info.count = newer ? 6 : 3;
  info.slot = -1;
  info.active = false;
  if (!setting(keys::kSchedConsoleCores)) {
    logf(LogLevel::info, kSchedTag, "console core model off ([sched] console_cores = 0)");
    return m;
  }
  const std::string affinity_text = setting(keys::kSchedAffinity);
  const std::string affinity = lowered(affinity_text);
  // Anything but "strict" is soft, including an unknown word, which only adds a warning.
  info.soft = affinity != "strict";
  if (affinity != "soft" && affinity != "strict") {
    logf(LogLevel::warning, kSchedTag, "[sched] affinity = %s is not soft or strict: soft", affinity_text.c_str());
  }
  info.pool = host.process_mask;

  const std::string host_cpus = setting(keys::kSchedHostCpus);
  if (!host_cpus.empty()) {
    const uint64_t wanted = std::strtoull(host_cpus.c_str(), nullptr, 16);
    // A list that shares no processor with the process mask, or text that parses to 0, is ignored
    // instead of emptying the pool.
    if ((info.pool & wanted) != 0) info.pool &= wanted;
    logf(LogLevel::info, kSchedTag, "host_cpus %s: using processors %llx of %llx", host_cpus.c_str(),
         static_cast<unsigned long long>(info.pool), static_cast<unsigned long long>(host.process_mask));
    // An explicit list claims no slot, so processes given the same list share those processors.
    fill_spread(info, info.pool);
    return m;
  }

  if (info.soft) {
    // Processor 0's physical core stays free for the host.
    uint64_t first = 1;
    if (host.topology_read) {
      for (const CoreRecord& c : host.cores) {
        if (c.mask & 1) {
          first = c.mask;
          break;
        }
      }
    }
    // The core is given up only if enough others remain. Without topology the list is empty, so
    // the pool stays whole.
    if (cores_fastest_first(host, info.pool & ~first).size() >= static_cast<size_t>(info.count)) info.pool &= ~first;
  }

  if (lowered(setting(keys::kSchedPick)) == "top") {
    top_method(m, newer);
    return m;
  }
  const std::vector<uint64_t> cores = cores_fastest_first(host, info.pool);
  const size_t count = static_cast<size_t>(info.count);
  // Too few physical cores, or no topology at all: the top method counts logical processors
  // instead.
  if (cores.size() < count) {
    top_method(m, newer);
    return m;
  }
  // With 8 equal two-thread cores and soft affinity, core 0 is set aside and 7 remain, which makes
  // two slots of 3. Slot 0 is 0x4, 0x10 and 0x40, mask 0x54; the seventh core is in no slot.
  const size_t slots = cores.size() / count;
  for (size_t s = 0; s < slots; ++s) {
    char name[64];
    if (newer) {
      std::snprintf(name, sizeof name, "Local\\zolt_core_slot%zu_%zu", count, s);
    } else {
      std::snprintf(name, sizeof name, "Local\\zolt_core_slot_%zu", s);
    }
    HANDLE h = nullptr;
    const int got = claim(name, &h);
    if (got < 0) {
      top_method(m, newer);
      return m;
    }
    if (got == 0) continue;
    hold(m, h);
    info.slot = static_cast<int32_t>(s);
    uint64_t set = 0;
    for (size_t k = s * count; k < (s + 1) * count; ++k) set |= cores[k];
    logf(LogLevel::info, kSchedTag,
         "console cores: slot %zu of %zu, the %zu-th to %zu-th fastest physical cores (mask %llx); other zolt "
         "processes take other slots",
         s, slots, s * count + 1, (s + 1) * count, static_cast<unsigned long long>(set));
    // Each bit is already a separate physical core, so nothing is skipped. The walk runs
    // downwards: mask 0x54 puts console core 0 on processor 6, core 1 on 4 and core 2 on 2.
    if (fill_walk(info, set, false) == info.count) {
      info.active = true;
      log_model(info);
    }
    return m;
  }
  // All slots of fastest cores are taken; the top method tries its own series of mutex names.
  top_method(m, newer);
  return m;
}

// Lower guest numbers are more urgent, and each test relies on the ones above it. An active model
// spreads the levels wider: 34 is highest instead of above normal, 50 lowest instead of below
// normal; 44 is normal either way.
int detail::host_priority(int p, bool active) {
  if (p < 33) return active ? THREAD_PRIORITY_TIME_CRITICAL : THREAD_PRIORITY_HIGHEST;
  if (p <= 36) return active ? THREAD_PRIORITY_HIGHEST : THREAD_PRIORITY_ABOVE_NORMAL;
  if (p <= 43) return THREAD_PRIORITY_ABOVE_NORMAL;
  if (p == 44) return THREAD_PRIORITY_NORMAL;
  if (p == 45) return THREAD_PRIORITY_BELOW_NORMAL;
  if (p <= 55) return active ? THREAD_PRIORITY_LOWEST : THREAD_PRIORITY_BELOW_NORMAL;
  return THREAD_PRIORITY_LOWEST;
}

int detail::preferred_core(int ideal_core, uint64_t core_mask) {
  // The range test comes first because shifting by a negative count or by 64 and more is
  // undefined. The same holds for counting the zeros of an empty mask, hence the test below. Ideal
  // core -1 with mask 0b1100 gives 2.
  if (ideal_core >= 0 && ideal_core < 64 && (core_mask & (1ull << ideal_core))) return ideal_core;
  if (core_mask == 0) return 0;
  return __builtin_ctzll(core_mask);
}

SchedInfo sched_info() { return model().info; }

int sched_host_priority(int guest_priority) { return detail::host_priority(guest_priority, sched_info().active); }

void sched_apply(KThread& thread) {
  HANDLE h = thread.host_thread;
  if (!h) return;
  const SchedInfo info = sched_info();
  if (info.active) {
    if (info.soft) {
      // The remainder folds higher core numbers into the model: with 3 cores, core 4 becomes 1.
      const int core = detail::preferred_core(thread.ideal_core, thread.core_mask) % info.count;
      // The thread may run anywhere in the pool; the ideal processor is only a hint to the host
      // scheduler.
      SetThreadAffinityMask(h, info.pool);
      PROCESSOR_NUMBER ideal{0, static_cast<BYTE>(__builtin_ctzll(info.masks[core])), 0};
      SetThreadIdealProcessorEx(h, &ideal, nullptr);
      // TRUE turns the host's dynamic priority boost off, not on.
      SetThreadPriorityBoost(h, TRUE);
      thread.host_affinity.store(info.pool, std::memory_order_relaxed);
    } else {
      uint64_t mask = 0;
      for (int k = 0; k < 6; ++k) {
        // Guest cores beyond the model wrap around: with a count of 3, mask 0b1001 names cores 0
        // and 3, which both map to masks[0].
        if (thread.core_mask & (1ull << k)) mask |= info.masks[k % info.count];
      }
      // An empty affinity mask would be refused, so a thread with none of cores 0 to 5 gets core
      // 0's processor.
      if (mask == 0) mask = info.masks[0];
      SetThreadAffinityMask(h, mask);
      SetThreadPriorityBoost(h, TRUE);
      thread.host_affinity.store(mask, std::memory_order_relaxed);
    }
  }
  // Runs without an active model too, where host_priority uses its narrower levels.
  SetThreadPriority(h, sched_host_priority(thread.priority));
}

int sched_current_core() {
  const KThread* self = current_thread();
  const SchedInfo info = sched_info();
  // With soft affinity the processor a thread runs on says nothing about its console core, so its
  // preferred core is reported.
  if (info.active && info.soft) return self ? detail::preferred_core(self->ideal_core, self->core_mask) : 0;
  if (info.active) {
    PROCESSOR_NUMBER now{};
    GetCurrentProcessorNumberEx(&now);
    // The masks describe group 0. A processor found in none of them falls through to the thread's
    // ideal core, or 0 if that is negative.
    if (now.Group == 0) {
      for (int i = 0; i < info.count; ++i) {
        if (info.masks[i] & (1ull << now.Number)) return i;
      }
    }
  }
  if (!self) return 0;
  return self->ideal_core < 0 ? 0 : self->ideal_core;
}

void yield_host() {
  const KThread* self = current_thread();
  // A boosted thread keeps its processor and only pauses briefly; others offer the rest of their
  // time slice to another ready thread.
  if (self && self->boosted.load(std::memory_order_acquire)) {
    YieldProcessor();
    return;
  }
  SwitchToThread();
}

void sched_set_process_priority(bool interactive) {
  if (setting(keys::kSchedPowerThrottling)) {
    // Both features are named in the control mask while the state mask is 0, which turns them off
    // explicitly instead of leaving them to the system.
    PROCESS_POWER_THROTTLING_STATE state{PROCESS_POWER_THROTTLING_CURRENT_VERSION,
                                         PROCESS_POWER_THROTTLING_EXECUTION_SPEED |
                                             PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION,
                                         0};
    if (SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state)) {
      logf(LogLevel::info, kSchedTag, "process power throttling opted out (execution speed + timer resolution)");
    } else {
      logf(LogLevel::info, kSchedTag,
           "process power throttling opt-out not applied (error %lu; expected under Wine/Proton or before Windows 11)",
           static_cast<unsigned long>(GetLastError()));
    }
  } else {
    logf(LogLevel::info, kSchedTag, "power throttling opt-out disabled by [sched] power_throttling");
  }
  const std::string wanted = lowered(setting(keys::kSchedPriorityClass));
  DWORD cls = 0;
  const char* label = nullptr;
  if (wanted == "high" || (wanted == "auto" && interactive)) {
    cls = HIGH_PRIORITY_CLASS;
    label = "high";
  } else if (wanted == "above_normal" || wanted == "above") {
    cls = ABOVE_NORMAL_PRIORITY_CLASS;
    label = "above normal";
  } else if (wanted == "normal") {
    cls = NORMAL_PRIORITY_CLASS;
    label = "normal";
  } else if (wanted != "auto") {
    logf(LogLevel::warning, kSchedTag, "[sched] priority_class = %s is not auto, high, above_normal or normal: left alone",
         wanted.c_str());
  }
  // Without a label the class stays as it is; that covers "auto" for a run that is not interactive
  // as well as unknown words.
  if (!label) return;
  if (SetPriorityClass(GetCurrentProcess(), cls)) {
    logf(LogLevel::info, kSchedTag, "process priority class: %s", label);
  } else {
    logf(LogLevel::warning, kSchedTag, "SetPriorityClass failed, error %lu", static_cast<unsigned long>(GetLastError()));
  }
}

}  // namespace zolt::kernel
