// The setup's shader stage, warm-up run and pipeline preparation, with the
// shader marker they keep in the game folder and the child protocol they run
// their tools under.
//
// This is the plain form that the launching and shaders code replaces: the
// stage translates into loose SPIR-V files only (no shader archive), does not
// re-check translations of older translator revisions, and the warm-up does
// not translate the shaders the game dumps while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child.h"
#include "base/log.h"
#include "base/result.h"
#include "setup/buildtools.h"
#include "setup/setup_status.h"

namespace launcher {

namespace fs = std::filesystem;

// shader_cache/setup.json: what the shader stage has finished.
struct ShaderMarker {
  std::string romfs;  // the RomFS source text the shaders were made from
  bool extracted = false;
  std::uint64_t blocks = 0;
  bool complete = false;
  std::uint32_t translator = 0;  // revision of the translator; 0 unknown
  std::string storage;           // "compact", "loose" or empty
  bool operator==(const ShaderMarker&) const = default;
};

inline constexpr std::uint32_t kTranslatorRevision = 2;

fs::path shader_marker_path(const fs::path& game_dir);

// An object (keys in any order, missing ones default, unknown ones ignored, a
// repeated one is an error) or an array of the six values; any error gives
// the default marker.
ShaderMarker parse_shader_marker(std::string_view text);
// Never fails: a missing or damaged file is the default marker.
ShaderMarker read_shader_marker(const fs::path& game_dir);

// The six keys in order, two-space indentation, no final line break.
std::string shader_marker_text(const ShaderMarker& marker);
// Through setup.json.tmp. Errors: "cannot write {}: {}", "cannot replace {}: {}".
Status write_shader_marker(const fs::path& game_dir, const ShaderMarker& marker);

// The marker is complete with a current translator and results.tsv exists.
bool shader_results_ready(const fs::path& game_dir);

// shader_cache/spirv.archive holds at least one pack ("{:06}.pack").
bool shader_archive_exists(const fs::path& game_dir);

// "compact" or "loose" for a game folder, the marker's storage text and the
// caller's preference.
std::string shader_storage_mode(const fs::path& game_dir, std::string_view storage,
                                bool compact_preferred);

// Lines from a child's reader thread to the thread that waits for them.
// Closed when the reader ends.
class LineChannel {
 public:
  enum class Got { line, timeout, closed };

  void send(std::string line);
  void close();
  // The next line, waiting at most `limit`.
  Got receive(std::string& line, std::chrono::milliseconds limit);

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// Reads `fd` through an 8 KiB buffer and calls `on_line` for each line (line
// ending removed, invalid UTF-8 replaced); a last line without an ending
// counts. Closes `fd` at the end of the stream or on a read error.
void read_pipe_lines(int fd, const std::function<void(std::string)>& on_line);

// Thread body: every line of `fd` into the channel, which is closed at the end.
void child_stdout_reader(int fd, std::shared_ptr<LineChannel> channel);

// Lines that carry progress and are not logged: "scan: ...", "prepare: " and
// a digit, or a count before a "/".
bool is_progress_line(std::string_view line);

// How one tool child is run and watched.
struct ChildRun {
  LogHandle log;  // null: nothing is logged
  const std::atomic<bool>* cancel = nullptr;
  std::function<void(const std::string&)> on_line;  // each stdout line
  // Past it the child's group is killed and the run fails "{} did not end in time".
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Runs the child with both outputs piped: logs "run: ", "out: ", "stderr: ",
// "done: ", "stopped: " and "FAILED: " lines; true when it exited 0, false
// when the cancel flag stopped it (its process group is killed), or
// "could not start {}: {}" / "{} failed ({}). {}".
Result<bool> run_child_protocol(ChildCommand command, const ChildRun& run);

// What the shader stage works on.
struct ShaderInputs {
  fs::path game_dir;
  fs::path romfs;
  std::optional<fs::path> romfs_base;
  fs::path main_module;
  unsigned jobs = 1;
  bool gentle = false;
  bool compact = false;  // shaders packed when the archive writer is present
  std::uint64_t cap = 0;  // most shaders to translate in one run; 0 no limit
  LogHandle log;
};

// The text by which the marker remembers the RomFS: the RomFS path, or
// "{} over {}" with the base, "\" turned into "/".
std::string romfs_source_text(const fs::path& romfs, const std::optional<fs::path>& romfs_base);

// Extracts and translates the game's shaders into shader_cache/spirv: true
// when finished, false when paused, or an error text. Resumes what an earlier
// run left.
Result<bool> shader_corpus_stage(const ShaderInputs& inputs, const ShaderTools& tools,
                                 const std::atomic<bool>& cancel, SetupStatusSink& sink);

inline constexpr std::chrono::seconds kWarmupDeadline{300};

// Runs the game headless for a minute: the number of shaders translated after
// it (none in this form, 0), none when paused, or an error text.
Result<std::optional<std::uint64_t>> warmup_run(const fs::path& game_dir, const fs::path& tools_root,
                                                const std::atomic<bool>& cancel,
                                                std::chrono::seconds deadline = kWarmupDeadline);

struct PipelineResult {
  bool finished = false;  // false: paused
  std::uint64_t built = 0;
};

// Runs the game's pipeline prepare mode, reporting its "prepare: " progress.
Result<PipelineResult> prepare_pipelines(const fs::path& game_dir, const fs::path& tools_root,
                                         const std::atomic<bool>& cancel, const LogHandle& log,
                                         SetupStatusSink& sink);

// A "prepare: " line: its done and total, or the built count of the line that
// ends the work.
struct PrepareLine {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::optional<std::uint64_t> built;
};
PrepareLine parse_prepare_line(std::string_view line);

}  // namespace launcher
