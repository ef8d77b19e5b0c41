// Translation of the shaders the game reports missing while it runs: the
// dumps in shader_cache/missing are filed into the play-time queue
// shader_cache/runtime and what is queued goes to the outside translator,
// after a play (all processors) and beside a running game (two jobs at the
// gentle priority, every 4 s).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

fs::path missing_dump_dir(const fs::path& game_dir);       // shader_cache/missing
fs::path missing_live_dir(const fs::path& game_dir);       // shader_cache/missing.live
fs::path runtime_todo_dir(const fs::path& game_dir);       // shader_cache/runtime_todo
fs::path stage_missing_dir(const fs::path& game_dir);      // shader_cache/stage_missing
fs::path spirv_translator_path(const fs::path& tools_dir);  // spirv_harness/spirv_harness

// The n-th field (from 0) of each row.
std::vector<std::string> collect_tsv_column(const std::vector<std::string_view>& rows, std::size_t n);

// The batch manifest for the translator: the header, then each row with its
// code and control file names (columns 11 and 12) made full paths inside
// `queue_dir`, "\" written as "/".
std::string runtime_batch_manifest(std::string_view header, const std::vector<std::string_view>& rows,
                                   const fs::path& queue_dir);

// Translates the queued rows that have no translation yet (or are listed in
// retranslate.txt) and installs them into shader_cache/spirv: the number
// installed. After a play it uses every processor and packs the new shaders
// into the archive when the folder has one; beside the game two jobs at
// niceness 19.
//
// `settled_rows`, kept by the watcher from pass to pass: the queue rows
// before it were found translated last time and are looked at again only
// when listed for retranslation (rows are only ever appended, and nothing
// removes a translation while the game runs); it is moved up to the first
// row still selected.
Result<std::uint64_t> translate_runtime_shaders(const fs::path& game_dir, const fs::path& tools_dir,
                                                bool after_play, std::size_t* settled_rows = nullptr);

// Files shader_cache/missing.live and shader_cache/missing into the queue,
// then translates it as after a play.
Result<std::uint64_t> translate_missing_shaders(const fs::path& game_dir, const fs::path& tools_dir);

// Receives a whole line without its ending: "shaders during play: {}".
using WatcherReport = std::function<void(std::string_view line)>;

// The default: the line and "\n" on standard error.
void report_watcher_error(std::string_view line);

struct WatcherTiming {
  std::chrono::milliseconds period{4000};
  std::chrono::milliseconds poll{200};
};

// One pass of the watcher: sets aside a dump that has been quiet for a whole
// second, files it and translates beside the game. An error goes to
// `report`; a pass that worked reports nothing.
void missing_shader_watcher_pass(const fs::path& game_dir, const fs::path& tools_dir, const WatcherReport& report,
                                 std::size_t* settled_rows = nullptr);

// The watcher thread's body: a pass every 4 s until `stop` is set (looked at
// every 200 ms).
void missing_shader_watcher(const fs::path& game_dir, const fs::path& tools_dir, const std::atomic<bool>& stop,
                            const WatcherReport& report = report_watcher_error, WatcherTiming timing = {});

}  // namespace launcher
