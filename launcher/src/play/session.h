// The launcher's play flow: the Play command's start (the first status and
// the play thread) and the play thread itself, which prepares shaders and
// pipelines, brings the iCloud Drive save in, starts and watches `brv` with
// the backups, the port mapping and the missing-shader watcher beside it,
// then copies the save out, translates what the game reported missing and
// publishes how the game ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/child.h"
#include "base/result.h"
#include "core/events.h"
#include "play/services.h"

namespace launcher {

namespace fs = std::filesystem;

class AppHandle;

inline constexpr std::string_view kCollectingShadersText =
    "Collecting the shaders the game builds while it runs (once, about a minute)...";
inline constexpr std::string_view kCheckingShadersText = "Checking the shaders the game builds while it runs...";

// What the play thread is handed.
struct PlaySession {
  AppHandle* app = nullptr;
  fs::path game_dir;
  fs::path tools_dir;
  fs::path exe;                              // brv in the game folder
  std::optional<fs::path> launcher_json;     // none when it cannot be found
  bool minimize_on_play = false;
  PlayServices services;
  PlayWindow window;
};

// The game's command for a play: the runtime files refreshed first, `brv`
// in the game folder with "--log brv.log" at normal priority, and the game
// clock moved by `offset` minutes when one is given.
Result<ChildCommand> game_command(const fs::path& exe, const fs::path& game_dir, const fs::path& tools_dir,
                                  std::optional<std::int64_t> offset);

// Refuses while a play runs or without `brv`; otherwise publishes the first
// "running" status (in the same hold of PlayState as the check, so two quick
// Play presses start one game) and starts the play thread. When that thread
// cannot start, the play ends "Could not start brv: {}" and so does the
// answer.
Status start_play(AppHandle& app, const fs::path& game_dir, bool minimize_on_play);
Status start_play(AppHandle& app, const fs::path& game_dir, const fs::path& tools_dir, bool minimize_on_play);

// Stores the record in PlayState, then emits "game-status" outside the lock.
void publish_game_status(AppHandle& app, const GameStatus& status);

// The play thread's body; everything it learns goes out as statuses.
void play_session(PlaySession session);

// Play threads that have not ended yet, and a bounded wait for none.
int play_threads_running();
bool wait_for_play_threads(std::chrono::milliseconds limit);

}  // namespace launcher
