// The setup's warm-up run and pipeline preparation, and the hook through
// which a setup run calls the shader stage of the shaders area (with the
// stage record and the child protocol they share).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/child.h"
#include "base/log.h"
#include "base/result.h"
#include "setup/setup_status.h"
#include "shaders/child_protocol.h"
#include "shaders/shader_stage.h"
#include "shaders/shaders.h"

namespace launcher {

namespace fs = std::filesystem;

// The shader stage, its progress reported through the setup's sink.
Result<bool> shader_corpus_stage(const ShaderInputs& inputs, const ShaderTools& tools,
                                 const std::atomic<bool>& cancel, SetupStatusSink& sink);

inline constexpr std::chrono::seconds kWarmupDeadline{300};

// Until the play-time queue exists, runs the game headless for a minute to
// collect the shaders it misses; then (and once the queue exists, instead)
// translates what was dumped: the number of shaders translated, none when
// paused, or an error text. A game that could not be started still has the
// earlier dumps translated, then answers its start error and is not counted
// as a warm-up that found nothing.
Result<std::optional<std::uint64_t>> warmup_run(const fs::path& game_dir, const fs::path& tools_root,
                                                const std::atomic<bool>& cancel,
                                                std::chrono::seconds deadline = kWarmupDeadline);

struct PipelineResult {
  bool finished = false;  // false: paused
  std::uint64_t built = 0;
};

// Done and total of a "prepare: " progress line.
using PipelineProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Runs the game's pipeline prepare mode, reporting its "prepare: " progress.
// An exit other than 0 that was not asked for (3 included) fails.
Result<PipelineResult> prepare_pipelines(const fs::path& game_dir, const fs::path& tools_root,
                                         const std::atomic<bool>& cancel, const LogHandle& log,
                                         const PipelineProgress& progress);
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
