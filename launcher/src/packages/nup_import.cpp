/*
 * Unpacks a .nup package into a folder of the game directory and offers this, its cancellation and
 * the add-on import as launcher commands. An unpack reads the package's table, picks the program
 * to use, works out which file serves each game data path and checks the disk space, and only then
 * clears the old folder and writes. Two marker files carry the state between runs: one is written
 * before the first entry, the other after the last. Entries pass through one streaming object that
 * decompresses, counts and hashes them, whether they are written or only checked. The commands
 * first run shared checks and hold a counter that keeps shader repacks away while they work.
 */
#include "packages/nup_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/child.h"
#include "base/fsutil.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/sysinfo.h"
#include "base/text.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/guards.h"
#include "packages/nsp.h"
#include "setup/nup.h"
#include "setup/preflight.h"

namespace launcher {

namespace {

// Size of one read and of one decompressed piece, and so the most that is handled between two
// looks at the cancel flag.
constexpr std::size_t kChunk = 1 << 20;
// 2 GiB asked for on top of the game data and add-ons; the program files are not in that sum.
constexpr std::uint64_t kSpareBytes = 2ull << 30;
constexpr std::uint32_t kNsoMagic = 0x304F534E;  // "NSO0"

// Sizes come from the package, so a sum stops at the maximum instead of wrapping to a small number
// that would pass the disk space check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string hex_of(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string checksum_text(const NupFile& f) {
  return f.name + " does not match its checksum: the .nup is damaged. Download it again.";
}

std::string cannot_create(const fs::path& folder, const std::string& why) {
  return "Cannot create " + slash_path_text(folder) + ": " + why;
}

bool marker_matches(const fs::path& file, const std::string& marker) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  // An unreadable marker counts as no match. Surrounding white space is ignored, but the text must
  // otherwise equal the marker of this very package.
  auto text = read_file(file);
  return text && trim_unicode(*text) == marker;
}

// How the unpack folder looks before anything is changed.
enum class FolderState { absent, empty, finished, interrupted };

Result<FolderState> inspect_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) return FolderState::absent;
  // Both markers together mean the run ended between writing the one and removing the other; that
  // counts as interrupted, not finished.
  if (entry_exists(folder / kDoneMarker) && !entry_exists(folder / kUnpackingMarker)) {
    return FolderState::finished;
  }
  if (entry_exists(folder / kUnpackingMarker)) return FolderState::interrupted;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(errno_text(ec.value()));
  // Entries without either marker belong to somebody else. The folder is refused here because
  // later steps would delete it as a whole.
  if (it != fs::directory_iterator()) {
    return fail(slash_path_text(folder) +
                " already exists and was not made by the launcher. Move or delete it, then try again.");
  }
  return FolderState::empty;
}

// What an entry's stream produced.
struct Produced {
  std::uint64_t bytes = 0;
  bool over = false;  // more came out than the entry declares
  std::string sha256;
};

using ChunkSink = std::function<Status(const unsigned char*, std::size_t)>;

// Numbers the temporary files of every write in this process.
std::atomic<std::uint64_t> part_count{0};

// Keeps its buffers and the zstd stream from entry to entry. It refers to the table and the
// options without copying them, so both must outlive it. `done` and `total` are set by the callers
// and matter only for progress.
class Unpacker {
 public:
  Unpacker(const NupToc& toc, const NupUnpackOptions& options)
      : toc_(toc), options_(options), in_(kChunk), out_(kChunk) {}
  ~Unpacker() {
    if (dstream_) ZSTD_freeDStream(dstream_);
  }
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // Options without a cancel function mean that the work cannot be cancelled.
  bool cancelled() const { return options_.cancelled && options_.cancelled(); }

  void report(std::uint64_t done, std::uint64_t total, std::string_view file) {
    if (options_.progress && throttle_.admit(done, total)) {
      options_.progress(NupProgress{done, total, std::string(file)});
    }
  }

  // Streams the entry's unpacked bytes, in chunks of at most 1 MiB, into
  // `sink`; stops as soon as more than the declared size comes out.
  Status stream(const NupFile& f, const ChunkSink& sink, Produced& produced) {
    // Success here means only that reading and the sink went well. An entry with too many, too few
    // or wrong bytes also returns success, so callers must ask matches() afterwards.
    produced = {};
    Sha256 sha;
    Status sink_status;
    auto emit = [&](const unsigned char* p, std::size_t n) {
      if (n == 0) return true;
      // produced.bytes stays at or below f.size, so the subtraction cannot wrap. A piece that
      // would pass the declared size is dropped before it reaches the sink, which limits what a
      // wrong entry can write.
      if (n > f.size - produced.bytes) {
        produced.over = true;
        return false;
      }
      sha.update(p, n);
      produced.bytes += n;
      if (sink) sink_status = sink(p, n);
      return sink_status.ok();
    };
    std::uint64_t pos = f.offset;
    std::uint64_t left = f.stored;
    if (left != 0 && f.compression == 1) {
      if (!dstream_) dstream_ = ZSTD_createDStream();
      if (!dstream_) return fail(f.name + " could not be decompressed: out of memory");
      // The stream is shared by the entries, and the one before may have stopped halfway; the
      // reset drops its state and keeps the allocation.
      const std::size_t r = ZSTD_DCtx_reset(dstream_, ZSTD_reset_session_only);
      if (ZSTD_isError(r)) return fail(f.name + " could not be decompressed: " + ZSTD_getErrorName(r));
    }
    bool going = true;
    while (left > 0 && going) {
      if (cancelled()) return fail(std::string(kUnpackCancelledText));
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      auto got = toc_.file.read_at(pos, in_.data(), want);
      if (!got) return fail(f.name + " could not be read from the .nup: " + got.error());
      // A read of 0 bytes would leave `left` unchanged and the loop would never end.
      if (*got == 0) return fail(f.name + " could not be read from the .nup: the file ends early");
      pos += *got;
      left -= *got;
      if (f.compression == 0) {
        going = emit(in_.data(), *got);
        continue;
      }
      ZSTD_inBuffer in{in_.data(), *got, 0};
      // Consumed input does not mean that all output is out: a full output buffer may have more
      // waiting inside the decoder. A chunk that unpacks to 3.5 MiB takes at least four rounds,
      // and the loop ends only when the input is used up and the last round left room.
      bool full = true;
      while (going && (in.pos < in.size || full)) {
        if (cancelled()) return fail(std::string(kUnpackCancelledText));
        ZSTD_outBuffer out{out_.data(), out_.size(), 0};
        const std::size_t r = ZSTD_decompressStream(dstream_, &out, &in);
        if (ZSTD_isError(r)) return fail(f.name + " could not be read from the .nup: " + ZSTD_getErrorName(r));
        going = emit(out_.data(), out.pos);
        full = out.pos == out.size;
      }
    }
    // The lambda returns false both for a failing sink and for too many bytes; only the first is
    // an error here, the second is left in produced.over.
    if (!sink_status) return sink_status;
    produced.sha256 = sha.finish_hex();
    return {};
  }

  bool matches(const NupFile& f, const Produced& produced) const {
    // The size test also catches a compressed stream that was cut short, which the decoder does
    // not report as an error.
    return !produced.over && produced.bytes == f.size &&
           produced.sha256 == hex_of(f.sha256.data(), f.sha256.size());
  }

  // Reads the entry through and checks its size and digest; writes nothing.
  Status verify(const NupFile& f, std::string* head = nullptr) {
    if (cancelled()) return fail(std::string(kUnpackCancelledText));
    ChunkSink keep_head;
    if (head) {
      head->clear();
      keep_head = [head](const unsigned char* p, std::size_t n) -> Status {
        // Pieces can be of any length, so the head may be put together from several. 0x60 bytes
        // are enough for build_id_of(), which needs 0x54.
        if (head->size() < 0x60) head->append(reinterpret_cast<const char*>(p), std::min<std::size_t>(n, 0x60 - head->size()));
        return {};
      };
    }
    Produced produced;
    if (Status s = stream(f, keep_head, produced); !s) return s;
    if (!matches(f, produced)) return fail(checksum_text(f));
    return {};
  }

  Status unpack_entry(const NupFile& f, const fs::path& dest) {
    if (cancelled()) return fail(std::string(kUnpackCancelledText));
    // Reported before the entry is written, so the count holds the finished entries and the name
    // is the one now in work.
    report(done, total, f.name);
    const fs::path parent = dest.parent_path();
    if (Status s = create_dir_all(parent); !s) return fail(cannot_create(parent, s.error()));
    // A name of our own: "<name>.part" would pass the 255-byte name limit
    // for the longest names the reader accepts.
    const fs::path part = parent / (".nup-" + std::to_string(::getpid()) + "-" + std::to_string(++part_count) + ".part");
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      return fail("Cannot write " + slash_path_text(part) + " (disk full or blocked?): " + errno_text(errno));
    }
    Status result = write_part(f, fd, part);
    // A failed close is a failed write. An earlier error is kept, since it says more about the
    // cause.
    if (::close(fd) != 0 && result) {
      result = fail("Cannot write " + slash_path_text(part) + " (disk full or blocked?): " + errno_text(errno));
    }
    if (result) {
      std::error_code ec;
      // Source and target share a folder, so the rename replaces the target in one step: under its
      // final name an entry is present only when complete and with the right digest.
      fs::rename(part, dest, ec);
      if (ec) result = fail("Cannot write " + slash_path_text(dest) + ": " + errno_text(ec.value()));
    }
    if (!result) {
      std::error_code ec;
      // No part file is left behind after an error or a cancel; only a process that dies here
      // leaves one.
      fs::remove(part, ec);
      return result;
    }
    done = saturating_add(done, f.size);
    return {};
  }

  std::uint64_t done = 0;
  std::uint64_t total = 0;

 private:
  Status write_part(const NupFile& f, int fd, const fs::path&) {
    // Loops until the piece is written in full, because write() may take only a part of it.
    ChunkSink to_file = [&f, fd](const unsigned char* p, std::size_t n) -> Status {
      while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail("Cannot write " + f.name + " (disk full or blocked?): " + errno_text(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
      }
      return {};
    };
    Produced produced;
    if (Status s = stream(f, to_file, produced); !s) return s;
    if (!matches(f, produced)) return fail(checksum_text(f));
    return {};
  }

  const NupToc& toc_;
  const NupUnpackOptions& options_;
  std::vector<unsigned char> in_;
  std::vector<unsigned char> out_;
  ZSTD_DStream* dstream_ = nullptr;
  ProgressThrottle throttle_;
};

// One base game or update of the package, with its program files; the paths in `exefs` are
// relative to that folder.
struct Program {
  std::size_t package = 0;
  fs::path folder;  // base or updates/<version>, relative to the unpack folder
  std::string label;
  std::vector<NupEntry> exefs;
};

// The build id of an unpacked main module: its module id as 40 hex digits.
std::string build_id_of(const std::string& head) {
  // The module id takes 20 bytes from 0x40, so 0x54 bytes are needed. A short or foreign head
  // gives "none" instead of an error, and the caller shows that in its message.
  if (head.size() < 0x54) return "none";
  const auto* p = reinterpret_cast<const std::uint8_t*>(head.data());
  const std::uint32_t magic = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
  if (magic != kNsoMagic) return "none";
  return hex_of(p + 0x40, 20);
}

Status unpack_addons(Unpacker& u, const NupToc& toc, const fs::path& folder, const std::string& marker,
                     const std::vector<NupEntry>& plan) {
  const fs::path aoc = folder / "aoc";
  if (Status s = create_dir_all(aoc); !s) return fail(cannot_create(aoc, s.error()));
  // Zero when only add-ons are missing. In a full unpack the total is already set and includes
  // them, so it must not be replaced.
  if (u.total == 0) {
    for (const NupEntry& e : plan) u.total = saturating_add(u.total, toc.files[e.file].size);
  }
  for (const NupEntry& e : plan) {
    if (Status s = u.unpack_entry(toc.files[e.file], folder / e.path); !s) return s;
  }
  // Written last: when an add-on fails, the marker is missing and the next run over a finished
  // game unpacks the add-ons again without touching the game.
  if (Status s = write_file(aoc / kDoneMarker, marker); !s) return s;
  return {};
}

}  // namespace

Result<fs::path> unpack_nup(const fs::path& package, const fs::path& folder,
                            const NupUnpackOptions& options) {
  auto read = read_nup(package);
  if (!read) return fail(read.error());
  const NupToc& toc = *read;
  const std::string marker = nup_marker_text(toc);
  Unpacker u(toc, options);

  // The same package was unpacked before: nothing is read through again, and at most the add-ons
  // are completed. Another package has another marker text and goes on below.
  if (marker_matches(folder / kDoneMarker, marker)) {
    if (marker_matches(folder / "aoc" / kDoneMarker, marker)) return folder;
    auto plan = nup_addon_plan(toc);
    if (!plan) return fail(plan.error());
    if (Status s = unpack_addons(u, toc, folder, marker, *plan); !s) return fail(s.error());
    return folder;
  }

  std::vector<Program> programs;
  for (const std::size_t i : nup_program_packages(toc)) programs.push_back({i, {}, {}, {}});
  if (programs.empty()) return fail("This .nup has no base game or update in it.");
  // Updates before the base game, and newer updates before older ones: base, update 2 and update 5
  // become update 5, update 2, base. The choice below takes the first that fits.
  std::stable_sort(programs.begin(), programs.end(), [&](const Program& a, const Program& b) {
    const NupPackage& pa = toc.packages[a.package];
    const NupPackage& pb = toc.packages[b.package];
    const bool ua = pa.kind == kNupUpdate, ub = pb.kind == kNupUpdate;
    if (ua != ub) return ua;
    return pa.version > pb.version;
  });

  auto state = inspect_folder(folder);
  if (!state) return fail(state.error());

  // Everything below is decided before the folder changes, so a package
  // that is wrong for this launcher leaves a finished unpack in place.
  for (Program& p : programs) {
    const NupPackage& pkg = toc.packages[p.package];
    if (pkg.kind == kNupBase) {
      p.folder = "base";
      p.label = "base game";
    } else {
      p.folder = fs::path("updates") / std::to_string(pkg.version);
      p.label = "update " + std::to_string(pkg.version);
    }
    auto walked = walk_nup_folder(toc, pkg.exefs);
    if (!walked) return fail(walked.error());
    p.exefs = std::move(*walked);
  }

  const Program* chosen = nullptr;
  // Without a build id to look for, the newest update wins, or the base game when there is no
  // update.
  if (!options.expected_build_id) {
    chosen = &programs.front();
  } else {
    std::vector<std::string> held;
    for (const Program& p : programs) {
      std::string id = "none";
      for (const NupEntry& e : p.exefs) {
        if (e.path != "main") continue;
        std::string head;
        // The whole module is read and its digest checked, so the build id is not taken from
        // damaged bytes. Nothing is written yet.
        if (Status s = u.verify(toc.files[e.file], &head); !s) return fail(s.error());
        id = build_id_of(head);
      }
      // Gathered for the error text below, which tells the user what the package holds when no
      // program fits.
      held.push_back(p.label + " (build " + id + ")");
      if (id == *options.expected_build_id) {
        // The pointer stays valid because `programs` is not changed any more.
        chosen = &p;
        break;
      }
    }
    if (!chosen) {
      std::string list;
      for (const std::string& h : held) list += (list.empty() ? "" : ", ") + h;
      return fail("This .nup is not the game version this launcher supports (build " +
                  *options.expected_build_id + "). It holds: " + list + ".");
    }
  }

  // An update that carries only a RomFS lays it over the chosen program's,
  // as the runtime serves it.
  const std::optional<std::size_t> romfs_layer = nup_romfs_package(toc, chosen->package);
  const NupPackage& chosen_pkg = toc.packages[romfs_layer ? *romfs_layer : chosen->package];
  // Maps each game data path to the file that serves it. The map holds a path once, so layers can
  // be merged and then counted, checked and written without duplicates.
  std::map<std::string, std::uint32_t> romfs;
  {
    auto walked = walk_nup_folder(toc, chosen_pkg.romfs);
    if (!walked) return fail(walked.error());
    for (NupEntry& e : *walked) romfs[std::move(e.path)] = e.file;
  }
  // An update that is not marked complete holds only part of the game data, and the rest has to
  // come from a base game in the same package.
  if (chosen_pkg.kind == kNupUpdate && !chosen_pkg.complete) {
    const NupPackage* base = nullptr;
    for (const NupPackage& p : toc.packages) {
      if (p.kind == kNupBase && p.romfs != kNupNone) {
        base = &p;
        break;
      }
    }
    if (base) {
      auto walked = walk_nup_folder(toc, base->romfs);
      if (!walked) return fail(walked.error());
      // try_emplace leaves existing paths alone, so the update wins: with "a" in the update and
      // "a" and "b" in the base, "a" comes from the update and "b" from the base.
      for (NupEntry& e : *walked) romfs.try_emplace(std::move(e.path), e.file);
    } else {
      std::uint64_t bytes = 0;
      for (const auto& [path, file] : romfs) bytes = saturating_add(bytes, toc.files[file].size);
      // Without a base game the update is accepted only when it has at least the known number of
      // files and bytes. When those totals are not known it is refused.
      if (!options.romfs_totals || romfs.size() < options.romfs_totals->files ||
          bytes < options.romfs_totals->bytes) {
        return fail(
            "This update only holds the files it changes and needs the base game, which is not in "
            "this .nup. Use a .nup that contains the base game too.");
      }
    }
  }
  if (romfs.empty()) return fail("The game program in this .nup has no RomFS (game data).");
  auto plan = nup_addon_plan(toc);
  if (!plan) return fail(plan.error());

  std::uint64_t need = 0;
  for (const auto& [path, file] : romfs) need = saturating_add(need, toc.files[file].size);
  for (const NupEntry& e : *plan) need = saturating_add(need, toc.files[e.file].size);
  // When the free space cannot be found out, the check is skipped and a full disk shows up as a
  // write error.
  if (auto free = system_info()->free_space(folder)) {
    // The previous unpack is removed before writing, so its bytes count as free.
    std::uint64_t avail = *free;
    if (*state == FolderState::finished || *state == FolderState::interrupted) {
      std::map<std::string, std::uint64_t> old;
      list_tree(folder, "", 0, old);
      for (const auto& [path, size] : old) avail = saturating_add(avail, size);
    }
    const std::uint64_t want = saturating_add(need, kSpareBytes);
    if (avail < want) {
      const std::uint64_t gib = 1ull << 30;
      // The need is rounded up and the free space down, so the message cannot show two equal
      // numbers: 12.5 GiB wanted and 12.4 free read as 13 and 12.
      const std::uint64_t want_gb = want / gib + (want % gib != 0 ? 1 : 0);
      return fail("Not enough free disk space to unpack the game: about " + std::to_string(want_gb) +
                  " GB are needed on the drive of " + slash_path_text(folder) + ", " +
                  std::to_string(avail / gib) + " GB are free.");
    }
  }

  if (*state == FolderState::finished) {
    // Replacing a finished unpack: every entry must prove whole first.
    std::vector<std::uint32_t> all;
    for (const Program& p : programs) {
      for (const NupEntry& e : p.exefs) all.push_back(e.file);
    }
    for (const auto& [path, file] : romfs) all.push_back(file);
    for (const NupEntry& e : *plan) all.push_back(e.file);
    // A check has a progress count of its own, from 0 to the sum of these sizes; the unpack starts
    // its count again later.
    std::uint64_t sum = 0;
    for (const std::uint32_t f : all) sum = saturating_add(sum, toc.files[f].size);
    ProgressThrottle checking;
    std::uint64_t checked = 0;
    for (const std::uint32_t f : all) {
      if (options.progress && checking.admit(checked, sum)) {
        options.progress(NupProgress{checked, sum, toc.files[f].name});
      }
      // A damaged entry or a cancel ends the run here, with the finished unpack still in place. An
      // interrupted folder gets no such check, because it holds no complete game to lose.
      if (Status s = u.verify(toc.files[f]); !s) return fail(s.error());
      checked = saturating_add(checked, toc.files[f].size);
    }
  }

  if (*state == FolderState::finished || *state == FolderState::interrupted) {
    // From here on the previous unpack is gone, so each decision that can refuse the package has
    // to stay above this line.
    if (Status s = remove_dir_all(folder); !s) {
      return fail("Cannot clear " + slash_path_text(folder) + ": " + s.error());
    }
  } else if (*state == FolderState::empty) {
    std::error_code ec;
    fs::remove(folder, ec);
  }
  if (Status s = create_dir_all(folder); !s) return fail(cannot_create(folder, s.error()));
  // Must be on disk before the first entry: it is how inspect_folder() tells an unfinished unpack,
  // which may be cleared, from a folder that somebody else filled.
  if (Status s = write_file(folder / kUnpackingMarker, marker); !s) return fail(s.error());

  // The program files of the base game and of each update are written, while game data goes only
  // to the chosen one. The total is still 0 here, so reports from this loop carry no total.
  for (const Program& p : programs) {
    const fs::path exefs = folder / p.folder / "exefs";
    for (const NupEntry& e : p.exefs) {
      if (Status s = u.unpack_entry(toc.files[e.file], exefs / e.path); !s) return fail(s.error());
    }
  }

  // Starts the count of game data and add-ons. The program files are not in `need`, so the bytes
  // counted for them are dropped.
  u.total = need;
  u.done = 0;
  // The merged data lands beside the chosen program's exefs, even when its files come from another
  // package of the .nup.
  const fs::path romfs_dir = folder / chosen->folder / "romfs";
  if (Status s = create_dir_all(romfs_dir); !s) return fail(cannot_create(romfs_dir, s.error()));
  for (const auto& [path, file] : romfs) {
    if (Status s = u.unpack_entry(toc.files[file], romfs_dir / path); !s) return fail(s.error());
  }
  if (Status s = unpack_addons(u, toc, folder, marker, *plan); !s) return fail(s.error());
  u.done = u.total = need;
  u.report(need, need, "");
  // The finished marker is written before the other one is removed. A stop in between leaves both,
  // and the next run with the same package accepts the folder by this marker.
  if (Status s = write_file(folder / kDoneMarker, marker); !s) return fail(s.error());
  std::error_code ec;
  fs::remove(folder / kUnpackingMarker, ec);
  return folder;
}

Result<std::string> unpack_nup_blocking(AppHandle& app, std::string_view package_text,
                                        const fs::path& game_dir, const fs::path& hashes_file) {
  NupUnpackOptions options;
  // The hashes file is optional. When it cannot be read, no build id is required and no totals are
  // known, so the newest program is taken and a partial update needs its base game.
  if (auto text = read_file(hashes_file)) {
    if (auto hashes = read_dump_hashes(*text)) options.expected_build_id = hashes->main_build_id;
    options.romfs_totals = read_romfs_totals(*text);
  }
  options.progress = [&app](const NupProgress& p) { emit_event(app, kNupProgressEvent, to_json(p)); };
  // Holds a reference of its own to the setup state. The acquire load pairs with the release store
  // of the cancel command, which runs while the unpack is at work.
  options.cancelled = [setup = app.setup()] { return setup->nup_cancel.load(std::memory_order_acquire); };
  const fs::path package(std::string(trim_unicode(package_text)));
  auto folder = unpack_nup(package, game_dir / kUnpackFolderName, options);
  if (!folder) return fail(folder.error());
  return slash_path_text(*folder);
}

// ---- commands ----

namespace {

// One import counted at work for as long as it lives, so that no shader
// repack starts meanwhile.
class ImportRunning {
 public:
  explicit ImportRunning(std::shared_ptr<SetupState> setup) : setup_(std::move(setup)) { setup_->imports.fetch_add(1); }
  // The moved-from object is left without a state and its destructor does nothing, so the import
  // is counted down once however often the value is passed on.
  ImportRunning(ImportRunning&& other) noexcept : setup_(std::move(other.setup_)) {}
  ImportRunning(const ImportRunning&) = delete;
  ImportRunning& operator=(const ImportRunning&) = delete;
  ImportRunning& operator=(ImportRunning&&) = delete;
  ~ImportRunning() {
    if (setup_) setup_->imports.fetch_sub(1);
  }

 private:
  std::shared_ptr<SetupState> setup_;
};

struct ImportStart {
  fs::path game_dir;
  Config config;
  ImportRunning running;
};

// The checks every import makes before it touches the game folder.
Result<ImportStart> begin_import(AppHandle& app) {
  const bool setup_running =
      app.setup()->progress.with([](const SetupProgress& p) { return p.state == "running"; });
  if (setup_running) return fail("Setup is running. Pause it first.");
  const bool playing =
      app.play().status.with([](const GameStatus& s) { return s.state == "running"; });
  // The launcher's own status does not cover a game that was started in another way, so the
  // running processes are looked at as well.
  if (playing || game_process_running()) {
    return fail("The game is running. Close it first: it reads its game files while it runs.");
  }
  // Counted before the look at the repack's flag, which a repack sets
  // before it looks at the count.
  ImportRunning running(app.setup());
  // With the order turned round, a repack could set its flag and still read a count of 0 between
  // the two steps, and both would run. On a refusal `running` goes out of scope and the count
  // drops again.
  if (Status s = ensure_shaders_not_repacking(app); !s) return fail(s.error());
  Config config = read_launcher_config(app);
  const fs::path game_dir = game_dir_from_config(config.game_dir);
  // Tried before any long work, so that a folder without write access is reported at once.
  if (auto error = write_test(game_dir)) return fail(explain_io_error(*error));
  return ImportStart{game_dir, std::move(config), std::move(running)};
}

CommandResult import_nup_body(CommandContext& ctx) {
  auto start = begin_import(ctx.app);
  if (!start) return fail(start.error());
  // Clears a cancel left from an earlier import, which would otherwise stop this one at its first
  // entry.
  ctx.app.setup()->nup_cancel.store(false, std::memory_order_release);
  AppHandle& app = ctx.app;
  const std::string path = ctx.args.text("path");
  const fs::path game_dir = start->game_dir;
  // `start` stays alive in this body until the work is over, and with it the import count.
  auto done = ctx.blocking([&app, path, game_dir] {
    return unpack_nup_blocking(app, path, game_dir, dump_hashes_path(tools_dir()));
  });
  if (!done) return fail(done.error());
  // Two results are nested: the outer one tells whether the work could be run, the inner one
  // whether the unpack succeeded.
  if (!*done) return fail(done->error());
  return nlohmann::ordered_json(done->value());
}

CommandResult cancel_nup_body(CommandContext& ctx) {
  // Only sets the flag. The unpack notices it at its next chunk and ends with an error; a folder
  // already being written keeps its unpacking marker, so the next run clears it and starts over.
  ctx.app.setup()->nup_cancel.store(true, std::memory_order_release);
  return nlohmann::ordered_json(nullptr);
}

CommandResult import_dlc_body(CommandContext& ctx) {
  auto start = begin_import(ctx.app);
  if (!start) return fail(start.error());
  const fs::path package(std::string(trim_unicode(ctx.args.text("path"))));
  const fs::path game_dir = start->game_dir;
  // Passed on so that the import can tell add-on folders inside the user's dump from the
  // launcher's own and leaves the former unwritten. This import does not look at the cancel flag.
  const std::string dump_dir = start->config.dump_dir;
  auto done = ctx.blocking([package, game_dir, dump_dir] {
    return import_dlc_nsp(package, game_dir, dump_dir);
  });
  if (!done) return fail(done.error());
  if (!*done) return fail(done->error());
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  for (const std::string& id : done->value()) ids.push_back(id);
  return ids;
}

}  // namespace

void install_packages_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("import_nup", import_nup_body);
  dispatcher.set_body("cancel_nup", cancel_nup_body);
  dispatcher.set_body("import_dlc", import_dlc_body);
}

}  // namespace launcher
