/*
 * Turns one progress report into up to three effects: a setup.log line, the stored status and an
 * event for the page. Both throttles compare a report with the last one they let through, not the
 * last one they saw, so small steps add up until they pass. emit_setup_status asks them under the
 * sink's lock and writes, stores and sends after releasing it.
 */
#include "setup/setup_status.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/app_handle.h"

namespace launcher {

nlohmann::ordered_json setup_status_json(const SetupStatus& status) { return to_json(status); }

int setup_percent(const SetupStatus& status) {
  if (status.total == 0) return 0;
  // Multiplied in 128 bits because done * 100 would wrap in 64 bits from about 1.8e17. A done of
  // 250 with a total of 200 gives 125 and is cut to 100.
  const unsigned __int128 percent = static_cast<unsigned __int128>(status.done) * 100 / status.total;
  return static_cast<int>(std::min<unsigned __int128>(percent, 100));
}

bool SetupLogThrottle::pass(const SetupStatus& status) {
  const int percent = setup_percent(status);
  bool passes;
  if (status.phase != phase_) {
    passes = true;
  } else if (status.total != 0) {
    // After a line at 40 percent, 44 is held back and 45 passes; 39 passes too, since a drop means
    // the measure started over.
    passes = percent >= percent_ + 5 || percent < percent_;
  } else {
    passes = status.message != message_;
  }
  if (passes) {
    phase_ = status.phase;
    percent_ = percent;
    message_ = status.message;
  }
  return passes;
}

bool SetupEventThrottle::pass(const SetupStatus& status) {
  bool passes;
  if (!sent_ || status.state != last_.state || status.phase != last_.phase ||
      status.total != last_.total) {
    passes = true;
  } else if (status.total == 0) {
    passes = status.message != last_.message;
  } else {
    const std::uint64_t step = std::max<std::uint64_t>(status.total / 100, 1);
    // The test for a smaller done comes before the subtraction, which would wrap on unsigned
    // values.
    passes = status.done == status.total || status.done < last_.done ||
             status.done - last_.done >= step;
  }
  if (passes) {
    sent_ = true;
    last_ = status;
  }
  return passes;
}

SetupStatusSink::SetupStatusSink(LogHandle log, Report store, Report emit)
    : log_(std::move(log)), store_(std::move(store)), emit_(std::move(emit)) {}

std::unique_ptr<SetupStatusSink> make_setup_status_sink(AppHandle& app, LogHandle log) {
  const std::shared_ptr<SetupState> state = app.setup();
  // The store callback shares ownership of the state, but the emit callback holds a plain
  // reference, so app must outlive the sink.
  return std::make_unique<SetupStatusSink>(
      std::move(log), [state](const SetupStatus& status) { state->progress.set(status); },
      [&app](const SetupStatus& status) { emit_event(app, kSetupStatusEvent, setup_status_json(status)); });
}

void emit_setup_status(SetupStatusSink& sink, const SetupStatus& status) {
  bool log_line = false;
  bool send = false;
  {
    std::lock_guard guard(sink.lock_);
    // The throttle is asked first, so a closing report updates its memory even though only
    // "running" reports are logged.
    log_line = sink.log_throttle_.pass(status) && status.state == "running";
    send = sink.event_throttle_.pass(status);
  }
  if (log_line && sink.log_) append_log(*sink.log_, "[" + status.phase + "] " + status.message);
  if (sink.store_) sink.store_(status);
  if (send && sink.emit_) sink.emit_(status);
}

LogHandle rotate_setup_log(const std::filesystem::path& game_dir) {
  const std::filesystem::path log_path = game_dir / "setup.log";
  std::error_code ec;
  const auto size = std::filesystem::file_size(log_path, ec);
  if (!ec && size > kSetupLogRotateBytes) {
    std::filesystem::path prev = log_path;
    prev += ".prev";
    std::filesystem::remove(prev, ec);
    std::filesystem::rename(log_path, prev, ec);
  }
  return make_log(log_path);
}

}  // namespace launcher
