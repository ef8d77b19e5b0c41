// The setup's shader stage: finds the game's shaders with the outside
// extractor, translates them in batches of 1,000 with the outside translator
// into shader_cache/spirv (packing each batch into the archive in compact
// mode), re-checks translations of older translator revisions, and resumes
// from what is on disk after a pause.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child.h"
#include "base/log.h"
#include "base/result.h"
#include "core/events.h"
#include "shaders/shader_archive.h"
#include "shaders/shaders.h"
#include "shaders/tsv.h"

namespace launcher {

namespace fs = std::filesystem;

// The keys of this game retranslated for shaders of revisions below 2 (one
// per line), as the release build embeds them; empty in other builds.
std::string_view embedded_retranslate_keys();

struct ShaderTools {
  fs::path python;
  fs::path extractor;
  fs::path translator;
};

// What the shader stage works on.
struct ShaderInputs {
  fs::path game_dir;
  fs::path romfs;
  std::optional<fs::path> romfs_base;
  fs::path main_module;
  unsigned jobs = 1;
  bool gentle = false;
  bool compact = false;   // the player prefers the compact archive
  std::uint64_t cap = 0;  // most shaders to translate in one run; 0 no limit
  LogHandle log;
  std::string_view retranslate_keys = embedded_retranslate_keys();
};

// Every report of the stage, {state "running", phase, done, total, text}.
using StageProgress = std::function<void(const SetupProgress&)>;

inline constexpr std::size_t kTranslateBatch = 1000;

// Extracts and translates the game's shaders: true when finished, false when
// paused, or an error text.
Result<bool> shader_corpus_stage(const ShaderInputs& inputs, const ShaderTools& tools,
                                 const std::atomic<bool>& cancel, const StageProgress& progress);

struct BatchProgress {
  StageProgress progress;
  std::uint64_t done_before = 0;
  std::uint64_t total = 0;
};

// One translator child under the child protocol, its "N/size" lines
// reported as translation progress.
Result<bool> run_translator_batch(ChildCommand command, const std::atomic<bool>& cancel, bool gentle,
                                  const LogHandle& log, const BatchProgress& progress);

// Moves one batch's output (its results.tsv rows with a 16-digit key and
// their "<key>.spv" files) into the spirv folder: the rows merged.
Result<std::size_t> merge_translated_batch(const fs::path& stage, const fs::path& spirv);

// What the walk found in one module.
enum class SpirvScan { plain, atomics, malformed };

// Walks the instruction stream after the 5-word header for the atomic
// read-modify-write opcodes (229 to 242), never past the module's end.
SpirvScan scan_spirv_atomics(std::string_view module);

// The keys whose translation is redone: listed or no longer in the corpus,
// and at revision 0 those whose SPIR-V uses atomics or cannot be walked.
// None when `cancel` stopped the scan.
std::optional<KeySet> recheck_translated_shaders(const fs::path& spirv, const ArchiveIndex& index,
                                                 const std::vector<std::string>& results, const KeyViewSet& corpus,
                                                 std::uint32_t revision, const std::atomic<bool>& cancel,
                                                 const StageProgress& progress,
                                                 std::string_view listed_keys = embedded_retranslate_keys());

}  // namespace launcher
