// The settings kernel/ reads (the emulated kernel, its scheduler, memory and supervisor calls), each declared once.
#pragma once

#include "core/setting.h"
#include "kernel/result.h"

namespace zolt::keys {

// [diag]
inline constexpr BoolKey kDiagWaitSites{"diag", "wait_sites", false};
// Each key holds a section, a name and a default, here diag.ww_stats and false. As inline
// constexpr constants the keys can sit in a header that several sources include and still be one
// object each.
inline constexpr BoolKey kDiagWwStats{"diag", "ww_stats", false};
inline constexpr BoolKey kDiagYieldCensus{"diag", "yield_census", false};

// [hle]
inline constexpr BoolKey kHleLibc{"hle", "libc", true};

// [ipc]
inline constexpr IntKey kIpcStubResult{"ipc", "stub_result", kernel::kResultNotImplementedHere};

// [kernel]
inline constexpr TextKey kKernelShortSleep{"kernel", "short_sleep", "auto"};

// [memory]
inline constexpr IntKey kMemoryAppMemoryMb{"memory", "app_memory_mb", 0};
inline constexpr BoolKey kMemoryFastQuery{"memory", "fast_query", true};
// 12 for a newer-console title, else 6; outside 1..1024 its reader warns and takes 6.
inline constexpr IntKeyFrom kMemoryHeapGb{"memory", "heap_gb"};
// A text key rather than a flag: its default is the word auto, so its reader compares strings and
// must cope with words it doesn't know.
inline constexpr TextKey kMemoryHeapSection{"memory", "heap_section", "auto"};

// [process]
inline constexpr IntKey kProcessEntropySeed{"process", "entropy_seed", 0};
// The default is a fixed number, so the value is the same from run to run unless the settings
// change it.
inline constexpr IntKey kProcessPid{"process", "pid", 81};
inline constexpr IntKey kProcessSystemResourceSize{"process", "system_resource_size", 0};

// [sched]
inline constexpr TextKey kSchedAffinity{"sched", "affinity", "soft"};
// On by default, so a settings entry is needed to turn it off, not to turn it on.
inline constexpr BoolKey kSchedBusyMutexHle{"sched", "busy_mutex_hle", true};
inline constexpr BoolKey kSchedConsoleCores{"sched", "console_cores", true};
inline constexpr TextKey kSchedHostCpus{"sched", "host_cpus", ""};
inline constexpr TextKey kSchedPick{"sched", "pick", "auto"};
inline constexpr BoolKey kSchedPollSleeps{"sched", "poll_sleeps", true};
inline constexpr BoolKey kSchedPowerThrottling{"sched", "power_throttling", true};
inline constexpr BoolKey kSchedPreciseSleep{"sched", "precise_sleep", false};
inline constexpr BoolKey kSchedPreciseWaits{"sched", "precise_waits", false};
inline constexpr TextKey kSchedPriorityClass{"sched", "priority_class", "auto"};
inline constexpr BoolKey kSchedSpinYield{"sched", "spin_yield", true};
inline constexpr BoolKey kSchedStarvationGuard{"sched", "starvation_guard", true};
inline constexpr IntKey kSchedStarvationMs{"sched", "starvation_ms", 100};
// The default of 50 is half the 100 of starvation_ms above; the two numbers after it, 10 and 1000,
// enclose it.
inline constexpr IntKey kSchedStarvationPollMs{"sched", "starvation_poll_ms", 50, 10, 1000};
inline constexpr BoolKey kSchedYieldBackoff{"sched", "yield_backoff", false};
// Counted in microseconds, going by the suffix, where the starvation keys above use milliseconds:
// 250 here is a quarter of one of their units.
inline constexpr IntKey kSchedYieldBackoffCapUs{"sched", "yield_backoff_cap_us", 250, 0};
inline constexpr IntKey kSchedYieldBackoffStartUs{"sched", "yield_backoff_start_us", 2000, 0};

// [svc]
inline constexpr IntKey kSvcUnknownLogLimit{"svc", "unknown_log_limit", 100};

// [threads]
inline constexpr IntKey kThreadsHostStackMb{"threads", "host_stack_mb", 64};

}  // namespace zolt::keys
