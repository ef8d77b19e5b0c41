// The six events that long work pushes to the web UI, their payloads and the
// throttle that keeps progress from flooding the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace launcher {

class AppHandle;

inline constexpr std::string_view kSetupStatusEvent = "setup-status";
inline constexpr std::string_view kGameStatusEvent = "game-status";
inline constexpr std::string_view kNupProgressEvent = "nup-progress";
inline constexpr std::string_view kUpdateProgressEvent = "update-progress";
inline constexpr std::string_view kShaderStorageProgressEvent = "shader-storage-progress";
inline constexpr std::string_view kSaveSyncEvent = "save-sync";

// Delivers events to every web view; the window shell provides one, tests
// record. emit must not block on the page; anything it throws is dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// Event names the shell accepts: letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// Sends the payload to every web view; failures are dropped silently.
void emit_event(AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) noexcept;

// {state, phase, done, total, message}; held by SetupState.
struct SetupProgress {
  std::string state;
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string message;
  bool operator==(const SetupProgress&) const = default;
};
nlohmann::ordered_json to_json(const SetupProgress& progress);

// The one final record of a setup run.
SetupProgress setup_finished_progress();
SetupProgress setup_paused_progress();
SetupProgress setup_failed_progress(std::string error);

struct GameFile {
  std::string name;
  bool fresh = false;
  bool operator==(const GameFile&) const = default;
};

// {state, code, crashed, files, message}; held by PlayState.
struct GameStatus {
  std::string state = "idle";
  std::optional<std::int32_t> code;
  bool crashed = false;
  std::vector<GameFile> files;
  std::string message;
  bool operator==(const GameStatus&) const = default;
};
nlohmann::ordered_json to_json(const GameStatus& status);

struct NupProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string file;
};
nlohmann::ordered_json to_json(const NupProgress& progress);

struct UpdateProgress {
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
nlohmann::ordered_json to_json(const UpdateProgress& progress);

struct ShaderStorageProgress {
  std::string kind;  // "compact" or "expand"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
nlohmann::ordered_json to_json(const ShaderStorageProgress& progress);

// Stores the record as SetupState's progress, then emits `setup-status`
// (every report, none dropped).
void report_setup_progress(AppHandle& app, const SetupProgress& progress);

// Stores the record as PlayState's status, then emits `game-status`.
void report_game_status(AppHandle& app, const GameStatus& status);

// Emits a `save-sync` notice; an empty text sends nothing.
void emit_save_sync(AppHandle& app, std::string_view notice);

// Admits a report when it completes the work, when there is no measure
// (total 0), or when it moved on by a hundredth of the total (at least 1)
// since the last admitted one.
class ProgressThrottle {
 public:
  bool admit(std::uint64_t done, std::uint64_t total);

 private:
  std::uint64_t last_done_ = 0;
};

}  // namespace launcher
