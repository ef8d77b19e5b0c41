/*
 * Puts a Python runtime with two wheels and a Zig toolchain into a macos tools folder, and finds
 * the programs that shader setup needs. ensure_build_tools first works out which half is missing,
 * fetches the rows for it through download_pinned and unpacks only when all of them have arrived;
 * the wheels are installed by the unpacked interpreter, so Python has to be in place before pip
 * runs. PinnedReceiver stands between the HTTP layer and the disk and hashes the same bytes it
 * writes. A pause travels as the value false, apart from error texts. The downloads folder is
 * removed only at full success, so finished files outlast a pause or a failure and are reused by
 * the next run.
 */
#include "setup/buildtools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/child.h"
#include "base/fsutil.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"

// Addresses and digests are configuration of the launcher's build.
#ifndef BRV_TOOL_PYTHON_URL
#define BRV_TOOL_PYTHON_URL ""
#endif
#ifndef BRV_TOOL_PYTHON_SHA256
#define BRV_TOOL_PYTHON_SHA256 ""
#endif
#ifndef BRV_TOOL_LZ4_URL
#define BRV_TOOL_LZ4_URL ""
#endif
#ifndef BRV_TOOL_LZ4_SHA256
#define BRV_TOOL_LZ4_SHA256 ""
#endif
#ifndef BRV_TOOL_CAPSTONE_URL
#define BRV_TOOL_CAPSTONE_URL ""
#endif
#ifndef BRV_TOOL_CAPSTONE_SHA256
#define BRV_TOOL_CAPSTONE_SHA256 ""
#endif
#ifndef BRV_TOOL_ZIG_URL
#define BRV_TOOL_ZIG_URL ""
#endif
#ifndef BRV_TOOL_ZIG_SHA256
#define BRV_TOOL_ZIG_SHA256 ""
#endif

namespace launcher {

namespace {

// Positions in ToolTable. They must follow the row order of tool_downloads(), because
// ensure_build_tools picks its rows by these numbers alone.
constexpr std::size_t kPython = 0, kLz4 = 1, kCapstone = 2, kZig = 3;

// Digests are compared as plain strings further down, so letter case counts and only the spelling
// with 0-9 and a-f is let in.
bool is_pinned_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Both counts are shown in units of 1048576 bytes and rounded to whole numbers: the 25268458 bytes
// of the Python row print as 24.
std::string download_message(std::uint64_t done, std::uint64_t total) {
  char text[128];
  std::snprintf(text, sizeof text, "Downloading the macOS build tools: %.0f of %.0f MB",
                static_cast<double>(done) / 1048576.0, static_cast<double>(total) / 1048576.0);
  return text;
}

void report(SetupStatusSink& sink, std::string message, std::uint64_t done, std::uint64_t total) {
  emit_setup_status(sink, SetupStatus{"running", "tools", done, total, std::move(message)});
}

bool paused(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_acquire); }

// Child output can hold any bytes and tends to end in a newline; converted and trimmed, it can
// close an error message.
std::string output_text(const std::string& bytes) { return std::string(trim_unicode(utf8_lossy(bytes))); }

// Streams one response into the part file while hashing it.
class PinnedReceiver final : public HttpReceiver {
 public:
  // The row, the flag and the sink are held by reference and must outlive the receiver. `finished`
  // is the size of the rows before this one, which lets the progress span all downloads instead of
  // restarting at zero for each file.
  PinnedReceiver(const ToolDownload& row, fs::path part, std::uint64_t finished, std::uint64_t total,
                 const std::atomic<bool>& cancel, SetupStatusSink& sink)
      : row_(row), part_(std::move(part)), finished_(finished), total_(total), cancel_(cancel), sink_(sink) {}

  ~PinnedReceiver() override { close_part(); }

  bool on_response() override {
    // O_TRUNC starts from an empty file, so a part left by a run that was cut off is never
    // continued. That has to agree with digest_ and received_, which also start from nothing.
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error_ = "cannot write " + slash_path_text(part_) + ": " + errno_text(errno);
      return false;
    }
    return !pause_requested();
  }

  bool on_chunk(const char* data, std::size_t size) override {
    digest_.update(data, size);
    // write() may take fewer bytes than it was given, so the loop goes on from where the last call
    // ended. A call broken off by a signal wrote nothing and is repeated.
    for (std::size_t written = 0; written < size;) {
      const ssize_t n = ::write(fd_, data + written, size - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = "cannot write " + slash_path_text(part_) + ": " + errno_text(errno);
        return false;
      }
      written += static_cast<std::size_t>(n);
    }
    received_ += size;
    // The position is that of the whole set: 1000 bytes into the lz4 row it is 25268458 + 1000
    // when Python came first.
    report(sink_, download_message(finished_ + received_, total_), finished_ + received_, total_);
    // More than the pinned size can never match: stop before it fills the disk.
    if (received_ > row_.size) {
      oversize_ = true;
      return false;
    }
    return !pause_requested();
  }

  bool keep_going() override { return !pause_requested(); }

  bool pause_requested() {
    // The pause is remembered: once the flag has been seen set, paused_ stays true even if the
    // flag is cleared later, and download_pinned can still tell a pause from another kind of stop.
    if (paused(cancel_)) paused_ = true;
    return paused_;
  }

  // False, with close_errno(), when the last writes could not be flushed.
  bool close_part() {
    // A second call finds fd_ at -1 and answers true, so the destructor has nothing left to do
    // after download_pinned has closed the file itself. It needs that explicit call to learn of a
    // close error.
    if (fd_ < 0) return true;
    // A close interrupted by a signal counts as done. Trying again could hit a descriptor number
    // that another thread has been given in the meantime.
    const bool ok = ::close(fd_) == 0 || errno == EINTR;
    if (!ok) close_errno_ = errno;
    fd_ = -1;
    return ok;
  }
  int close_errno() const { return close_errno_; }

  const std::string& error() const { return error_; }
  bool was_paused() const { return paused_; }
  bool oversize() const { return oversize_; }
  std::uint64_t received() const { return received_; }
  // Ends the running hash, so it belongs after the last chunk; download_pinned calls it once and
  // keeps the text.
  std::string digest() { return digest_.finish_hex(); }

 private:
  const ToolDownload& row_;
  fs::path part_;
  std::uint64_t finished_;
  std::uint64_t total_;
  const std::atomic<bool>& cancel_;
  SetupStatusSink& sink_;
  int fd_ = -1;
  int close_errno_ = 0;
  Sha256 digest_;
  std::uint64_t received_ = 0;
  std::string error_;
  bool paused_ = false;
  bool oversize_ = false;
};

}  // namespace

const ToolTable& tool_downloads() {
  // Name, address, digest and size of a row change together: the size decides acceptance as well
  // as the progress total. pip reads package, version and platform from a wheel's file name, so
  // these names must keep that form, and the cp313 tag of the lz4 wheel ties it to a Python 3.13
  // runtime.
  static const ToolTable table = {{
      {"cpython-3.13.16+20261013-aarch64-apple-darwin-install_only_stripped.tar.gz", BRV_TOOL_PYTHON_URL,
       BRV_TOOL_PYTHON_SHA256, 25'268'458},
      {"lz4-4.4.5-cp313-cp313-macosx_11_0_arm64.whl", BRV_TOOL_LZ4_URL, BRV_TOOL_LZ4_SHA256, 207'163},
      {"capstone-5.0.9-py3-none-macosx_11_0_arm64.whl", BRV_TOOL_CAPSTONE_URL, BRV_TOOL_CAPSTONE_SHA256,
       1'202'361},
      {"zig-aarch64-macos-0.17.0.tar.xz", BRV_TOOL_ZIG_URL, BRV_TOOL_ZIG_SHA256, 53'985'220},
  }};
  return table;
}

// python_path, zig_path and ensure_build_tools all go through here, so the readiness test looks at
// the very folder the archives are unpacked into.
fs::path mac_tools_dir(const fs::path& tools_root) {
  if (enclosing_app_bundle(tools_root)) return data_dir() / "tools" / "macos";
  return tools_root / "macos";
}

fs::path python_path(const fs::path& tools_root) { return mac_tools_dir(tools_root) / "python" / "bin" / "python3"; }

fs::path zig_path(const fs::path& tools_root) { return mac_tools_dir(tools_root) / "zig" / "zig"; }

bool python_ready(const fs::path& interpreter) {
  ChildCommand command = clean_child_command(interpreter.string());
  // Running the imports also catches a native module that is present but cannot be loaded. -I is
  // Python's isolated mode: PYTHON* variables and the user's own site-packages cannot supply the
  // modules instead.
  command.arg("-I").arg("-c").arg("import lz4.block, capstone");
  command.in = command.out = command.err = Stdio::null;
  Result<Child> child = spawn(command);
  if (!child) return false;
  const Result<ExitStatus> status = child->wait();
  return status && status->success();
}

// After the transfer, each way out either renames the part file to its final name or tries to
// remove it. The progress arguments are only passed through to the messages.
Result<bool> download_pinned(const fs::path& downloads, const ToolDownload& row, std::uint64_t finished,
                             std::uint64_t total, const std::atomic<bool>& cancel, SetupStatusSink& sink,
                             const HttpSettings& http) {
  const fs::path final_path = downloads / row.name;
  // Tested before the disk or the network is touched: a row without a usable digest could never be
  // accepted.
  if (!is_pinned_digest(row.sha256)) {
    return fail(row.name + " has no pinned SHA-256 in this build of the launcher: not used.");
  }
  std::error_code ec;
  // The cheap size test comes first, so only a file that could match is hashed. For a missing file
  // file_size sets ec, and the download goes ahead.
  if (fs::file_size(final_path, ec) == row.size && !ec) {
    const auto have = sha256_file(final_path);
    if (have && have->size == row.size && have->sha256 == row.sha256) {
      // A reused file reports its full size at once, so the progress stands where a download would
      // have left it.
      report(sink, download_message(finished + row.size, total), finished + row.size, total);
      return true;
    }
  }

  const fs::path part = downloads / (row.name + ".part");
  PinnedReceiver receiver(row, part, finished, total, cancel, sink);
  const HttpOutcome outcome = http_get(row.url, http, receiver);
  // Closed before the outcome is judged, because a late write error may show up only here. The
  // result is looked at after the HTTP outcomes, so a failed request is reported as such and not
  // as a disk error.
  const bool part_closed = receiver.close_part();
  auto drop_part = [&] {
    std::error_code remove_ec;
    fs::remove(part, remove_ec);
  };

  if (outcome.end == HttpEnd::request_failed) {
    drop_part();
    return fail("Could not download " + row.name + ": " + outcome.error);
  }
  if (outcome.end == HttpEnd::body_failed) {
    drop_part();
    return fail("Downloading " + row.name + " failed: " + outcome.error);
  }
  // Here the receiver itself broke off the transfer. A write error outranks a pause; an oversize
  // body, which has neither, goes on to the mismatch message at the end.
  if (outcome.end == HttpEnd::stopped) {
    drop_part();
    if (!receiver.error().empty()) return fail(receiver.error());
    if (receiver.was_paused()) return false;
  }
  if (!part_closed) {
    drop_part();
    return fail("cannot write " + slash_path_text(part) + ": " + errno_text(receiver.close_errno()));
  }

  const std::string digest = receiver.digest();
  if (!receiver.oversize() && receiver.received() == row.size && digest == row.sha256) {
    // This rename is the only step that creates final_path, so a file under that name was complete
    // and matched its row when it got there.
    if (Status moved = rename_path(part, final_path); !moved) {
      drop_part();
      return fail("cannot move " + slash_path_text(final_path) + ": " + moved.error());
    }
    return true;
  }
  drop_part();
  return fail(row.name + " does not match its pinned size and SHA-256 (" + std::to_string(receiver.received()) +
              " bytes, " + digest + "): not used. Try Set up again.");
}

// Works in a hidden folder beside the target, for instance .unpack-zig next to zig. The old target
// is removed only after tar has succeeded and the layout has been checked, so a broken archive
// leaves the earlier tool in place. Whatever the archive calls its top folder, it ends up as
// `name`.
Status unpack_tool_archive(const fs::path& archive, const fs::path& parent, std::string_view name) {
  const fs::path staging = parent / (".unpack-" + std::string(name));
  // Remains of a run that was cut off would spoil the count of entries below.
  remove_tree_quietly(staging);
  if (Status made = create_dir_all(staging); !made) {
    return fail("cannot create " + slash_path_text(staging) + ": " + made.error());
  }
  auto failed = [&](std::string text) {
    remove_tree_quietly(staging);
    return fail(std::move(text));
  };

  ChildCommand tar = clean_child_command("tar");
  // tar recognises the compression by itself, so the .tar.gz and the .tar.xz take the same call.
  tar.arg("-xf").arg(archive.string()).arg("-C").arg(staging.string());
  const Result<ChildOutput> run = run_output(std::move(tar));
  if (!run) return failed("could not start tar: " + run.error());
  if (!run->status.success()) {
    return failed("Unpacking " + slash_path_text(archive) + " failed: " + output_text(run->err));
  }

  std::vector<fs::path> entries;
  std::error_code ec;
  // Stepping with increment(ec) turns a read error into a message instead of an exception. Such an
  // error ends the loop with a partial list, so ec is tested before the entries are counted.
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return failed(errno_text(ec.value()));
  // With no entry there is nothing to move; with two, one would be lost when the staging folder is
  // deleted.
  if (entries.size() != 1) return failed(slash_path_text(archive) + " does not hold one folder");

  const fs::path target = parent / std::string(name);
  // A rename cannot replace a folder that has contents, so the old one has to go first.
  remove_tree_quietly(target);
  if (Status moved = rename_path(entries.front(), target); !moved) {
    return failed("cannot move " + slash_path_text(target) + ": " + moved.error());
  }
  remove_tree_quietly(staging);
  return {};
}

Result<bool> ensure_build_tools(const fs::path& tools_root, const std::atomic<bool>& cancel,
                                SetupStatusSink& sink) {
  return ensure_build_tools(tools_root, cancel, sink, ToolFetch{});
}

Result<bool> ensure_build_tools(const fs::path& tools_root, const std::atomic<bool>& cancel,
                                SetupStatusSink& sink, const ToolFetch& fetch) {
  const fs::path python = python_path(tools_root);
  // The halves are judged apart, so a machine with a working Python fetches the Zig row alone.
  // Python is judged by running it, Zig by its file being there.
  const bool python_ok = python_ready(python);
  const bool zig_ok = path_exists(zig_path(tools_root));
  if (python_ok && zig_ok) return true;

  const fs::path mac_dir = mac_tools_dir(tools_root);
  const fs::path downloads = mac_dir / "downloads";
  if (Status made = create_dir_all(downloads); !made) {
    return fail("cannot create " + slash_path_text(downloads) + ": " + made.error());
  }

  std::vector<const ToolDownload*> rows;
  if (!python_ok) rows.insert(rows.end(), {&fetch.rows[kPython], &fetch.rows[kLz4], &fetch.rows[kCapstone]});
  if (!zig_ok) rows.push_back(&fetch.rows[kZig]);
  std::uint64_t total = 0;
  // The sum covers only the rows to be fetched: 80663202 bytes for all four of the pinned table,
  // 53985220 for Zig alone.
  for (const ToolDownload* row : rows) total += row->size;

  std::uint64_t finished = 0;
  for (const ToolDownload* row : rows) {
    Result<bool> fetched = download_pinned(downloads, *row, finished, total, cancel, sink, fetch.http);
    if (!fetched) return fetched;
    if (!*fetched) return false;
    // Where the next row starts: with all four rows, lz4 starts at 25268458, capstone at 25475621
    // and Zig at 26677982.
    finished += row->size;
  }

  // From here on `cancel` is no longer looked at; the install steps run to their end or fail.
  if (!python_ok) {
    report(sink, "Installing the macOS build tools: Python...", total, total);
    if (Status unpacked = unpack_tool_archive(downloads / fetch.rows[kPython].name, mac_dir, "python");
        !unpacked) {
      return fail(unpacked.error());
    }
    ChildCommand pip = clean_child_command(python.string());
    // --no-index and --no-deps keep pip from looking up packages, so it installs just the two
    // wheel files whose digests were compared above. Run through this interpreter, it installs
    // into this runtime.
    for (const char* a : {"-I", "-m", "pip", "install", "-q", "--no-index", "--no-deps", "--no-compile",
                          "--disable-pip-version-check", "--no-warn-script-location"}) {
      pip.arg(a);
    }
    pip.arg((downloads / fetch.rows[kLz4].name).string()).arg((downloads / fetch.rows[kCapstone].name).string());
    const Result<ChildOutput> run = run_output(std::move(pip));
    if (!run) return fail("could not start " + slash_path_text(python) + ": " + run.error());
    // A successful pip run does not yet show that the modules load, so the same test that decides
    // about the download is run again.
    if (!run->status.success() || !python_ready(python)) {
      return fail("Installing lz4 and capstone into " + slash_path_text(python) + " failed: " + output_text(run->err));
    }
  }
  if (!zig_ok) {
    report(sink, "Installing the macOS build tools: Zig...", total, total);
    if (Status unpacked = unpack_tool_archive(downloads / fetch.rows[kZig].name, mac_dir, "zig"); !unpacked) {
      return fail(unpacked.error());
    }
  }
  // Reached only when both halves are in place. After a failed install the archives stay, and the
  // next run accepts them by size and digest without fetching them again.
  remove_tree_quietly(downloads);
  return true;
}

// With "/usr/bin::/opt/bin" and "python3" it tests /usr/bin/python3 and then /opt/bin/python3; the
// empty entry between the colons is passed over.
std::vector<fs::path> python_candidates(std::string_view path_value, std::string_view name) {
  std::vector<fs::path> found;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path_value.find(':', start);
    const std::string_view entry =
        path_value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // An empty entry names the working folder: whatever python3 lies there
    // is nobody's choice, so it is never run.
    if (!entry.empty()) {
      fs::path candidate = fs::path(std::string(entry)) / std::string(name);
      if (path_exists(candidate)) found.push_back(std::move(candidate));
    }
    // The last entry has no colon after it, so the loop ends only once that entry has been
    // handled. An empty value counts as one empty entry and gives an empty list.
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return found;
}

Result<ShaderTools> find_shader_tools(const fs::path& tools_root) {
  // Missing parts are collected instead of failing at the first one, so a single message names
  // them all.
  std::vector<std::string> missing;
  const fs::path translator = tools_root / "spirv_harness" / "spirv_harness";
  if (!path_exists(translator)) missing.push_back("the shader translator (" + slash_path_text(translator) + ")");
  const fs::path extractor = tools_root / "shaders" / "extract_corpus.py";
  if (!path_exists(extractor)) missing.push_back("the shader extractor (" + slash_path_text(extractor) + ")");

  const fs::path own_python = python_path(tools_root);
  // The launcher's own interpreter is tried first, then those on PATH in their order; the first
  // that can import lz4.block wins.
  std::vector<fs::path> candidates{own_python};
  const char* path_env = std::getenv("PATH");
  for (fs::path& p : python_candidates(path_env ? path_env : "", "python3")) candidates.push_back(std::move(p));

  std::optional<fs::path> python;
  for (const fs::path& candidate : candidates) {
    if (!path_exists(candidate)) continue;
    ChildCommand test = clean_child_command(candidate.string());
    // Only lz4 is asked for here, while python_ready also wants capstone, so an interpreter can do
    // for shader setup and still not count as a finished tools install.
    test.arg("-I").arg("-c").arg("import lz4.block");
    test.in = test.out = test.err = Stdio::null;
    lower_child_priority(test, false);
    Result<Child> child = spawn(test);
    // A candidate that cannot be started is passed over like one without the package, and the
    // search goes on.
    if (!child) continue;
    const Result<ExitStatus> status = child->wait();
    if (status && status->success()) {
      python = candidate;
      break;
    }
  }
  if (!python) {
    missing.push_back("Python 3 with the lz4 package (" + slash_path_text(own_python) +
                      ", or python.exe on PATH with `pip install lz4`)");
  }
  if (!missing.empty()) {
    std::string joined;
    for (const std::string& item : missing) joined += (joined.empty() ? "" : "; ") + item;
    return fail("Shader setup cannot run, missing: " + joined +
                ". Re-extract the launcher's release folder so tools/ is complete.");
  }
  // `python` holds a value here: without one, `missing` would have an entry and the function would
  // have returned above.
  return ShaderTools{*python, extractor, translator};
}

}  // namespace launcher
