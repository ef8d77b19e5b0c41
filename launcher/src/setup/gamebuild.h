// The game build: the outside build script brv_build.py turns the dump's code
// into the game executable `brv`. This side checks the tools, asks the script
// whether a build is current (cached), runs it at a lowered priority, reads
// its line protocol, asks it to pause through build/cancel and turns its end
// into built, paused or an error text.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/child.h"
#include "base/log.h"
#include "base/result.h"
#include "setup/setup_status.h"
#include "shaders/child_protocol.h"

namespace launcher {

namespace fs = std::filesystem;

// <tools root>/build/brv_build.py
fs::path build_script_path(const fs::path& tools_root);
bool build_script_exists(const fs::path& tools_root);

struct BuildTools {
  fs::path python;
  fs::path script;
  fs::path zig;
};

// Error: "The game build cannot run, missing: {}. Extract the release zip
// again so tools/ is complete." with every missing path.
Result<BuildTools> check_build_tools(const fs::path& tools_root);

enum class BuildState {
  none = 0,     // no build in the game folder
  stale = 1,    // the script does not accept it, or the check cannot run
  current = 2,  // the script confirms it
};

// Asks the script ("--check --game"); the answer is cached per process against
// the times of brv and build/done.json and the size of done.json. Never fails.
BuildState game_build_current(const fs::path& game_dir, const fs::path& tools_root);

struct GameBuildInputs {
  fs::path game_dir;
  fs::path exefs;  // the dump's code folder
  unsigned workers = 1;
  LogHandle log;   // null: nothing is logged
  bool gentle = false;
};

// Step 2 of a setup run: true when built, false when the player paused it,
// or an error text.
Result<bool> run_game_build(const GameBuildInputs& inputs, const fs::path& tools_root,
                            const std::atomic<bool>& cancel, SetupStatusSink& sink);

// One line of the script's standard output.
struct BuildLine {
  enum class Kind { progress, error, cancelled, other };
  Kind kind = Kind::other;
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string text;  // progress message, error message (with "\n" turned into line breaks), or the line
};
BuildLine parse_build_line(std::string_view line);

// Unsigned decimal with an optional "+"; anything else, or an overflow, is 0.
std::uint64_t parse_build_count(std::string_view text);

// Thread body: logs every line of the script's standard error ("stderr: {}")
// and answers the last 12, oldest first, joined with "\n". Closes `fd`.
std::string build_stderr_reader(int fd, LogHandle log);

// The last "@error" message, or "The game build failed ({}). {}" with the
// exit status and the trimmed stderr tail.
std::string game_build_failed_text(const std::optional<std::string>& last_error,
                                   const ExitStatus& status, std::string_view tail);


}  // namespace launcher
