/*
 * Feeds shaders the game dumped to an outside translator and installs what comes back. Dumps are
 * first merged into a queue; translate_runtime_shaders then selects the queue rows that still need
 * work, writes them as a batch, runs the translator on it and merges the output into the spirv
 * folder. After a play this happens once, through translate_missing_shaders; beside a running game
 * the watcher repeats it in passes. The steps hand work on through folders with fixed names, so
 * two translations for one game folder must not overlap.
 */
#include "shaders/play_translate.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include "base/child.h"
#include "base/fsutil.h"
#include "base/paths.h"
#include "base/text.h"
#include "shaders/child_protocol.h"
#include "shaders/shader_archive.h"
#include "shaders/shader_stage.h"
#include "shaders/shaders.h"
#include "shaders/tsv.h"

namespace launcher {

namespace {

fs::path cache_dir_of(const fs::path& game_dir) { return game_dir / "shader_cache"; }

fs::path retranslate_list(const fs::path& game_dir) { return runtime_queue_dir(game_dir) / "retranslate.txt"; }

// An unreadable list gives an empty set, so nothing is forced. "a\n\nb" gives a and b: blank lines
// are skipped and the last line needs no ending.
KeySet read_retranslate_keys(const fs::path& game_dir) {
  KeySet keys;
  Result<std::string> text = read_file(retranslate_list(game_dir));
  if (!text) return keys;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim_unicode(rest.substr(0, end));
    if (!line.empty()) keys.emplace(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return keys;
}

unsigned translator_jobs(bool after_play) {
  if (!after_play) return 2;
  // hardware_concurrency may answer 0 when the count is unknown; two jobs are used then.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}

// The runtime stamps a dump's manifest as it appends; a second of quiet
// means the rows and their files are complete.
bool quiet_for_a_second(std::int64_t modified_ns) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // A stamp later than the clock counts as not quiet. With now at 6.1 s, a stamp of 5.2 s is too
  // fresh and one of 5.1 s passes.
  return modified_ns <= now_ns && now_ns - modified_ns >= 1'000'000'000;
}

}  // namespace

fs::path missing_dump_dir(const fs::path& game_dir) { return cache_dir_of(game_dir) / "missing"; }
fs::path missing_live_dir(const fs::path& game_dir) { return cache_dir_of(game_dir) / "missing.live"; }
fs::path runtime_todo_dir(const fs::path& game_dir) { return cache_dir_of(game_dir) / "runtime_todo"; }
fs::path stage_missing_dir(const fs::path& game_dir) { return cache_dir_of(game_dir) / "stage_missing"; }
fs::path spirv_translator_path(const fs::path& tools_dir) { return tools_dir / "spirv_harness" / "spirv_harness"; }

std::vector<std::string> collect_tsv_column(const std::vector<std::string_view>& rows, std::size_t n) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const std::string_view row : rows) out.emplace_back(tsv_field(row, n));
  return out;
}

std::string runtime_batch_manifest(std::string_view header, const std::vector<std::string_view>& rows,
                                   const fs::path& queue_dir) {
  std::string text(header);
  text += '\n';
  for (const std::string_view row : rows) {
    std::size_t column = 0;
    std::size_t start = 0;
    // Walks the row tab by tab, so empty fields keep their place and the column numbers stay
    // right; the field after the last tab ends the loop.
    for (;;) {
      const std::size_t tab = row.find('\t', start);
      const std::string_view field = row.substr(start, tab == std::string_view::npos ? tab : tab - start);
      if (column > 0) text += '\t';
      if (column == 11 || column == 12) {
        text += slash_path_text(queue_dir / std::string(field));
      } else {
        text += field;
      }
      if (tab == std::string_view::npos) break;
      start = tab + 1;
      ++column;
    }
    text += '\n';
  }
  return text;
}

Result<std::uint64_t> translate_runtime_shaders(const fs::path& game_dir, const fs::path& tools_dir,
                                                bool after_play, std::size_t* settled_rows) {
  const fs::path queue = runtime_queue_dir(game_dir);
  Result<Tsv> manifest = read_tsv(queue / "manifest.tsv");
  // Without a readable queue manifest there is nothing to translate, which is a result of 0 and
  // not an error.
  if (!manifest) return std::uint64_t{0};

  const ArchiveIndex index = read_shader_archive(game_dir);
  const KeySet retranslate = read_retranslate_keys(game_dir);
  // Clamped because the manifest read now may hold fewer rows than the remembered count.
  const std::size_t from = settled_rows ? std::min(*settled_rows, manifest->rows.size()) : 0;
  const std::vector<std::string_view> selected =
      next_runtime_pending(manifest->rows, retranslate, index, spirv_dir(game_dir), from);
  // The mark is set before the translator runs and stops at the first selected row, so rows of a
  // failed run are looked at again. With 10 rows and row 7 selected first it becomes 7; with none
  // selected it becomes 10.
  if (settled_rows) {
    // Selected rows are views of the manifest's rows, in row order.
    std::size_t first = manifest->rows.size();
    for (std::size_t i = 0; i < manifest->rows.size() && !selected.empty(); ++i) {
      // Compares addresses, not text, so an earlier row with the same text is not taken for the
      // selected one.
      if (manifest->rows[i].data() == selected.front().data()) {
        first = i;
        break;
      }
    }
    *settled_rows = first;
  }
  if (selected.empty()) {
    remove_quietly(retranslate_list(game_dir));
    return std::uint64_t{0};
  }

  const fs::path todo = runtime_todo_dir(game_dir);
  const fs::path stage = stage_missing_dir(game_dir);
  // Leftovers of a run that was cut short would otherwise mix with this batch.
  remove_tree_quietly(todo);
  remove_tree_quietly(stage);
  if (Status made = create_dir_all(todo); !made) {
    return fail("cannot create " + slash_path_text(todo) + ": " + made.error());
  }
  const fs::path batch = todo / "manifest.tsv";
  if (Status written = write_file(batch, runtime_batch_manifest(manifest->header, selected, queue)); !written) {
    return fail("cannot write " + slash_path_text(batch) + ": " + written.error());
  }

  ChildCommand command = clean_child_command(spirv_translator_path(tools_dir).string());
  command.arg("--batch").arg(todo.string()).arg("--out").arg(stage.string());
  command.arg("--jobs").arg(std::to_string(translator_jobs(after_play))).arg("--no-val");
  // The .NET server collector spends memory on a heap per core to gain throughput, so it is asked
  // for only when no game is running.
  if (after_play) command.set_env("DOTNET_gcServer", "1");
  // Beside a running game the translator must not take the machine from it.
  lower_child_priority(command, !after_play);
  // No log, cancel flag, line callback or deadline: the call blocks until the translator ends.
  // Without a cancel flag it cannot answer false, so only the error is checked below.
  const ChildRun run{nullptr, nullptr, nullptr, std::nullopt};
  if (Result<bool> ran = run_child_protocol(std::move(command), run); !ran) return fail(ran.error());

  const fs::path spirv = spirv_dir(game_dir);
  if (Status made = create_dir_all(spirv); !made) {
    return fail("cannot create " + slash_path_text(spirv) + ": " + made.error());
  }
  Result<std::size_t> merged = merge_translated_batch(stage, spirv);
  if (!merged) return fail(merged.error());
  remove_tree_quietly(stage);
  remove_tree_quietly(todo);
  // Removed only after the merge worked; an earlier failure keeps the list, and the next run
  // selects those rows again.
  remove_quietly(retranslate_list(game_dir));

  // Packing deletes the loose files, so it waits until the game has ended.
  if (after_play && shader_archive_exists(game_dir)) {
    const std::vector<std::string> keys = collect_tsv_column(selected, 10);
    const std::atomic<bool> never{false};
    const PackCounters packed = pack_loose_shaders(game_dir, KeySet(keys.begin(), keys.end()), never);
    // The translations are installed by now; those that did not reach a pack stay as loose files.
    if (packed.error) return fail(*packed.error);
  }
  return static_cast<std::uint64_t>(*merged);
}

Result<std::uint64_t> translate_missing_shaders(const fs::path& game_dir, const fs::path& tools_dir) {
  // A watcher pass that was cut short leaves its dump set aside.
  if (const fs::path live = missing_live_dir(game_dir); entry_exists(live)) {
    if (Status filed = merge_missing_dump(game_dir, live); !filed) return fail(filed.error());
  }
  // The dump set aside is the older one, so it was filed first.
  if (Status filed = merge_missing_dump(game_dir, missing_dump_dir(game_dir)); !filed) return fail(filed.error());
  return translate_runtime_shaders(game_dir, tools_dir, true);
}

void report_watcher_error(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void missing_shader_watcher_pass(const fs::path& game_dir, const fs::path& tools_dir, const WatcherReport& report,
                                 std::size_t* settled_rows) {
  const auto say = [&](const std::string& error) {
    if (report) report("shaders during play: " + error);
  };
  const fs::path live = missing_live_dir(game_dir);
  // A folder already set aside is finished before a newer dump is moved to the same name.
  if (!entry_exists(live)) {
    const fs::path dump = missing_dump_dir(game_dir);
    Result<Metadata> meta = read_metadata(dump / "manifest.tsv");
    if (!meta) return;  // nothing dumped yet
    if (!quiet_for_a_second(meta->modified_ns)) return;
    // The game makes a new dump folder for its next report, so the game and
    // this pass never share one.
    if (Status moved = rename_path(dump, live); !moved) {
      say("cannot move " + slash_path_text(dump) + " aside: " + moved.error());
      return;
    }
  }
  if (Status filed = merge_missing_dump(game_dir, live); !filed) {
    say(filed.error());
    return;
  }
  if (Result<std::uint64_t> translated = translate_runtime_shaders(game_dir, tools_dir, false, settled_rows);
      !translated) {
    say(translated.error());
  }
}

void missing_shader_watcher(const fs::path& game_dir, const fs::path& tools_dir, const std::atomic<bool>& stop,
                            const WatcherReport& report, WatcherTiming timing) {
  std::size_t settled_rows = 0;
  for (;;) {
    // Counted from the end of the last pass, so a pass of 10 s is still followed by a full period
    // of rest.
    const auto deadline = std::chrono::steady_clock::now() + timing.period;
    while (std::chrono::steady_clock::now() < deadline) {
      if (stop.load(std::memory_order_acquire)) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          timing.poll, deadline - std::chrono::steady_clock::now()));
    }
    // Catches a stop that was set during the last sleep, before another pass starts.
    if (stop.load(std::memory_order_acquire)) return;
    missing_shader_watcher_pass(game_dir, tools_dir, report, &settled_rows);
  }
}

}  // namespace launcher
