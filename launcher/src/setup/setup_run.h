// The setup run: on a thread of its own it installs the build tools, builds
// the game when needed, then prepares the shaders, runs the warm-up and the
// pipeline preparation, reporting every step; a pause stops it at the next
// check and Set up again continues from what is on disk. Also the readiness
// decision: what the game folder needs next.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/paths.h"
#include "base/result.h"
#include "core/config.h"
#include "core/states.h"
#include "setup/buildtools.h"
#include "setup/gamebuild.h"
#include "setup/setup_status.h"
#include "setup/stages.h"

namespace launcher {

namespace fs = std::filesystem;

class AppHandle;
class Dispatcher;

// Everything the setup thread works with.
struct SetupJob {
  fs::path tools_root;
  GameBuildInputs build;
  ShaderInputs shaders;
  bool build_script_present = false;
  std::shared_ptr<SetupState> state;        // its cancel flag
  std::shared_ptr<SetupStatusSink> sink;    // every report of the run
  LogHandle log;                            // for the end line
  ToolFetch tools;                          // what the tools step downloads
};

// true: finished; false: paused by the player; or the failing step's error.
Result<bool> run_setup(SetupJob& job);

// The final report for the outcome of run_setup.
SetupStatus final_setup_status(const Result<bool>& outcome);

// Body of the setup thread: runs the job, writes "=== Set up ended: {}{}" and
// emits the final report.
void setup_thread(SetupJob job);

// Waits at most `limit` until no setup thread runs; true when none does.
bool wait_for_setup_threads(std::chrono::milliseconds limit);

// The shader marker records a RomFS, or the build script has written
// build/state.json.
bool setup_started(const fs::path& game_dir);

// The usable game files behind a readiness answer.
struct ReadyFiles {
  std::string exefs;
  std::string romfs;
  std::string romfs_base;  // empty: none
  std::string aoc_dir;     // empty: none
  std::string display;     // "/" separated
  std::string kind;        // "nup", or the dump candidate's kind
  std::string version;
};

struct Readiness {
  std::string kind;    // "no_files", "bad_files", "no_exe", "no_runtime", "setup",
                       // "resume", "rebuild", "retranslate", "rebase", "ready"
  std::string detail;  // empty for "ready"
  std::optional<ReadyFiles> files;
};

// {kind, detail}
nlohmann::ordered_json to_json(const Readiness& readiness);

// What the game folder needs next. Never fails.
// The answer when the runtime library is missing, in the platform's words.
std::string missing_runtime_text(Platform platform, const std::string& game_text,
                                 const std::optional<fs::path>& runtime);

Readiness setup_next_action(const Config& config);
Readiness setup_next_action(const Config& config, const fs::path& tools_root);

struct WorkerCounts {
  unsigned threads = 3;  // hardware threads reported, 3 when unknown
  unsigned jobs = 1;     // shader jobs
  unsigned workers = 2;  // build workers
};
WorkerCounts setup_worker_counts(std::optional<unsigned> hardware_threads, bool gentle);

// Hardware threads this process may run on; none when the system cannot tell.
std::optional<unsigned> available_hardware_threads();

// What start_setup and preflight take from the machine; tests pass their own.
struct SetupHost {
  std::function<fs::path()> tools_root;
  std::function<std::optional<unsigned>()> hardware_threads;
};
SetupHost host_setup_host();

// Claims SetupState, writes the game paths into brv.ini, rotates setup.log
// and starts the setup thread; `gentle` absent takes gentle_build from
// launcher.json.
Status start_setup(AppHandle& app, std::optional<bool> gentle, const SetupHost& host);

// Asks a running setup to pause; nothing when none runs.
void cancel_setup(AppHandle& app);

// "Setup is running. Pause it first, then play." while a setup runs.
Status ensure_no_setup_running(AppHandle& app);

// Bodies of start_setup, cancel_setup and preflight.
void install_setup_run_commands(Dispatcher& dispatcher);
void install_setup_run_commands(Dispatcher& dispatcher, SetupHost host);

}  // namespace launcher
