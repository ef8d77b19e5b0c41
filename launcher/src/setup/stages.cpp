#include "setup/stages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "base/paths.h"
#include "base/runtime_files.h"
#include "base/text.h"
#include "setup/gamebuild.h"

namespace launcher {

namespace {

using namespace std::chrono_literals;

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

std::string joined_args(const ChildCommand& command) {
  std::string text;
  for (const std::string& a : command.args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// The stderr tail of a child, handed over by its reader thread at the end.
class TailBox {
 public:
  void put(std::string tail) {
    std::lock_guard guard(lock_);
    tail_ = std::move(tail);
    ready_.notify_all();
  }
  std::string wait(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    ready_.wait_for(guard, limit, [&] { return tail_.has_value(); });
    return tail_.value_or(std::string());
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::optional<std::string> tail_;
};

// ---- TSV files ----

struct Tsv {
  std::string header;
  std::vector<std::string> rows;
};

Result<Tsv> read_tsv(const fs::path& path) {
  Result<std::string> text = read_file(path);
  if (!text) return fail("cannot read " + slash_path_text(path) + ": " + text.error());
  Tsv tsv;
  std::string_view rest = *text;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      tsv.header = std::string(line);
      first = false;
    } else if (!line.empty()) {
      tsv.rows.emplace_back(line);
    }
  }
  return tsv;
}

std::string_view tsv_key(std::string_view row) { return row.substr(0, row.find('\t')); }

// Appends text to a file, created with mode 0666 when missing.
Status append_text(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return fail("cannot write " + slash_path_text(path) + ": " + errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail("cannot write " + slash_path_text(path) + ": " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail("cannot write " + slash_path_text(path) + ": " + errno_text(errno));
  return {};
}

// Moves one translator batch from the stage folder into the spirv folder.
Result<std::size_t> merge_translated_batch(const fs::path& stage, const fs::path& spirv) {
  Result<Tsv> batch = read_tsv(stage / "results.tsv");
  if (!batch) return fail(batch.error());
  for (const std::string& row : batch->rows) {
    const std::string name = std::string(tsv_key(row)) + ".spv";
    const fs::path from = stage / name;
    if (!is_file(from)) continue;
    remove_quietly(spirv / name);
    if (Status moved = rename_path(from, spirv / name); !moved) {
      return fail("cannot move " + slash_path_text(from) + ": " + moved.error());
    }
  }
  const fs::path results = spirv / "results.tsv";
  std::string text;
  if (!path_exists(results)) text = batch->header + "\n";
  for (const std::string& row : batch->rows) text += row + "\n";
  if (Status written = append_text(results, text); !written) return fail(written.error());
  return batch->rows.size();
}

void report(SetupStatusSink& sink, std::string phase, std::uint64_t done, std::uint64_t total,
            std::string message) {
  emit_setup_status(sink, SetupStatus{"running", std::move(phase), done, total, std::move(message)});
}

std::string of_text(std::string_view what, std::uint64_t done, std::uint64_t total) {
  return std::string(what) + std::to_string(done) + " of " + std::to_string(total);
}

// "scan: " lines: the first token that reads as a count is done, the next total.
std::optional<std::pair<std::uint64_t, std::uint64_t>> scan_progress(std::string_view line) {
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

bool paused(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_acquire); }

ChildCommand game_command(const fs::path& game_dir) {
  ChildCommand command = clean_child_command((game_dir / "brv").string());
  command.cwd = game_dir;
  lower_child_priority(command, false);
  return command;
}

Status refresh_runtime_files(const fs::path& game_dir, const fs::path& tools_root) {
  if (const std::optional<fs::path> source = runtime_dir(tools_root)) return sync_runtime_files(*source, game_dir);
  return {};
}

}  // namespace

// ---- shader marker ----

fs::path shader_marker_path(const fs::path& game_dir) { return game_dir / "shader_cache" / "setup.json"; }

ShaderMarker parse_shader_marker(std::string_view text) {
  using nlohmann::json;
  try {
    std::set<std::string> seen;
    bool repeated = false;
    const json value = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
        repeated = true;
      }
      return true;
    });
    if (repeated) return {};
    ShaderMarker m;
    const auto text_of = [](const json& v) {
      if (!v.is_string()) throw std::invalid_argument("not a string");
      return v.get<std::string>();
    };
    const auto flag_of = [](const json& v) {
      if (!v.is_boolean()) throw std::invalid_argument("not a bool");
      return v.get<bool>();
    };
    const auto count_of = [](const json& v, std::uint64_t max) {
      if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)) {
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
    return {};
  }
}

ShaderMarker read_shader_marker(const fs::path& game_dir) {
  Result<std::string> text = read_file(shader_marker_path(game_dir));
  if (!text) return {};
  return parse_shader_marker(*text);
}

std::string shader_marker_text(const ShaderMarker& m) {
  nlohmann::ordered_json value;
  value["romfs"] = m.romfs;
  value["extracted"] = m.extracted;
  value["blocks"] = m.blocks;
  value["complete"] = m.complete;
  value["translator"] = m.translator;
  value["storage"] = m.storage;
  return value.dump(2);
}

Status write_shader_marker(const fs::path& game_dir, const ShaderMarker& marker) {
  const fs::path path = shader_marker_path(game_dir);
  fs::path tmp = path;
  tmp += ".tmp";
  if (Status written = write_file(tmp, shader_marker_text(marker)); !written) {
    return fail("cannot write " + slash_path_text(tmp) + ": " + written.error());
  }
  if (Status moved = rename_path(tmp, path); !moved) {
    remove_quietly(tmp);
    return fail("cannot replace " + slash_path_text(path) + ": " + moved.error());
  }
  return {};
}

bool shader_results_ready(const fs::path& game_dir) {
  const ShaderMarker marker = read_shader_marker(game_dir);
  return marker.complete && marker.translator > 1 &&
         is_file(game_dir / "shader_cache" / "spirv" / "results.tsv");
}

bool shader_archive_exists(const fs::path& game_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(game_dir / "shader_cache" / "spirv.archive", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == 11 && name.ends_with(".pack") &&
        std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

namespace {

bool is_loose_shader_name(std::string_view name) {
  if (name.size() != 20 || !name.ends_with(".spv")) return false;
  return std::all_of(name.begin(), name.begin() + 16, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool has_loose_shaders(const fs::path& spirv) {
  std::error_code ec;
  for (fs::directory_iterator it(spirv, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_loose_shader_name(it->path().filename().string()) && it->is_regular_file(ec)) return true;
  }
  return false;
}

}  // namespace

std::string shader_storage_mode(const fs::path& game_dir, std::string_view storage, bool compact_preferred) {
  if (shader_archive_exists(game_dir)) return "compact";
  if (storage.size() == 7) return storage == "compact" ? "compact" : "loose";
  if (!storage.empty() || !compact_preferred) return "loose";
  return has_loose_shaders(game_dir / "shader_cache" / "spirv") ? "loose" : "compact";
}

// ---- child output ----

void LineChannel::send(std::string line) {
  std::lock_guard guard(lock_);
  lines_.push_back(std::move(line));
  ready_.notify_one();
}

void LineChannel::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  ready_.notify_all();
}

LineChannel::Got LineChannel::receive(std::string& line, std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  ready_.wait_for(guard, limit, [&] { return !lines_.empty() || closed_; });
  if (!lines_.empty()) {
    line = std::move(lines_.front());
    lines_.pop_front();
    return Got::line;
  }
  return closed_ ? Got::closed : Got::timeout;
}

void read_pipe_lines(int fd, const std::function<void(std::string)>& on_line) {
  std::string pending;
  char buffer[8192];
  const auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(utf8_lossy(line));
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      emit(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) emit(pending);
  ::close(fd);
}

void child_stdout_reader(int fd, std::shared_ptr<LineChannel> channel) {
  read_pipe_lines(fd, [&](std::string line) { channel->send(std::move(line)); });
  channel->close();
}

bool is_progress_line(std::string_view line) {
  if (line.starts_with("scan: ")) return true;
  if (line.starts_with("prepare: ")) return line.size() > 9 && line[9] >= '0' && line[9] <= '9';
  const std::string_view trimmed = trim_unicode(line);
  const std::size_t slash = trimmed.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  return std::all_of(trimmed.begin(), trimmed.begin() + static_cast<std::ptrdiff_t>(slash),
                     [](char c) { return c >= '0' && c <= '9'; });
}

Result<bool> run_child_protocol(ChildCommand command, const ChildRun& run) {
  const std::string program = slash_path_text(command.program);
  log_line(run.log, "run: " + program + " " + joined_args(command));
  command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  Result<Child> spawned = spawn(command);
  if (!spawned) return fail("could not start " + program + ": " + spawned.error());
  Child child = std::move(*spawned);

  auto lines = std::make_shared<LineChannel>();
  auto tail = std::make_shared<TailBox>();
  const int out_fd = child.take_stdout();
  const int err_fd = child.take_stderr();
  try {
    // Detached: a grandchild may keep a pipe open long after the child ends.
    std::thread(child_stdout_reader, out_fd, lines).detach();
  } catch (const std::system_error& e) {
    ::close(out_fd);
    ::close(err_fd);
    kill_process_group(child);
    (void)child.wait();
    return fail("could not start " + program + ": " + e.what());
  }
  try {
    std::thread([err_fd, log = run.log, tail] { tail->put(build_stderr_reader(err_fd, log)); }).detach();
  } catch (const std::system_error& e) {
    ::close(err_fd);
    kill_process_group(child);
    (void)child.wait();
    return fail("could not start " + program + ": " + e.what());
  }

  std::deque<std::string> last;
  const auto stop = [&]() -> Result<bool> {
    kill_process_group(child);
    (void)child.wait();
    log_line(run.log, "stopped: " + program + " (paused by the player)");
    return false;
  };
  for (;;) {
    std::string line;
    switch (lines->receive(line, 200ms)) {
      case LineChannel::Got::line:
        if (!is_progress_line(line)) log_line(run.log, "out: " + line);
        last.push_back(line);
        if (last.size() > kStderrTailLines) last.pop_front();
        if (run.on_line) run.on_line(line);
        break;
      case LineChannel::Got::closed:
        if (const std::optional<ExitStatus> status = child.try_wait()) {
          if (run.cancel && paused(*run.cancel)) {
            log_line(run.log, "stopped: " + program + " (paused by the player)");
            return false;
          }
          if (!status->success()) {
            const std::string err_tail = tail->wait(5s);
            std::string out_tail;
            for (const std::string& l : last) out_tail += (out_tail.empty() ? "" : "\n") + l;
            log_line(run.log, "FAILED: " + program + " (" + exit_status_text(*status) + "). Last output:\n" +
                                  out_tail + "\nLast error output:\n" + err_tail);
            return fail(program + " failed (" + exit_status_text(*status) + "). " +
                        std::string(trim_unicode(err_tail)));
          }
          log_line(run.log, "done: " + program);
          return true;
        }
        std::this_thread::sleep_for(200ms);
        break;
      case LineChannel::Got::timeout:
        break;
    }
    if (run.cancel && paused(*run.cancel)) return stop();
    if (run.deadline && std::chrono::steady_clock::now() > *run.deadline) {
      kill_process_group(child);
      (void)child.wait();
      return fail(program + " did not end in time");
    }
  }
}

// ---- shader stage ----

std::string romfs_source_text(const fs::path& romfs, const std::optional<fs::path>& romfs_base) {
  std::string text = slash_path_text(romfs);
  if (romfs_base && !romfs_base->empty()) text += " over " + slash_path_text(*romfs_base);
  return text;
}

namespace {

// Finds the game's shaders: the extractor writes corpus/unique.tsv.
Result<bool> run_extractor(const ShaderInputs& in, const ShaderTools& tools, const fs::path& corpus,
                           const std::atomic<bool>& cancel, SetupStatusSink& sink) {
  report(sink, "extract", 0, 0, "Finding the game's shaders in your game files...");
  remove_quietly(corpus / "unique.tsv");
  if (Status made = create_dir_all(corpus); !made) {
    return fail("cannot create " + slash_path_text(corpus) + ": " + made.error());
  }
  ChildCommand command = clean_child_command(tools.python.string());
  command.arg("-I").arg(tools.extractor.string()).arg("--romfs").arg(in.romfs.string());
  command.arg("--main").arg(in.main_module.string()).arg("--out").arg(corpus.string());
  if (in.romfs_base && !in.romfs_base->empty()) command.arg("--romfs-base").arg(in.romfs_base->string());
  command.arg("--jobs").arg(std::to_string(std::clamp(in.jobs, 1u, 4u))).arg("--progress");
  lower_child_priority(command, in.gentle);
  ChildRun run{in.log, &cancel, nullptr, std::nullopt};
  run.on_line = [&](const std::string& line) {
    if (const auto counts = scan_progress(line)) {
      report(sink, "extract", counts->first, counts->second,
             of_text("Scanning game files: ", counts->first, counts->second));
    }
  };
  return run_child_protocol(std::move(command), run);
}

}  // namespace

Result<bool> shader_corpus_stage(const ShaderInputs& in, const ShaderTools& tools, const std::atomic<bool>& cancel,
                                 SetupStatusSink& sink) {
  const fs::path cache = in.game_dir / "shader_cache";
  const fs::path corpus = cache / "corpus";
  const fs::path stage = corpus / "stage";
  const fs::path spirv = cache / "spirv";
  if (Status made = create_dir_all(spirv); !made) {
    return fail("cannot create " + slash_path_text(spirv) + ": " + made.error());
  }

  ShaderMarker marker = read_shader_marker(in.game_dir);
  const std::string source = romfs_source_text(in.romfs, in.romfs_base);
  if (marker.romfs != source) {
    marker = ShaderMarker{};
    marker.romfs = source;
  }
  // Packing into the shader archive is not in this form: translations stay loose.
  marker.storage = "loose";
  log_line(in.log, "shader storage: loose .spv files");
  marker.complete = false;
  if (Status s = write_shader_marker(in.game_dir, marker); !s) return fail(s.error());

  const fs::path unique = corpus / "unique.tsv";
  const fs::path unique_all = corpus / "unique_all.tsv";
  if (!(marker.extracted && is_file(unique_all))) {
    if (paused(cancel)) return false;
    Result<bool> extracted = run_extractor(in, tools, corpus, cancel, sink);
    if (!extracted || !*extracted) return extracted;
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

  std::unordered_set<std::string> done_keys;
  const fs::path results = spirv / "results.tsv";
  if (path_exists(results)) {
    Result<Tsv> rows = read_tsv(results);
    if (!rows) return fail(rows.error());
    for (const std::string& row : rows->rows) done_keys.emplace(tsv_key(row));
  }

  std::vector<std::string_view> todo;
  for (const std::string& row : all->rows) {
    if (!done_keys.contains(std::string(tsv_key(row)))) todo.push_back(row);
  }
  bool capped = false;
  if (in.cap != 0 && in.cap < todo.size()) {
    todo.resize(in.cap);
    capped = true;
  }
  const std::uint64_t total = all->rows.size();
  std::uint64_t done = total - std::count_if(all->rows.begin(), all->rows.end(), [&](const std::string& row) {
                         return !done_keys.contains(std::string(tsv_key(row)));
                       });
  report(sink, "translate", done, total, of_text("Translating shaders: ", done, total));

  constexpr std::size_t kBatch = 1000;
  for (std::size_t first = 0; first < todo.size(); first += kBatch) {
    if (paused(cancel)) return false;
    const std::size_t count = std::min(kBatch, todo.size() - first);
    std::string keys;
    for (std::size_t i = first; i < first + count; ++i) keys += std::string(tsv_key(todo[i])) + "\n";
    if (Status written = write_file(unique, keys); !written) {
      return fail("cannot write " + slash_path_text(unique) + ": " + written.error());
    }
    remove_tree_quietly(stage);

    ChildCommand command = clean_child_command(tools.translator.string());
    command.arg("--batch").arg(unique.string()).arg("--out").arg(stage.string());
    command.arg("--jobs").arg(std::to_string(std::max(in.jobs, 1u))).arg("--no-val");
    command.set_env("DOTNET_gcServer", "1");
    lower_child_priority(command, in.gentle);
    const std::uint64_t before = done;
    ChildRun run{in.log, &cancel, nullptr, std::nullopt};
    run.on_line = [&](const std::string& line) {
      const std::string_view trimmed = trim_unicode(line);
      if (const auto n = parse_unsigned(trimmed.substr(0, trimmed.find('/')))) {
        report(sink, "translate", before + *n, total, of_text("Translating shaders: ", before + *n, total));
      }
    };
    Result<bool> translated = run_child_protocol(std::move(command), run);
    if (!translated || !*translated) return translated;
    if (Result<std::size_t> merged = merge_translated_batch(stage, spirv); !merged) return fail(merged.error());
    done = before + count;
    report(sink, "translate", done, total, of_text("Translating shaders: ", done, total));
  }
  remove_tree_quietly(stage);
  remove_quietly(unique);
  if (capped) return true;

  report(sink, "finish", total, total, "Cleaning up...");
  remove_tree_quietly(corpus);
  marker.translator = kTranslatorRevision;
  marker.extracted = false;
  marker.complete = true;
  if (Status s = write_shader_marker(in.game_dir, marker); !s) return fail(s.error());
  return true;
}

// ---- warm-up and pipelines ----

Result<std::optional<std::uint64_t>> warmup_run(const fs::path& game_dir, const fs::path& tools_root,
                                                const std::atomic<bool>& cancel, std::chrono::seconds deadline) {
  const fs::path runtime = game_dir / "shader_cache" / "runtime";
  const fs::path manifest = runtime / "manifest.tsv";
  // The play-time translation of the queue is not in this form.
  if (path_exists(manifest)) return std::optional<std::uint64_t>(0);

  const fs::path work = game_dir / "shader_cache" / "warmup";
  remove_tree_quietly(work);
  if (Status made = create_dir_all(work / "save"); !made) {
    return fail("cannot create " + slash_path_text(work / "save") + ": " + made.error());
  }
  if (Status synced = refresh_runtime_files(game_dir, tools_root); !synced) return fail(synced.error());

  ChildCommand command = game_command(game_dir);
  command.arg("--headless").arg("--max-seconds").arg("60").arg("--log").arg((work / "warmup.log").string());
  command.set_env("ZOLT_FS_SAVE_DIR", (work / "save").string());
  command.set_env("ZOLT_NVN_DUMP_MISSING", "shader_cache/missing");
  command.set_env("ZOLT_AUDIO_SINK", "null");
  ChildRun run{nullptr, &cancel, nullptr, std::chrono::steady_clock::now() + deadline};
  // How the game run itself ended is not reported; only a pause stops here.
  (void)run_child_protocol(std::move(command), run);
  if (paused(cancel)) return std::optional<std::uint64_t>();

  const fs::path empty_count = runtime / "warmup_empty";
  if (path_exists(manifest)) {
    remove_quietly(empty_count);
  } else {
    std::uint64_t n = 1;
    if (Result<std::string> text = read_file(empty_count)) {
      if (const auto value = parse_unsigned(trim_unicode(*text)); value && *value <= UINT32_MAX) n = *value + 1;
    }
    (void)create_dir_all(runtime);
    // Three warm-ups in a row that find nothing stop further ones.
    const fs::path target = n < 3 ? empty_count : manifest;
    if (Status written = write_file(target, n < 3 ? std::to_string(n) : std::string()); !written) {
      return fail("cannot write " + slash_path_text(target) + ": " + written.error());
    }
    if (n >= 3) remove_quietly(empty_count);
  }
  remove_tree_quietly(work);
  return std::optional<std::uint64_t>(0);
}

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
      if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parsed.built = ok ? value : 0;
    break;
  }
  return parsed;
}

Result<PipelineResult> prepare_pipelines(const fs::path& game_dir, const fs::path& tools_root,
                                         const std::atomic<bool>& cancel, const LogHandle& log,
                                         SetupStatusSink& sink) {
  if (Status synced = refresh_runtime_files(game_dir, tools_root); !synced) return fail(synced.error());
  (void)create_dir_all(game_dir / "shader_cache");  // the game writes its log there

  ChildCommand command = game_command(game_dir);
  command.arg("--prepare-pipelines").arg("--if-needed").arg("--log");
  command.arg((game_dir / "shader_cache" / "prepare_pipelines.log").string());
  PipelineResult result;
  ChildRun run{log, &cancel, nullptr, std::nullopt};
  run.on_line = [&](const std::string& line) {
    const PrepareLine parsed = parse_prepare_line(line);
    if (parsed.progress) {
      const auto [done, total] = *parsed.progress;
      report(sink, "pipelines", done, total, of_text("Compiling the game's graphics for Metal: ", done, total));
    } else if (parsed.built) {
      result.built = *parsed.built;
    }
  };
  Result<bool> ran = run_child_protocol(std::move(command), run);
  if (!ran) return fail(ran.error());
  result.finished = *ran;
  return result;
}

}  // namespace launcher
