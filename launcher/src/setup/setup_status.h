// Setup progress: every step of a setup run reports a SetupStatus through one
// sink, which keeps it for the commands, sends it to the page and writes a
// thinned-out line to the game folder's setup.log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "core/events.h"

namespace launcher {

class AppHandle;

// One progress report: {state, phase, done, total, message}, the record that
// SetupState holds. state is "running", then "done", "cancelled" or "error";
// a total of 0 means the step has no measure.
using SetupStatus = SetupProgress;

// {"state", "phase", "done", "total", "message"}, the "setup-status" payload.
nlohmann::ordered_json setup_status_json(const SetupStatus& status);

// done * 100 / total, at most 100; 0 without a measure.
int setup_percent(const SetupStatus& status);

// One setup.log line per phase change or five points of progress (or per new
// message for a step without a measure).
class SetupLogThrottle {
 public:
  // True when the report is to be logged; the throttle then remembers it.
  bool pass(const SetupStatus& status);

 private:
  std::string phase_;
  int percent_ = 0;
  std::string message_;
};

// Events for the page: one per phase, state or measure change, per hundredth
// of the work, at the end of a step, and per new message of a step without a
// measure. A download reporting every 64 KiB chunk would flood the page.
class SetupEventThrottle {
 public:
  bool pass(const SetupStatus& status);

 private:
  bool sent_ = false;
  SetupStatus last_;
};

// What every reporting step is handed. `store` replaces the progress held in
// SetupState (under its lock); `emit` sends the "setup-status" event to every
// web view and must drop its own failures. Either may be empty.
class SetupStatusSink {
 public:
  using Report = std::function<void(const SetupStatus&)>;

  SetupStatusSink(LogHandle log, Report store, Report emit);

  const LogHandle& log() const { return log_; }

 private:
  friend void emit_setup_status(SetupStatusSink& sink, const SetupStatus& status);

  LogHandle log_;
  Report store_;
  Report emit_;
  std::mutex lock_;  // the run's steps may report from its reader threads
  SetupLogThrottle log_throttle_;
  SetupEventThrottle event_throttle_;
};

// The sink of a setup run in the launcher: SetupState's progress of `app` and
// the "setup-status" event to its web views, with the run's setup.log.
std::unique_ptr<SetupStatusSink> make_setup_status_sink(AppHandle& app, LogHandle log);

// Records one report: a log line when it passes the log throttle while
// running, the stored status always, the event when it passes the event
// throttle.
void emit_setup_status(SetupStatusSink& sink, const SetupStatus& status);

inline constexpr std::uint64_t kSetupLogRotateBytes = 2 * 1024 * 1024;

// Moves a setup.log larger than 2 MiB to setup.log.prev (replacing it) and
// answers the log of <game_dir>/setup.log. Failures are ignored.
LogHandle rotate_setup_log(const std::filesystem::path& game_dir);

}  // namespace launcher
