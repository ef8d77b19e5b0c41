/*
 * Runs the game as a child process for two setup steps: a headless warm-up that has it dump
 * missing shaders for translation, and a pipeline preparation whose output lines become progress.
 * Before starting the game, both refresh the runtime files in its folder, build the command with
 * game_command and hand it to run_child_protocol, which watches the cancel flag. The warm-up keeps
 * its memory on disk: the manifest decides whether the game runs at all, and the warmup_empty
 * counter ends fruitless repeats.
 */
#include "setup/stages.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/fsutil.h"
#include "base/paths.h"
#include "base/runtime_files.h"
#include "base/text.h"
#include "shaders/play_translate.h"

namespace launcher {

namespace {

void report(SetupStatusSink& sink, std::string phase, std::uint64_t done, std::uint64_t total,
            std::string message) {
  // The state is fixed to "running", the only one for which emit_setup_status writes a log line.
  emit_setup_status(sink, SetupStatus{"running", std::move(phase), done, total, std::move(message)});
}

std::string of_text(std::string_view what, std::uint64_t done, std::uint64_t total) {
  return std::string(what) + std::to_string(done) + " of " + std::to_string(total);
}

bool stage_paused(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_acquire); }

ChildCommand game_command(const fs::path& game_dir) {
  ChildCommand command = clean_child_command((game_dir / "brv").string());
  command.cwd = game_dir;
  lower_child_priority(command, false);
  return command;
}

Status refresh_runtime_files(const fs::path& game_dir, const fs::path& tools_root) {
  // Without a runtime directory for the tools nothing is synced and the answer is success, so the
  // game runs with what its folder already holds.
  if (const std::optional<fs::path> source = runtime_dir(tools_root)) return sync_runtime_files(*source, game_dir);
  return {};
}

}  // namespace

Result<bool> shader_corpus_stage(const ShaderInputs& inputs, const ShaderTools& tools,
                                 const std::atomic<bool>& cancel, SetupStatusSink& sink) {
  // The lambda selects the overload that takes a progress callback; without it this function would
  // call itself.
  return shader_corpus_stage(inputs, tools, cancel,
                             [&sink](const SetupProgress& status) { emit_setup_status(sink, status); });
}

// ---- warm-up and pipelines ----

Result<std::optional<std::uint64_t>> warmup_run(const fs::path& game_dir, const fs::path& tools_root,
                                                const std::atomic<bool>& cancel, std::chrono::seconds deadline) {
  const fs::path runtime = runtime_queue_dir(game_dir);
  const fs::path manifest = runtime / "manifest.tsv";
  // Once the queue exists the game reports what it misses while it is played.
  if (!runtime_manifest_missing(game_dir)) {
    // On this path the game is not started and the cancel flag is not looked at.
    Result<std::uint64_t> translated = translate_missing_shaders(game_dir, tools_root);
    if (!translated) return fail(translated.error());
    return std::optional<std::uint64_t>(*translated);
  }

  const fs::path work = game_dir / "shader_cache" / "warmup";
  // A paused run returns without removing this folder, so leftovers are cleared before each
  // warm-up.
  remove_tree_quietly(work);
  if (Status made = create_dir_all(work / "save"); !made) {
    return fail("cannot create " + slash_path_text(work / "save") + ": " + made.error());
  }
  if (Status synced = refresh_runtime_files(game_dir, tools_root); !synced) return fail(synced.error());

  ChildCommand command = game_command(game_dir);
  const std::string program = slash_path_text(command.program);
  // The game is asked to end by itself after 60 seconds; the deadline, 300 seconds by default, is
  // there for one that does not.
  command.arg("--headless").arg("--max-seconds").arg("60").arg("--log").arg((work / "warmup.log").string());
  command.set_env("ZOLT_FS_SAVE_DIR", (work / "save").string());
  // A relative path, which works because game_command makes the game folder the child's working
  // directory.
  command.set_env("ZOLT_NVN_DUMP_MISSING", "shader_cache/missing");
  command.set_env("ZOLT_AUDIO_SINK", "null");
  ChildRun run{nullptr, &cancel, nullptr, std::chrono::steady_clock::now() + deadline};
  // How the game run itself ended is not reported: a crash or a kill past
  // the deadline still leaves the shaders it dumped.
  const Result<bool> ran = run_child_protocol(std::move(command), run);
  // An empty optional tells the caller of a pause, while a 0 means that nothing was translated.
  // Leaving here also keeps a paused run from being counted as an empty one.
  if (stage_paused(cancel)) return std::optional<std::uint64_t>();
  // A game that never started collected nothing: it is no empty warm-up.
  const bool not_started = !ran && ran.error().starts_with("could not start " + program + ": ");

  Result<std::uint64_t> translated = translate_missing_shaders(game_dir, tools_root);
  // The flag rests on the exact start of the error text built in run_child_protocol. If that
  // wording changes there, a failed start would be counted below as a warm-up that found nothing.
  if (not_started) {
    remove_tree_quietly(work);
    return fail(ran.error());
  }
  if (!translated) return fail(translated.error());

  // The counter covers consecutive empty warm-ups only: once a manifest is there it is removed.
  const fs::path empty_count = runtime / "warmup_empty";
  if (path_exists(manifest)) {
    remove_quietly(empty_count);
  } else {
    std::uint64_t n = 1;
    if (Result<std::string> text = read_file(empty_count)) {
      // A counter that is absent or does not parse leaves n at 1, as for a first empty run. The
      // upper bound leaves room for the + 1.
      if (const auto value = parse_unsigned(trim_unicode(*text)); value && *value <= UINT32_MAX) n = *value + 1;
    }
    (void)create_dir_all(runtime);
    // Three warm-ups in a row that find nothing stop further ones.
    const fs::path target = n < 3 ? empty_count : manifest;
    // The first two empty runs leave "1" and "2" in the counter file. The third reads 2, gets n =
    // 3 and writes an empty manifest instead, after which the counter goes.
    if (Status written = write_file(target, n < 3 ? std::to_string(n) : std::string()); !written) {
      return fail("cannot write " + slash_path_text(target) + ": " + written.error());
    }
    if (n >= 3) remove_quietly(empty_count);
  }
  remove_tree_quietly(work);
  return std::optional<std::uint64_t>(*translated);
}

// Two leading numbers win over a built count: "prepare: 12 340" gives progress 12 of 340, while
// "prepare: done built=57" has no such pair and gives built 57. A line with neither leaves both
// fields empty.
PrepareLine parse_prepare_line(std::string_view line) {
  PrepareLine parsed;
  if (!line.starts_with("prepare: ")) return parsed;
  const std::vector<std::string_view> tokens = split_whitespace(line.substr(9));
  if (tokens.size() >= 2) {
    const auto done = parse_unsigned(tokens[0]);
    const auto total = parse_unsigned(tokens[1]);
    if (done && total) {
      parsed.progress = std::pair(*done, *total);
      return parsed;
    }
  }
  for (const std::string_view token : tokens) {
    if (!token.starts_with("built=")) continue;
    std::string_view digits = token.substr(6);
    std::uint64_t value = 0;
    bool ok = !digits.empty();
    for (const char c : digits) {
      // The bound is tested before multiplying, so value * 10 + 9 still fits in 64 bits and a
      // number that is too long is rejected rather than wrapped.
      if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // A malformed count becomes 0 instead of an empty field, so the line still counts as one that
    // carries a built count.
    parsed.built = ok ? value : 0;
    break;
  }
  return parsed;
}

Result<PipelineResult> prepare_pipelines(const fs::path& game_dir, const fs::path& tools_root,
                                         const std::atomic<bool>& cancel, const LogHandle& log,
                                         const PipelineProgress& progress) {
  if (Status synced = refresh_runtime_files(game_dir, tools_root); !synced) return fail(synced.error());
  (void)create_dir_all(game_dir / "shader_cache");  // the game writes its log there

  ChildCommand command = game_command(game_dir);
  command.arg("--prepare-pipelines").arg("--if-needed").arg("--log");
  command.arg((game_dir / "shader_cache" / "prepare_pipelines.log").string());
  PipelineResult result;
  // No deadline is set: the preparation may take as long as it needs, until it exits or the player
  // pauses.
  ChildRun run{log, &cancel, nullptr, std::nullopt};
  // Called from the loop of run_child_protocol on this same thread, so result needs no lock. A
  // slow progress callback delays the next look at the pause flag.
  run.on_line = [&](const std::string& line) {
    const PrepareLine parsed = parse_prepare_line(line);
    if (parsed.progress) {
      if (progress) progress(parsed.progress->first, parsed.progress->second);
    } else if (parsed.built) {
      result.built = *parsed.built;
    }
  };
  Result<bool> ran = run_child_protocol(std::move(command), run);
  if (!ran) return fail(ran.error());
  // False after a pause; built then stays 0 unless its line had already arrived.
  result.finished = *ran;
  return result;
}

Result<PipelineResult> prepare_pipelines(const fs::path& game_dir, const fs::path& tools_root,
                                         const std::atomic<bool>& cancel, const LogHandle& log,
                                         SetupStatusSink& sink) {
  return prepare_pipelines(game_dir, tools_root, cancel, log, [&sink](std::uint64_t done, std::uint64_t total) {
    report(sink, "pipelines", done, total, of_text("Compiling the game's graphics for Metal: ", done, total));
  });
}

}  // namespace launcher
