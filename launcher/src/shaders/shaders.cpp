/*
 * Keeps the record of the shader stage, converts translated shaders between loose files and the
 * archive, and feeds the queue of shaders collected during play. The record, setup.json, is read
 * whole, changed and replaced whole; one that is missing or malformed reads as a default Marker.
 * compact_shaders_body and expand_shaders_body both measure the storage first, move the shaders in
 * steps that can be cancelled, and then record the new mode. In both directions the old copy is
 * deleted after the new one has been written. merge_missing_dump adds a dump to the runtime
 * manifest, and next_runtime_pending picks the rows that still need a translation.
 */
#include "shaders/shaders.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/fsutil.h"
#include "base/json_text.h"
#include "base/paths.h"
#include "platform/platform.h"

namespace launcher {

namespace {

// Text beyond 511 characters is cut off. The values go straight to snprintf, so each must match
// its pattern: strings as c_str() and 64-bit counts cast to unsigned long long for %llu.
std::string format(const char* pattern, auto... values) {
  char text[512];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

// ---- the stage record ----

fs::path shader_marker_path(const fs::path& game_dir) { return game_dir / "shader_cache" / "setup.json"; }

// Accepts an object with the six names or an array of six values in the same order. Missing names
// keep their defaults and unknown ones are ignored, but one value of the wrong type discards the
// whole record.
Marker parse_shader_marker(std::string_view text) {
  using nlohmann::json;
  try {
    std::set<std::string> seen;
    bool repeated = false;
    const json value = json_text::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
      // The parser would quietly keep one of two equal names, so the callback watches for them
      // itself. Depth 1 is the outermost object; names inside nested values are not compared.
      if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
        repeated = true;
      }
      return true;
    });
    if (repeated) return {};
    Marker m;
    const auto text_of = [](const json& v) {
      if (!v.is_string()) throw std::invalid_argument("not a string");
      return v.get<std::string>();
    };
    const auto flag_of = [](const json& v) {
      if (!v.is_boolean()) throw std::invalid_argument("not a bool");
      return v.get<bool>();
    };
    const auto count_of = [](const json& v, std::uint64_t max) {
      // Fractions, even 3.0, and negative numbers are refused here. The sign is tested before the
      // value is read as unsigned, where -1 would turn into a huge count.
      if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) {
        throw std::invalid_argument("not an unsigned number");
      }
      const std::uint64_t n = v.get<std::uint64_t>();
      if (n > max) throw std::invalid_argument("too large");
      return n;
    };
    const auto field = [&](int i, const json& v) {
      switch (i) {
        case 0: m.romfs = text_of(v); break;
        case 1: m.extracted = flag_of(v); break;
        case 2: m.blocks = count_of(v, UINT64_MAX); break;
        case 3: m.complete = flag_of(v); break;
        case 4: m.translator = static_cast<std::uint32_t>(count_of(v, UINT32_MAX)); break;
        case 5: m.storage = text_of(v); break;
      }
    };
    // The order must match the cases of `field`, since the position in this list, or in an array
    // record, selects the member.
    static constexpr const char* kKeys[] = {"romfs", "extracted", "blocks", "complete", "translator", "storage"};
    if (value.is_object()) {
      for (int i = 0; i < 6; ++i) {
        const auto it = value.find(kKeys[i]);
        if (it != value.end()) field(i, *it);
      }
    } else if (value.is_array() && value.size() == 6) {
      for (int i = 0; i < 6; ++i) field(i, value[static_cast<std::size_t>(i)]);
    } else {
      return {};
    }
    return m;
  } catch (const std::exception&) {
    // Catches the parser's errors as well as those thrown by the helpers above; fields already
    // filled in `m` are lost with it.
    return {};
  }
}

Marker read_shader_marker(const fs::path& game_dir) {
  Result<std::string> text = read_file(shader_marker_path(game_dir));
  if (!text) return {};
  return parse_shader_marker(*text);
}

// ordered_json keeps the fields in the order they are set, where the plain json type would sort
// them by name.
std::string shader_marker_text(const Marker& m) {
  nlohmann::ordered_json value;
  value["romfs"] = m.romfs;
  value["extracted"] = m.extracted;
  value["blocks"] = m.blocks;
  value["complete"] = m.complete;
  value["translator"] = m.translator;
  value["storage"] = m.storage;
  return json_text::dump(value, 2);
}

// The text goes to a temporary file that is then renamed over the record, so a failed write leaves
// the previous setup.json as it was.
Status write_shader_marker(const fs::path& game_dir, const Marker& marker) {
  const fs::path path = shader_marker_path(game_dir);
  fs::path tmp = path;
  tmp += ".tmp";
  if (Status written = write_file(tmp, shader_marker_text(marker)); !written) {
    remove_quietly(tmp);  // what a full disk let through is no record
    return fail("cannot write " + slash_path_text(tmp) + ": " + written.error());
  }
  if (Status moved = rename_path(tmp, path); !moved) {
    remove_quietly(tmp);
    return fail("cannot replace " + slash_path_text(path) + ": " + moved.error());
  }
  return {};
}

Status set_marker_storage(const fs::path& game_dir, std::string_view storage) {
  // A repack of a folder with no shaders yet still records its choice.
  const fs::path cache = game_dir / "shader_cache";
  if (Status made = create_dir_all(cache); !made) {
    return fail("cannot create " + slash_path_text(cache) + ": " + made.error());
  }
  // Read first so that the other fields survive; only the storage choice changes.
  Marker marker = read_shader_marker(game_dir);
  marker.storage = std::string(storage);
  return write_shader_marker(game_dir, marker);
}

// `complete` alone does not do: a record of translator revision 0 or 1 is not ready, nor is a
// folder whose results.tsv has gone.
bool shader_results_ready(const fs::path& game_dir) {
  const Marker marker = read_shader_marker(game_dir);
  return marker.complete && marker.translator > 1 && is_file(spirv_dir(game_dir) / "results.tsv");
}

// What is on disk wins: an archive means compact even if the record says loose. Next comes the
// recorded choice. The preference counts when nothing is recorded, and then just for a folder
// without loose shaders, so that existing loose files are not converted unasked.
std::string shader_storage_mode(const fs::path& game_dir, std::string_view storage, bool compact_preferred) {
  if (shader_archive_exists(game_dir)) return "compact";
  if (storage == "compact") return "compact";
  if (!storage.empty() || !compact_preferred) return "loose";
  return list_loose_shaders(spirv_dir(game_dir)).empty() ? "compact" : "loose";
}

// The stage compares this text with the recorded one to see whether the game files changed. A base
// adds to it, as in "games/update over games/base"; an empty base path counts as none.
std::string romfs_source_text(const fs::path& romfs, const std::optional<fs::path>& romfs_base) {
  std::string text = slash_path_text(romfs);
  if (romfs_base && !romfs_base->empty()) text += " over " + slash_path_text(*romfs_base);
  return text;
}

// ---- storage status ----

ShaderStorageStatus shader_storage_status(const fs::path& game_dir) {
  ShaderStorageStatus s;
  for (const LooseShader& shader : list_loose_shaders(spirv_dir(game_dir))) {
    ++s.loose_files;
    s.loose_bytes += shader.size;
  }
  const ArchiveIndex index = read_shader_archive(game_dir);
  s.archive_shaders = index.size();
  s.archive_bytes = index.archive_bytes;
  s.archive_raw_bytes = index.archive_raw_bytes;
  if (s.archive_shaders > 0) {
    // Up to 64 loose files beside an archive still count as compact; the 65th makes it mixed.
    s.mode = s.loose_files <= 64 ? "compact" : "mixed";
  } else {
    s.mode = s.loose_files > 0 ? "loose" : "none";
  }
  // The ratio assumed while there is no archive to measure: packing would then free about 74 % of
  // the loose bytes, as 1 - 1/3.8 is 0.737.
  double ratio = 3.8;
  if (s.archive_raw_bytes != 0 && s.archive_bytes != 0) {
    // An archive of 2 GB that holds 8 GB gives 4, an estimate of 75 %. The lower bound of 1
    // matters for an archive larger than its contents: the estimate would turn negative, which
    // cannot be converted to an unsigned number.
    ratio = std::max(1.0, static_cast<double>(s.archive_raw_bytes) / static_cast<double>(s.archive_bytes));
  }
  s.free_estimate = static_cast<std::uint64_t>((1.0 - 1.0 / ratio) * static_cast<double>(s.loose_bytes));
  s.complete = shader_results_ready(game_dir);
  return s;
}

nlohmann::ordered_json to_json(const ShaderStorageStatus& s) {
  return nlohmann::ordered_json{{"mode", s.mode},
                                {"loose_files", s.loose_files},
                                {"loose_bytes", s.loose_bytes},
                                {"archive_shaders", s.archive_shaders},
                                {"archive_bytes", s.archive_bytes},
                                {"archive_raw_bytes", s.archive_raw_bytes},
                                {"free_estimate", s.free_estimate},
                                {"complete", s.complete},
                                {"running", s.running}};
}

nlohmann::ordered_json to_json(const CompactReport& r) {
  return nlohmann::ordered_json{{"shaders", r.shaders},
                                {"raw_bytes", r.raw_bytes},
                                {"disk_bytes", r.disk_bytes},
                                {"seconds", r.seconds},
                                {"finished", r.finished}};
}

// ---- compaction and expansion ----

namespace {

// Reads the loose files in key order and hands them to write_pack_batch in groups. A failure ends
// the run with an error, but batches written before it stay in the archive.
Result<CompactReport> compact_loose(const fs::path& game_dir, const std::atomic<bool>& cancel,
                                    const StorageProgress& progress, std::chrono::steady_clock::time_point start) {
  const fs::path spirv = spirv_dir(game_dir);
  const fs::path archive = shader_archive_dir(game_dir);
  std::vector<LooseShader> loose = list_loose_shaders(spirv);
  // Names that differ only in letter case share a key, so the name settles their order and it does
  // not depend on how the folder is listed.
  std::sort(loose.begin(), loose.end(), [](const LooseShader& a, const LooseShader& b) {
    return a.key != b.key ? a.key < b.key : a.name < b.name;
  });
  const std::uint64_t count = loose.size();
  progress("compact", 0, count);

  PackCounters counters;
  std::vector<PackInput> batch;
  std::uint64_t pending = 0;
  bool finished = true;
  for (std::uint64_t i = 1; i <= count; ++i) {
    const LooseShader& shader = loose[i - 1];
    // Stops the reading only: the batch gathered so far is still written after the loop.
    if (cancel.load()) {
      finished = false;
      break;
    }
    Result<std::string> bytes = read_file(spirv / shader.name);
    // A file that cannot be read or has a size no pack may hold is skipped and stays loose.
    if (!bytes || !packable_size(bytes->size())) continue;
    pending += bytes->size();
    batch.push_back(PackInput{shader.key, std::move(*bytes), shader.name});
    // The size is tested after adding, so a batch can pass 512 MiB by its last shader, which is at
    // most 64 MiB. write_pack_batch empties the batch and resets `pending` for the next round.
    if (pending > kPackBatchBytes || batch.size() >= kPackBatchShaders) {
      if (Status s = write_pack_batch(archive, spirv, batch, pending, counters); !s) return fail(s.error());
    }
    if (i % 250 == 0 || i == count) progress("compact", i, count);
  }
  if (Status s = write_pack_batch(archive, spirv, batch, pending, counters); !s) return fail(s.error());
  // Sent again here because a skipped last file leaves the loop body before its own report.
  if (finished) progress("compact", count, count);
  CompactReport report;
  report.shaders = counters.shaders;
  report.raw_bytes = counters.raw_bytes;
  report.disk_bytes = counters.disk_bytes;
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report.finished = finished;
  return report;
}

}  // namespace

Result<CompactReport> compact_shaders_body(const fs::path& game_dir, const std::atomic<bool>& cancel,
                                           const LogHandle& log, const StorageHost& host,
                                           const StorageProgress& progress) {
  if (host.write_test) {
    // A text from the write test is the reason the folder cannot be written, and it ends the run
    // before any shader is touched.
    if (const std::optional<std::string> advice = host.write_test(game_dir)) return fail(*advice);
  }
  const ShaderStorageStatus status = shader_storage_status(game_dir);
  log_line(log, format("=== Make shader files smaller: %llu loose files (%.1f GB)",
                       static_cast<unsigned long long>(status.loose_files),
                       static_cast<double>(status.loose_bytes) / kGiB));
  const auto start = std::chrono::steady_clock::now();
  // Calling an empty std::function throws, so a function that does nothing takes its place.
  const StorageProgress emit = progress ? progress : [](std::string_view, std::uint64_t, std::uint64_t) {};
  Result<CompactReport> report = compact_loose(game_dir, cancel, emit, start);
  if (!report) {
    log_line(log, "=== Make shader files smaller failed: " + report.error());
    return report;
  }
  // Recorded for a stopped run too, so later translations go on into the archive.
  if (Status s = set_marker_storage(game_dir, "compact"); !s) return fail(s.error());
  const double raw = static_cast<double>(report->raw_bytes);
  const double disk = static_cast<double>(report->disk_bytes);
  log_line(log, format("=== %s: %llu shaders, %.2f GB of SPIR-V in %.2f GB (%.2fx), %.0f s",
                       report->finished ? "Done" : "Stopped", static_cast<unsigned long long>(report->shaders),
                       raw / kGiB, disk / kGiB, disk == 0 ? 0.0 : raw / disk, report->seconds));
  return report;
}

// Works pack by pack: writes out the shaders of one, flushes them, then deletes it. A cancelled
// run returns false with the remaining packs and the recorded mode unchanged, and a later call
// goes on from there.
Result<bool> expand_shaders_body(const fs::path& game_dir, const std::atomic<bool>& cancel, const StorageHost& host,
                                 const StorageProgress& progress) {
  const StorageProgress emit = progress ? progress : [](std::string_view, std::uint64_t, std::uint64_t) {};
  const ShaderStorageStatus status = shader_storage_status(game_dir);
  // The comparison keeps the unsigned subtraction from wrapping round when the archive is larger
  // than its contents.
  const std::uint64_t grow =
      status.archive_raw_bytes > status.archive_bytes ? status.archive_raw_bytes - status.archive_bytes : 0;
  // The growth plus 1 GiB to spare: 2 GiB of packs holding 7 GiB need 6 GiB free. Space that comes
  // free as packs are deleted is not counted.
  const std::uint64_t needed = grow + (std::uint64_t{1} << 30);
  if (host.free_space) {
    const std::optional<std::uint64_t> free = host.free_space(game_dir);
    // If the host cannot tell the free space, the expansion goes ahead without the check.
    if (free && *free < needed) {
      const std::string label = host.volume_label ? host.volume_label(game_dir) : slash_path_text(game_dir);
      return fail(format("Loose shader files need about %.0f GB more free space on %s (%.0f GB free).",
                         static_cast<double>(needed) / kGiB, label.c_str(), static_cast<double>(*free) / kGiB));
    }
  }
  const fs::path spirv = spirv_dir(game_dir);
  if (Status made = create_dir_all(spirv); !made) {
    return fail("cannot create " + slash_path_text(spirv) + ": " + made.error());
  }
  const ArchiveIndex index = read_shader_archive(game_dir);
  const std::uint64_t total = index.size();
  emit("expand", 0, total);

  // Each key belongs to the pack its final entry came from.
  std::vector<std::vector<std::string>> by_pack(index.packs.size());
  for (const auto& [key, entry] : index.entries) by_pack[entry.pack].push_back(key);
  std::uint64_t n = 0;
  // Ascending pack order matters: if a later pack went first and the run stopped, an entry it had
  // replaced in an earlier pack would become current again.
  for (std::size_t p = 0; p < index.packs.size(); ++p) {
    std::vector<std::string>& keys = by_pack[p];
    std::sort(keys.begin(), keys.end());
    const std::string pack_text = slash_path_text(index.packs[p]);
    for (const std::string& key : keys) {
      ++n;
      if (cancel.load()) return false;
      const fs::path target = spirv / (key + ".spv");
      // A loose file already there is kept, be it from a stopped run or a newer translation.
      if (!path_exists(target)) {
        const std::optional<std::string> bytes = read_archive_shader(index, key);
        if (!bytes) return fail("shader " + key + " in " + pack_text + " cannot be read");
        // The final name appears by rename once the content is written, so a stopped write leaves
        // a .tmp file that the check above does not take for a shader.
        const fs::path tmp = spirv / (key + ".spv.tmp");
        if (Status w = write_file(tmp, *bytes); !w) return fail("cannot write " + slash_path_text(tmp) + ": " + w.error());
        if (Status m = rename_path(tmp, target); !m) {
          return fail("cannot write " + slash_path_text(target) + ": " + m.error());
        }
      }
      if (n % 250 == 0) emit("expand", n, total);
    }
    // The written files must be on disk before their only other copy goes.
    if (!keys.empty()) {
      if (const int fd = ::open(spirv.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        platform::flush_file_system(fd);
        ::close(fd);
      }
    }
    // Packs whose entries have all been replaced by later ones have no keys here and are deleted
    // as well.
    if (Status removed = remove_file(index.packs[p]); !removed) {
      return fail("cannot delete " + pack_text + ": " + removed.error());
    }
  }
  std::error_code ec;
  fs::remove(shader_archive_dir(game_dir), ec);  // only when empty
  emit("expand", total, total);
  if (Status s = set_marker_storage(game_dir, "loose"); !s) return fail(s.error());
  return true;
}

// Fails on every call with a fixed text.
Status fetch_dlss() { return fail(std::string(kNoDlssText)); }

// ---- the play-time queue ----

fs::path runtime_queue_dir(const fs::path& game_dir) { return game_dir / "shader_cache" / "runtime"; }

namespace {

// The names of the regular files in a folder (symbolic links followed), read
// once: far cheaper than a look at each of thousands of names.
std::unordered_set<std::string> regular_file_names(const fs::path& dir) {
  std::unordered_set<std::string> names;
  std::error_code ec;
  // A folder that is missing or cannot be opened gives an empty set; an error on the way ends the
  // listing with the names found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one entry whose type cannot be read is left out without
    // ending the loop.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) names.insert(it->path().filename().string());
  }
  return names;
}

}  // namespace

// Moves the shaders of a dump into the runtime queue, then deletes the dump folder. A dump without
// a readable manifest is just deleted. The error returns come before the deletion, so files not
// yet moved are still in the dump after a failure.
Status merge_missing_dump(const fs::path& game_dir, const fs::path& dump_dir) {
  Result<Tsv> dump = read_tsv(dump_dir / "manifest.tsv");
  if (dump) {
    const std::unordered_set<std::string> present = regular_file_names(dump_dir);
    const fs::path runtime = runtime_queue_dir(game_dir);
    if (Status made = create_dir_all(runtime); !made) {
      return fail("cannot create " + slash_path_text(runtime) + ": " + made.error());
    }
    const fs::path manifest = runtime / "manifest.tsv";
    const bool existed = path_exists(manifest);
    KeySet collected;
    if (existed) {
      if (Result<Tsv> queued = read_tsv(manifest)) {
        // Field 10 of a row is the shader's key; fields 11 and 12 name its two files.
        for (const std::string& row : queued->rows) collected.emplace(tsv_field(row, 10));
      }
    }
    std::string text;
    for (const std::string& row : dump->rows) {
      const std::string key(tsv_field(row, 10));
      if (collected.contains(key)) continue;
      // Only the row's own two files: a name from the file must not reach
      // outside the dump folder.
      const std::string code(tsv_field(row, 11));
      const std::string ctrl(tsv_field(row, 12));
      if (!is_shader_key(key) || code != "code_" + key + ".bin" || ctrl != "ctrl_" + key + ".bin") continue;
      // Both files are looked for before either is moved, so a row with one missing leaves the
      // other where it is.
      if (!present.contains(code) || !present.contains(ctrl)) continue;
      for (const std::string& name : {code, ctrl}) {
        if (Status moved = rename_path(dump_dir / name, runtime / name); !moved) {
          return fail("cannot move " + slash_path_text(dump_dir / name) + ": " + moved.error());
        }
      }
      // Also makes a second row of the same dump with this key be skipped.
      collected.insert(key);
      text += row + "\n";
    }
    // A new manifest gets the header even if no row was taken, after which
    // runtime_manifest_missing turns false.
    if (!existed) text = dump->header + "\n" + text;
    if (!text.empty() || !existed) {
      if (Status written = append_text(manifest, text); !written) return fail(written.error());
    }
  }
  remove_tree_quietly(dump_dir);
  return {};
}

bool runtime_manifest_missing(const fs::path& game_dir) {
  return !path_exists(runtime_queue_dir(game_dir) / "manifest.tsv");
}

// Rows before `from` come back only if `retranslate` names their key; later rows also when neither
// the archive nor the spirv folder has a translation. With 120 rows and `from` 100, the first 100
// get just the first test. The result holds views into `rows`, which must outlive it unchanged.
std::vector<std::string_view> next_runtime_pending(const std::vector<std::string>& rows, const KeySet& retranslate,
                                                   const ArchiveIndex& index, const fs::path& spirv,
                                                   std::size_t from) {
  std::vector<std::string_view> pending;
  // Limits a position beyond the table, as after a manifest became shorter, to its end.
  from = std::min(from, rows.size());
  if (!retranslate.empty()) {
    for (std::size_t i = 0; i < from; ++i) {
      if (retranslate.contains(std::string(tsv_field(rows[i], 10)))) pending.push_back(rows[i]);
    }
  }
  // Returns before the spirv folder is listed, which can hold thousands of files.
  if (from == rows.size()) return pending;
  const std::unordered_set<std::string> loose = regular_file_names(spirv);
  for (std::size_t i = from; i < rows.size(); ++i) {
    const std::string& row = rows[i];
    const std::string key(tsv_field(row, 10));
    if (retranslate.contains(key) ||
        (!archive_has_shader(index, key) && !(is_shader_key(key) && loose.contains(key + ".spv")))) {
      pending.push_back(row);
    }
  }
  return pending;
}

}  // namespace launcher
