// The settings tt/ reads (the test harness), each declared once.
#pragma once

#include "core/setting.h"
#include "kernel/counter.h"

namespace zolt::keys {

// [test]
// Default: the guest counter frequency / 60; read through test_clock_step_ticks.
inline constexpr IntKeyFrom kTestClockStepTicks{"test", "clock_step_ticks"};
inline constexpr BoolKey kTestDeterministic{"test", "deterministic", false};
inline constexpr BoolKey kTestEnabled{"test", "enabled", false};
inline constexpr TextKey kTestFrameSource{"test", "frame_source", "hook"};
inline constexpr BoolKeyFrom kTestFreezeExit{"test", "freeze_exit"};  // default: a scripted run
inline constexpr IntKeyFrom kTestGameBase{"test", "game_base"};     // default: the main module's guest base
inline constexpr BoolKey kTestGotoMirror{"test", "goto_mirror", false};
inline constexpr TextKey kTestHashRegions{"test", "hash_regions", ""};
inline constexpr TextKey kTestLive{"test", "live", ""};
inline constexpr IntKey kTestMaxFrames{"test", "max_frames", 0};
inline constexpr TextKey kTestOut{"test", "out", "testout"};
inline constexpr TextKey kTestRecord{"test", "record", ""};
inline constexpr TextKey kTestRegions{"test", "regions", ""};
inline constexpr TextKey kTestReplay{"test", "replay", ""};
inline constexpr BoolKey kTestReplayExit{"test", "replay_exit", false};
inline constexpr BoolKey kTestRequireShots{"test", "require_shots", false};
inline constexpr TextKey kTestScript{"test", "script", ""};
// Empty: the output folder's "shots"; the movie test reads it with "testout".
inline constexpr TextKey kTestShotDir{"test", "shot_dir", ""};
inline constexpr IntKey kTestSeed{"test", "seed", 0x5EED5EED};
inline constexpr TextKey kTestTrace{"test", "trace", ""};
inline constexpr RealKeyFrom kTestWallTimeoutS{"test", "wall_timeout_s"};  // default: 900 in a scripted run, else 0
inline constexpr IntKey kTestWarpLoaderMaxMs{"test", "warp_loader_max_ms", 30000};
inline constexpr BoolKey kTestWarpWaitLoader{"test", "warp_wait_loader", true};

// [time]
inline constexpr TextKey kTimeCsv{"time", "csv", ""};
inline constexpr BoolKey kTimeFixBudget{"time", "fix_budget", true};
inline constexpr BoolKey kTimeFixFriction{"time", "fix_friction", true};
inline constexpr BoolKey kTimeFixRenderTimings{"time", "fix_render_timings", true};
inline constexpr BoolKey kTimeFixStreaming{"time", "fix_streaming", true};
inline constexpr BoolKey kTimeFixStuckTracker{"time", "fix_stuck_tracker", true};
inline constexpr IntKeyFrom kTimeGameBase{"time", "game_base"};  // default: the main module's guest base
inline constexpr IntKey kTimeLogEvery{"time", "log_every", 0, 0, 1000000};
inline constexpr RealKey kTimeMaxRate{"time", "max_rate", 480.0, 30.0, 2000.0};
inline constexpr RealKey kTimeMinRate{"time", "min_rate", 30.0};
inline constexpr TextKey kTimeMode{"time", "mode", "real"};
inline constexpr RealKey kTimeMovieMax{"time", "movie_max", 0.5, 0.01, 5.0};
inline constexpr BoolKey kTimeMovieReal{"time", "movie_real", true};
inline constexpr RealKey kTimeOffRate{"time", "off_rate", 0.0, 0.0, 2000.0};
inline constexpr BoolKey kTimePace{"time", "pace", true};
inline constexpr RealKey kTimeRate{"time", "rate", 60.0, 10.0, 1000.0};
inline constexpr IntKey kTimeSmooth{"time", "smooth", 4, 1, 64};

// The deterministic clock's step per frame: the setting, or a sixtieth of a
// second of guest ticks.
inline int64_t test_clock_step_ticks() {
  return setting(kTestClockStepTicks, static_cast<int64_t>(kernel::tick_hz() / 60));
}

}  // namespace zolt::keys
