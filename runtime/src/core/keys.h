// The settings core/ reads (configuration, diagnostics, reports and host detection), each declared once.
#pragma once

#include "core/setting.h"

namespace zolt::keys {

// [applet]
inline constexpr TextKey kAppletSteamKeyboard{"applet", "steam_keyboard", "auto"};

// [config]
inline constexpr BoolKey kConfigCache{"config", "cache", true};

// [diag]
inline constexpr RealKey kDiagFreezeResampleS{"diag", "freeze_resample_s", 0.0};
inline constexpr BoolKey kDiagHitchLog{"diag", "hitch_log", true};
// Milliseconds, and a RealKey, so a fraction such as 16.7 can be given; the default of 50 is as
// long as three frames at 60 Hz.
inline constexpr RealKey kDiagHitchMs{"diag", "hitch_ms", 50.0};
inline constexpr RealKey kDiagHitchSummaryS{"diag", "hitch_summary_s", 30.0};
inline constexpr TextKey kDiagSoakCsv{"diag", "soak_csv", ""};
inline constexpr RealKey kDiagSoakIntervalS{"diag", "soak_interval_s", 10.0};
inline constexpr BoolKey kDiagStutterLogs{"diag", "stutter_logs", true};
inline constexpr IntKey kDiagTraceLimit{"diag", "trace_limit", 50};
inline constexpr TextKey kDiagTracePeek{"diag", "trace_peek", ""};
inline constexpr TextKey kDiagTraceSites{"diag", "trace_sites", ""};
inline constexpr RealKey kDiagWatchdogSeconds{"diag", "watchdog_seconds", 10.0};

// [hle]
inline constexpr TextKey kHleTrace{"hle", "trace", ""};
// [diag] has a trace_limit too; the section keeps the two apart, 50 there and 20000 here.
inline constexpr IntKey kHleTraceLimit{"hle", "trace_limit", 20000};

// [host]
inline constexpr TextKey kHostHandheld{"host", "handheld", "auto"};

// [log]
inline constexpr TextKey kLogLevel{"log", "level", ""};
// In log.cpp the ZOLT_LOG variable wins over this key, even when it is set but empty. A path given
// here that cannot be opened falls back to the options' path and then to the default one, while an
// empty one opens no file and leaves standard error only.
inline constexpr TextKey kLogPath{"log", "path", "zolt.log"};  // the start-up options' path, read only when given

// [memory]
inline constexpr TextKeyFrom kMemoryLimitGb{"memory", "limit_gb"};  // "16" for a newer-console title, else "8"
// Whole milliseconds: 250 comes to four polls a second.
inline constexpr IntKey kMemoryPollMs{"memory", "poll_ms", 250};

// [prof]
inline constexpr BoolKey kProfRenderSplit{"prof", "render_split", false};
// A rate, not an interval: 100 means one sample every 10 ms, and the default 0 has no interval to
// compute.
inline constexpr RealKey kProfSampleHz{"prof", "sample_hz", 0.0};
inline constexpr TextKey kProfSampleOut{"prof", "sample_out", "prof_samples.folded"};
inline constexpr TextKey kProfSampleThreads{"prof", "sample_threads", ""};
inline constexpr IntKey kProfStallMs{"prof", "stall_ms", 0};
inline constexpr TextKey kProfTrace{"prof", "trace", ""};
inline constexpr IntKey kProfTraceEvents{"prof", "trace_events", 6000000};

}  // namespace zolt::keys
