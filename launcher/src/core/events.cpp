/*
 * Turns progress and status records into JSON and pushes them to the web UI through the app's
 * event sink. Setup and game reports first replace the shared record in the app's state, then go
 * through emit_event, which checks the name and swallows what the sink throws. The throttle stands
 * apart: it tells its caller whether a count is worth reporting and remembers the last one
 * admitted.
 */
#include "core/events.h"

#include <nlohmann/json.hpp>

#include "core/app_handle.h"

namespace launcher {

using nlohmann::ordered_json;

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void emit_event(AppHandle& app, std::string_view event, const ordered_json& payload) noexcept {
  EventSink* sink = app.events();
  if (!sink || !is_valid_event_name(event)) return;
  try {
    sink->emit(event, payload);
  } catch (...) {
    // The work that emits goes on whatever the page does with the event.
  }
}

ordered_json to_json(const SetupProgress& p) {
  return ordered_json{{"state", p.state},
                      {"phase", p.phase},
                      {"done", p.done},
                      {"total", p.total},
                      {"message", p.message}};
}

// None of the three final records has the state "running", which begin_shader_repack and
// current_game_status test, so storing one ends their view of a setup at work.
SetupProgress setup_finished_progress() { return {"done", "finish", 0, 0, "Setup finished."}; }

SetupProgress setup_paused_progress() {
  return {"cancelled", "", 0, 0, "Setup paused. Set up again continues where it stopped."};
}

SetupProgress setup_failed_progress(std::string error) { return {"error", "", 0, 0, std::move(error)}; }

ordered_json to_json(const GameStatus& s) {
  ordered_json files = ordered_json::array();
  for (const GameFile& f : s.files) files.push_back(ordered_json{{"name", f.name}, {"fresh", f.fresh}});
  ordered_json out;
  out["state"] = s.state;
  // An absent code is sent as null, so the key is there in every record.
  out["code"] = s.code ? ordered_json(*s.code) : ordered_json(nullptr);
  out["crashed"] = s.crashed;
  out["files"] = std::move(files);
  out["message"] = s.message;
  return out;
}

ordered_json to_json(const NupProgress& p) {
  return ordered_json{{"done", p.done}, {"total", p.total}, {"file", p.file}};
}

ordered_json to_json(const UpdateProgress& p) {
  return ordered_json{{"phase", p.phase}, {"done", p.done}, {"total", p.total}};
}

ordered_json to_json(const ShaderStorageProgress& p) {
  return ordered_json{{"kind", p.kind}, {"done", p.done}, {"total", p.total}};
}

void report_setup_progress(AppHandle& app, const SetupProgress& progress) {
  // Stored first, so a command that reads it after the event sees this record.
  app.setup()->progress.set(progress);
  // The record's lock is already released here, so a sink may read the progress while it handles
  // the event.
  emit_event(app, kSetupStatusEvent, to_json(progress));
}

void report_game_status(AppHandle& app, const GameStatus& status) {
  app.play().status.set(status);
  emit_event(app, kGameStatusEvent, to_json(status));
}

void emit_save_sync(AppHandle& app, std::string_view notice) {
  if (notice.empty()) return;
  emit_event(app, kSaveSyncEvent, ordered_json(std::string(notice)));
}

namespace {

bool moved_enough(std::uint64_t done, std::uint64_t last, std::uint64_t total) {
  // One percent in whole numbers, at least 1: a total of 1000 gives a step of 10, a total of 150
  // gives 1.
  const std::uint64_t step = total / 100 < 2 ? 1 : total / 100;
  // The counts are unsigned: a done below last would wrap to a huge move, so it counts as 0.
  const std::uint64_t moved = done > last ? done - last : 0;
  return moved >= step;
}

}  // namespace

bool ProgressThrottle::admit(std::uint64_t done, std::uint64_t total) {
  if (done != total && total != 0 && !moved_enough(done, last_done_, total)) return false;
  last_done_ = done;
  return true;
}

}  // namespace launcher
