/*
 * Turns a game's files into translated SPIR-V by driving two child programs, leaving enough state
 * on disk to stop and go on later. shader_corpus_stage runs the whole path: the extractor's list
 * becomes corpus/unique_all.tsv, keys without a row in spirv/results.tsv go to the translator in
 * batches, and merge_translated_batch moves the output over before the next batch starts. The
 * marker is rewritten between steps so that a later run can skip finished ones. For a marker with
 * an older translator revision, recheck_translated_shaders first takes keys out of the finished
 * set.
 */
#include "shaders/shader_stage.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/fsutil.h"
#include "base/paths.h"
#include "base/text.h"
#include "shaders/child_protocol.h"

namespace launcher {

namespace {

using namespace std::chrono_literals;

std::string of_text(std::string_view what, std::uint64_t done, std::uint64_t total) {
  return std::string(what) + std::to_string(done) + " of " + std::to_string(total);
}

// An empty callback is allowed and drops the report, so callers need no check of their own.
void report(const StageProgress& progress, std::string phase, std::uint64_t done, std::uint64_t total,
            std::string message) {
  if (progress) progress(SetupProgress{"running", std::move(phase), done, total, std::move(message)});
}

bool paused(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_seq_cst); }

// "scan: " lines: the first token that reads as a count is done, the next total.
std::optional<std::pair<std::uint64_t, std::uint64_t>> scan_progress(std::string_view line) {
  // "scan: 120 of 4000 files" gives 120 and 4000, since words that are not numbers are passed
  // over; with fewer than two counts there is no result.
  if (!line.starts_with("scan: ")) return std::nullopt;
  std::optional<std::uint64_t> done;
  for (const std::string_view token : split_whitespace(line.substr(6))) {
    const auto n = parse_unsigned(token);
    if (!n) continue;
    if (done) return std::pair(*done, *n);
    done = n;
  }
  return std::nullopt;
}

Result<bool> run_extractor(const ShaderInputs& in, const ShaderTools& tools, const fs::path& corpus,
                           const std::atomic<bool>& cancel, const StageProgress& progress) {
  report(progress, "extract", 0, 0, "Finding the game's shaders in your game files...");
  // A list left by an earlier run or batch must go first, or the caller could take it for this
  // run's output.
  remove_quietly(corpus / "unique.tsv");
  if (Status made = create_dir_all(corpus); !made) {
    return fail("cannot create " + slash_path_text(corpus) + ": " + made.error());
  }
  ChildCommand command = clean_child_command(tools.python.string());
  // -I starts Python in isolated mode, so PYTHON* variables and the user's site-packages do not
  // change what the extractor imports.
  command.arg("-I").arg(tools.extractor.string()).arg("--romfs").arg(in.romfs.string());
  command.arg("--main").arg(in.main_module.string()).arg("--out").arg(corpus.string());
  if (in.romfs_base && !in.romfs_base->empty()) command.arg("--romfs-base").arg(in.romfs_base->string());
  // The extractor gets 1 to 4 jobs whatever the setting: 12 becomes 4 and 0 becomes 1. The
  // translator's job count has no such upper limit.
  command.arg("--jobs").arg(std::to_string(std::clamp(in.jobs, 1u, 4u))).arg("--progress");
  lower_child_priority(command, in.gentle);
  ChildRun run{in.log, &cancel, nullptr, std::nullopt};
  run.on_line = [&](const std::string& line) {
    if (const auto counts = scan_progress(line)) {
      report(progress, "extract", counts->first, counts->second,
             of_text("Scanning game files: ", counts->first, counts->second));
    }
  };
  return run_child_protocol(std::move(command), run);
}

// The embedded list as a set: each line trimmed, empty lines skipped.
KeySet parse_key_list(std::string_view text) {
  KeySet keys;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trim_unicode(text.substr(0, end));
    // A last line without a newline leaves `end` at npos; the rest is then set empty, which ends
    // the loop once that line is handled.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty()) keys.emplace(line);
  }
  return keys;
}

// hardware_concurrency may return 0 for an unknown count, which becomes 4 here; 16 threads are cut
// to 8.
unsigned scan_workers() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : std::clamp(n, 1u, 8u);
}

// A key's SPIR-V: its loose file, else its archived copy.
std::optional<std::string> read_translated(const fs::path& spirv, const ArchiveIndex& index, std::string_view key) {
  // The loose file comes first because a new translation arrives as a loose file while the archive
  // may still hold an older copy of the key.
  if (Result<std::string> bytes = read_file(spirv / (std::string(key) + ".spv"))) return std::move(*bytes);
  return read_archive_shader(index, key);
}

// Scans keys[first, last) and returns those to translate again. A key with neither a loose nor an
// archived copy is counted but not kept. A pause ends the loop early, so the caller must look at
// `cancel` before it uses the list.
std::vector<std::string> atomic_scan_worker(const fs::path& spirv, const ArchiveIndex& index,
                                            const std::vector<std::string_view>& keys, std::size_t first,
                                            std::size_t last, const std::atomic<bool>& cancel,
                                            std::atomic<std::uint64_t>& examined) {
  std::vector<std::string> kept;
  for (std::size_t i = first; i < last && !paused(cancel); ++i) {
    if (const std::optional<std::string> module = read_translated(spirv, index, keys[i])) {
      // A module the walk cannot read to its end is translated again too.
      if (scan_spirv_atomics(*module) != SpirvScan::plain) kept.emplace_back(keys[i]);
    }
    examined.fetch_add(1);
  }
  return kept;
}

}  // namespace

SpirvScan scan_spirv_atomics(std::string_view module) {
  // 20 bytes are the five header words, so a module of nothing but a header passes and comes out
  // plain.
  if (module.size() % 4 != 0 || module.size() < 20) return SpirvScan::malformed;
  const std::size_t words = module.size() / 4;
  const char* data = module.data();
  std::size_t at = 5;
  while (at < words) {
    std::uint32_t word;
    // memcpy, because the bytes of a string view need not be aligned for a 32-bit read. The high
    // half is the instruction's length in words, the low half its opcode: 0x000700EA is 7 words of
    // opcode 234, which lies in the atomic range.
    std::memcpy(&word, data + at * 4, 4);
    const std::uint32_t count = word >> 16;
    if (count == 0) return SpirvScan::plain;
    // Keeps `at` from passing `words`: with 20 words and `at` 15, a count of 5 ends the walk
    // exactly and 6 is malformed. It stands before the opcode test, so an atomic instruction cut
    // off by the end is malformed too.
    if (count > words - at) return SpirvScan::malformed;
    const std::uint32_t opcode = word & 0xffff;
    if (opcode >= 229 && opcode <= 242) return SpirvScan::atomics;
    at += count;
  }
  return SpirvScan::plain;
}

// Works in two passes: a cheap one over the keys alone, then, for revision 0, one that reads the
// SPIR-V on several threads. `results` must not change meanwhile, as the queued keys are views
// into its rows.
std::optional<KeySet> recheck_translated_shaders(const fs::path& spirv, const ArchiveIndex& index,
                                                 const std::vector<std::string>& results, const KeyViewSet& corpus,
                                                 std::uint32_t revision, const std::atomic<bool>& cancel,
                                                 const StageProgress& progress, std::string_view listed_keys) {
  KeySet again;
  if (revision >= kTranslatorRevision) return again;
  const KeySet listed = parse_key_list(listed_keys);
  for (const std::string& row : results) {
    const std::string_view key = tsv_key(row);
    if (listed.contains(std::string(key)) || !corpus.contains(key)) again.emplace(key);
  }
  if (revision != 0) return again;

  std::vector<std::string_view> scan;
  KeyViewSet queued;
  for (const std::string& row : results) {
    const std::string_view key = tsv_key(row);
    // A key can have several rows, since merging a new translation appends one; `queued` has it
    // scanned once.
    if (!again.contains(std::string(key)) && queued.insert(key).second) scan.push_back(key);
  }
  const std::size_t workers = scan_workers();
  // Rounded up: 10 keys and 8 workers give chunks of 2 and so 5 threads. The minimum of 1 avoids a
  // division by zero below when there is nothing to scan.
  const std::size_t chunk = std::max<std::size_t>(1, (scan.size() + workers - 1) / workers);
  std::atomic<std::uint64_t> examined{0};
  std::atomic<std::size_t> running{0};
  // Sized before the threads start, so each worker fills its own slot without a lock.
  std::vector<std::vector<std::string>> kept((scan.size() + chunk - 1) / chunk);
  {
    // Joined however the block ends (libc++ before 18 has no jthread).
    struct Joined {
      std::vector<std::thread> all;
      // Destroying a thread that is still joinable ends the process, so this also covers an
      // exception thrown while threads start or progress is reported.
      ~Joined() {
        for (std::thread& t : all) t.join();
      }
    } threads;
    for (std::size_t first = 0, n = 0; first < scan.size(); first += chunk, ++n) {
      const std::size_t last = std::min(scan.size(), first + chunk);
      // Raised before the thread exists, so the wait loop cannot see 0 while a worker has yet to
      // begin.
      running.fetch_add(1);
      threads.all.emplace_back([&, first, last, n] {
        kept[n] = atomic_scan_worker(spirv, index, scan, first, last, cancel, examined);
        running.fetch_sub(1);
      });
    }
    // Progress goes out from this thread and not from the workers, so the callback is not entered
    // by several threads at once.
    while (running.load() != 0) {
      std::this_thread::sleep_for(250ms);
      if (running.load() == 0) break;
      const std::uint64_t done = examined.load();
      report(progress, "recheck", done, scan.size(),
             of_text("Checking the shaders an earlier version translated: ", done, scan.size()));
    }
  }
  // A partial scan would look like a complete one, so its result is dropped whole.
  if (paused(cancel)) return std::nullopt;
  report(progress, "recheck", scan.size(), scan.size(),
         of_text("Checking the shaders an earlier version translated: ", scan.size(), scan.size()));
  for (const std::vector<std::string>& keys : kept) again.insert(keys.begin(), keys.end());
  return again;
}

// Modules move before the rows are appended: after a failed move the batch's keys have no new rows
// and are still to do on the next run.
Result<std::size_t> merge_translated_batch(const fs::path& stage, const fs::path& spirv) {
  Result<Tsv> batch = read_tsv(stage / "results.tsv");
  if (!batch) return fail(batch.error());
  std::string text;
  std::size_t merged = 0;
  for (const std::string& row : batch->rows) {
    const std::string_view key = tsv_key(row);
    // The key names files: nothing but 16 hex digits may do that.
    if (!is_shader_key(key)) continue;
    const std::string name = std::string(key) + ".spv";
    const fs::path from = stage / name;
    if (is_file(from)) {
      remove_quietly(spirv / name);
      if (Status moved = rename_path(from, spirv / name); !moved) {
        return fail("cannot move " + slash_path_text(from) + ": " + moved.error());
      }
    }
    // A row is kept even if the batch made no .spv for it; its key then counts as done.
    text += row + "\n";
    ++merged;
  }
  const fs::path results = spirv / "results.tsv";
  if (!path_exists(results)) text = batch->header + "\n" + text;
  if (Status written = append_text(results, text); !written) return fail(written.error());
  return merged;
}

Result<bool> run_translator_batch(ChildCommand command, const std::atomic<bool>& cancel, bool gentle,
                                  const LogHandle& log, const BatchProgress& progress) {
  lower_child_priority(command, gentle);
  ChildRun run{log, &cancel, nullptr, std::nullopt};
  run.on_line = [&](const std::string& line) {
    const std::string_view trimmed = trim_unicode(line);
    // With done_before 3000, "250/1000" reports 3250. Lines that do not start with a number give
    // no report.
    if (const auto n = parse_unsigned(trimmed.substr(0, trimmed.find('/')))) {
      const std::uint64_t done = progress.done_before + *n;
      report(progress.progress, "translate", done, progress.total, of_text("Translating shaders: ", done, progress.total));
    }
  };
  return run_child_protocol(std::move(command), run);
}

Result<bool> shader_corpus_stage(const ShaderInputs& in, const ShaderTools& tools, const std::atomic<bool>& cancel,
                                 const StageProgress& progress) {
  const fs::path cache = in.game_dir / "shader_cache";
  const fs::path corpus = cache / "corpus";
  const fs::path stage = corpus / "stage";
  const fs::path spirv = spirv_dir(in.game_dir);
  if (Status made = create_dir_all(spirv); !made) {
    return fail("cannot create " + slash_path_text(spirv) + ": " + made.error());
  }
  remove_unfinished_packs(shader_archive_dir(in.game_dir));

  Marker marker = read_shader_marker(in.game_dir);
  const std::string source = romfs_source_text(in.romfs, in.romfs_base);
  // A record made for other game files says nothing about these, so it starts again from the
  // defaults.
  if (marker.romfs != source) {
    marker = Marker{};
    marker.romfs = source;
  }
  marker.storage = shader_storage_mode(in.game_dir, marker.storage, in.compact);
  const bool compact = marker.storage == "compact";
  log_line(in.log, std::string("shader storage: ") + (compact ? "compact (shader archive)" : "loose .spv files"));
  // Saved before any shader changes, because shader_results_ready must not take a stopped run for
  // a finished one.
  marker.complete = false;
  if (Status s = write_shader_marker(in.game_dir, marker); !s) return fail(s.error());

  const fs::path unique = corpus / "unique.tsv";
  const fs::path unique_all = corpus / "unique_all.tsv";
  // The flag alone is not enough: the corpus folder is deleted at the end before the flag is
  // cleared, and a stop in between leaves it set without a file.
  if (!(marker.extracted && is_file(unique_all))) {
    if (paused(cancel)) return false;
    Result<bool> extracted = run_extractor(in, tools, corpus, cancel, progress);
    if (!extracted || !*extracted) return extracted;
    // unique.tsv is used again below for the keys of each batch, so the full list needs a name of
    // its own.
    if (Status moved = rename_path(unique, unique_all); !moved) {
      return fail("the extractor wrote no block list: " + moved.error());
    }
    marker.extracted = true;
    if (Status s = write_shader_marker(in.game_dir, marker); !s) return fail(s.error());
  }

  Result<Tsv> all = read_tsv(unique_all);
  if (!all) return fail(all.error());
  marker.blocks = all->rows.size();
  if (Status s = write_shader_marker(in.game_dir, marker); !s) return fail(s.error());

  Tsv results;
  const fs::path results_path = spirv / "results.tsv";
  if (path_exists(results_path)) {
    Result<Tsv> rows = read_tsv(results_path);
    if (!rows) return fail(rows.error());
    results = std::move(*rows);
  }
  KeyViewSet done_keys;
  extend_tsv_key_set(done_keys, results.rows);
  KeyViewSet corpus_keys;
  extend_tsv_key_set(corpus_keys, all->rows);
  const ArchiveIndex index = read_shader_archive(in.game_dir);

  // Without translated shaders there is nothing an earlier version made.
  if (marker.translator < kTranslatorRevision && !results.rows.empty()) {
    report(progress, "recheck", 0, 0, "Checking the shaders an earlier version translated...");
    log_line(in.log, "checking " + std::to_string(results.rows.size()) + " translated shaders for translator revision " +
                         std::to_string(marker.translator) + " -> " + std::to_string(kTranslatorRevision));
    const std::optional<KeySet> again = recheck_translated_shaders(
        spirv, index, results.rows, corpus_keys, marker.translator, cancel, progress, in.retranslate_keys);
    if (!again) return false;
    std::string archived;
    for (const std::string& key : *again) {
      done_keys.erase(key);
      if (corpus_keys.contains(key)) continue;  // its batch translates it again
      if (is_shader_key(key)) remove_quietly(spirv / (key + ".spv"));
      if (archive_has_shader(index, key)) archived += key + "\n";
    }
    if (!archived.empty()) {
      const fs::path runtime = runtime_queue_dir(in.game_dir);
      const fs::path list = runtime / "retranslate.txt";
      if (Status made = create_dir_all(runtime); !made) {
        return fail("cannot write " + slash_path_text(list) + ": " + made.error());
      }
      if (Status written = append_text(list, archived); !written) return fail(written.error());
    }
    if (!again->empty()) {
      log_line(in.log, "translator revision " + std::to_string(marker.translator) + " -> " +
                           std::to_string(kTranslatorRevision) + ": " + std::to_string(again->size()) +
                           " shaders translated again");
    }
  }

  std::vector<std::string_view> todo = lines_not_in_set(all->rows, done_keys);
  bool capped = false;
  // A cap of 2500 with 6000 keys left runs batches of 1000, 1000 and 500.
  if (in.cap != 0 && in.cap < todo.size()) {
    todo.resize(in.cap);
    capped = true;
  }
  const std::uint64_t total = all->rows.size();
  std::uint64_t done = total - count_lines_not_in_set(all->rows, done_keys);
  report(progress, "translate", done, total, of_text("Translating shaders: ", done, total));

  for (std::size_t first = 0; first < todo.size(); first += kTranslateBatch) {
    if (paused(cancel)) return false;
    const std::size_t count = std::min(kTranslateBatch, todo.size() - first);
    // A .tsv like any other: the translator skips the header line.
    std::string keys = all->header + "\n";
    KeySet batch_keys;
    for (std::size_t i = first; i < first + count; ++i) {
      const std::string_view key = tsv_key(todo[i]);
      keys += std::string(key) + "\n";
      // Lower-cased to match the keys of list_loose_shaders, by which the packing below finds the
      // files.
      batch_keys.emplace(ascii_lower(key));
    }
    if (Status written = write_file(unique, keys); !written) {
      return fail("cannot write " + slash_path_text(unique) + ": " + written.error());
    }
    // Output left by an unfinished batch must not be merged with this one's.
    remove_tree_quietly(stage);

    ChildCommand command = clean_child_command(tools.translator.string());
    command.arg("--batch").arg(unique.string()).arg("--out").arg(stage.string());
    command.arg("--jobs").arg(std::to_string(std::max(in.jobs, 1u))).arg("--no-val");
    command.set_env("DOTNET_gcServer", "1");
    Result<bool> translated = run_translator_batch(std::move(command), cancel, in.gentle, in.log,
                                                   BatchProgress{progress, done, total});
    if (!translated || !*translated) return translated;
    if (Result<std::size_t> merged = merge_translated_batch(stage, spirv); !merged) return fail(merged.error());
    if (compact) {
      // A flag that stays false: packing a merged batch runs to its end even during a pause, which
      // the next turn of the loop then notices.
      const std::atomic<bool> never{false};
      const PackCounters packed = pack_loose_shaders(in.game_dir, batch_keys, never);
      if (packed.error) return fail(*packed.error);
    }
    done += count;
    report(progress, "translate", done, total, of_text("Translating shaders: ", done, total));
  }
  remove_tree_quietly(stage);
  remove_quietly(unique);
  // Keys are left over, so the corpus and the extracted flag stay for the next run and `complete`
  // stays false.
  if (capped) return true;

  report(progress, "finish", total, total, "Cleaning up...");
  remove_tree_quietly(corpus);
  marker.translator = kTranslatorRevision;
  marker.extracted = false;
  marker.complete = true;
  if (Status s = write_shader_marker(in.game_dir, marker); !s) return fail(s.error());
  return true;
}

}  // namespace launcher
