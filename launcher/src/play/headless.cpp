/*
 * Runs one play from the settings to the exit code in the calling thread, without a window. The
 * settings and the optional folder give a checked game folder; shaders, pipelines, the profile,
 * the iCloud copy and the clock are then prepared, in that order, before the game is spawned.
 * Failed shader or pipeline preparation is only reported, while a failed check, profile or clock
 * ends the play with 1. A backup, a port mapping and a watcher thread run beside the game and are
 * wound up after the wait, before the upload and the last shader translation.
 */
#include "play/headless.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "base/child.h"
#include "base/fsutil.h"
#include "base/paths.h"
#include "core/config.h"
#include "core/game_lock.h"
#include "native/cmd_state.h"
#include "native/profiles.h"
#include "play/outcome.h"
#include "play/services.h"
#include "play/session.h"
#include "setup/gamebuild.h"
#include "setup/stages.h"
#include "shaders/play_translate.h"
#include "shaders/shaders.h"

namespace launcher {

namespace {

// Flushes after the line, so that a reader on a pipe sees it at once and not when the buffer
// fills.
void write_line(std::FILE* to, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fputs(text.c_str(), to);
  std::fflush(to);
}

constexpr std::string_view kNoGameFilesHeadless =
    "Choose your game files first: start brenvia-launcher without --play and choose them in its window; "
    "--play then plays them in the game folder the settings name, or in the one --game names.";

std::string could_not_start(std::string_view error) {
  return "Could not start " + std::string(kGameName) + ": " + std::string(error);
}

}  // namespace

HeadlessOutput standard_output() {
  return {[](std::string_view line) { write_line(stdout, line); },
          [](std::string_view line) { write_line(stderr, line); }};
}

std::optional<fs::path> headless_settings_file() {
  const std::optional<fs::path> dir = settings_dir();
  if (!dir) return std::nullopt;
  return *dir / "launcher.json";
}

int headless_play(const std::optional<fs::path>& game_dir, const fs::path& tools_dir) {
  return headless_play(game_dir, tools_dir, standard_output());
}

int headless_play(const std::optional<fs::path>& wanted, const fs::path& tools_dir, const HeadlessOutput& output) {
  const auto out = [&](const std::string& line) {
    if (output.out) output.out(line);
  };
  const auto err = [&](const std::string& line) {
    if (output.err) output.err(line);
  };

  // 1.-2. The window's settings and its readiness check and game paths.
  const std::optional<fs::path> settings = headless_settings_file();
  // The defaults stand when there is no settings folder or the file cannot be read.
  Config config;
  if (settings) {
    if (Result<std::string> text = read_file(*settings)) config = parse_launcher_config(*text).config;
  }
  if (wanted) {
    std::error_code ec;
    if (!fs::is_directory(*wanted, ec)) {
      err("The game folder " + slash_path_text(*wanted) + " does not exist.");
      return 1;
    }
    // Set before the readiness check, so that the check judges the folder that will be played.
    config.game_dir = wanted->string();
  }
  std::string kind;
  Result<fs::path> ready = ready_to_play(config, tools_dir, &kind);
  if (!ready) {
    // Without a window the sentence has to say where the files are chosen.
    err(kind == "no_files" ? std::string(kNoGameFilesHeadless) : ready.error());
    return 1;
  }
  const fs::path game_dir = *ready;
  const fs::path exe = game_dir / std::string(kGameName);
  // A game running from the folder would turn this one away, after the
  // preparations had failed on it: refused at once, as the window's Play is.
  if (game_folder_in_use(game_dir)) {
    err(std::string(kPlayRefusedText));
    return 1;
  }

  PlayServices services = play_services();
  // Changed in this play's own copy of the services. The lambda refers to locals of this function,
  // so the watcher that calls it has to be joined before the return.
  services.error_line = [&](std::string_view line) { err(std::string(line)); };
  // Nothing here can cancel the preparations, so they get a flag that stays false.
  const std::atomic<bool> never{false};

  // 3.-4. Shaders and pipelines.
  if (auto warm = warmup_run(game_dir, tools_dir, never); !warm) {
    err("Shaders were not prepared: " + warm.error() + ".");
  } else if (*warm && **warm > 0) {
    out(std::to_string(**warm) + " shaders were translated before the start.");
  }
  if (auto prepared = prepare_pipelines(game_dir, tools_dir, never, nullptr, PipelineProgress()); !prepared) {
    err("Graphics were not compiled ahead: " + prepared.error() + ".");
  }

  // 5. The profile.
  if (Status applied = apply_active_profile(game_dir); !applied) {
    err("The profile could not be applied, so the game was not started: " + applied.error());
    return 1;
  }

  // 6. iCloud Drive, with the window mode's settings file.
  if (settings) {
    if (const std::optional<PlayNote> note = services.icloud_download(game_dir, *settings, nullptr)) out(note->text);
  }

  // 7. The game clock.
  Result<std::optional<std::int64_t>> offset = timed_event_offset(game_dir);
  // A success may still hold no offset: that means no timed event, and the game then runs on the
  // real clock.
  if (!offset) {
    err(offset.error());
    return 1;
  }

  // 8.-10. The game with the backups, the mapping and the watcher beside it.
  BackupHandle backup = services.start_auto_backup(game_dir);
  std::shared_ptr<PortLease> lease = services.game_port_mapping(game_dir, settings);
  // Declared before the thread, which refers to it until the join below.
  std::atomic<bool> stop{false};
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      missing_shader_watcher(game_dir, tools_dir, stop, services.error_line, services.watcher_timing);
    });
  } catch (const std::system_error&) {
    // The shaders are still translated after the play.
  }

  // A failed start is held back rather than returned at once, so that the watcher, the backup, the
  // lease and the upload are still wound up.
  std::optional<std::string> start_error;
  GameEnd end;
  if (Result<ChildCommand> command = game_command(exe, game_dir, tools_dir, *offset); !command) {
    start_error = could_not_start(command.error());
  } else if (Result<Child> child = spawn(*command); !child) {
    start_error = could_not_start(child.error());
  } else if (Result<ExitStatus> waited = child->wait()) {
    end.status = *waited;
  } else {
    end.wait_error = waited.error();
  }

  // The flag has to be set before the join, or the join would wait for a watcher that was not told
  // to stop. A thread that could not be created is not joinable and is skipped.
  stop.store(true, std::memory_order_release);
  if (watcher.joinable()) watcher.join();
  services.finish_backups_at_exit(backup);
  if (lease) services.release_port_lease(std::move(lease), 3);
  if (settings) {
    if (const std::optional<PlayNote> note = services.icloud_upload(game_dir, *settings, nullptr)) out(note->text);
  }
  if (start_error) {
    err(*start_error);
    return 1;
  }

  // 12. The game's own outcome; whatever is neither an exit nor a signal is
  // no success.
  int code = 1;
  if (end.status && end.status->code) {
    code = *end.status->code & 0xFF;
  } else if (end.status && end.status->signal && *end.status->signal >= 1 && *end.status->signal <= 126) {
    err(exit_text(end));
    // Follows the shell's convention: signal 9 gives 137 and signal 11 gives 139. The upper bound
    // of 126 keeps the sum within 254.
    code = 128 + *end.status->signal;
  } else {
    err(exit_text(end));
  }

  // 13. What the game reported missing.
  if (auto translated = translate_missing_shaders(game_dir, tools_dir); !translated) {
    // The exit code is settled by now, so a failure here is reported without changing it.
    err("New shaders were not translated: " + translated.error() + ".");
  } else if (*translated > 0) {
    out(std::to_string(*translated) + " new shaders translated.");
  }
  return code;
}

}  // namespace launcher
