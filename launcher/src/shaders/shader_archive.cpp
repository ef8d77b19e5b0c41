/*
 * Keeps compressed SPIR-V shaders in numbered pack files: a header, the zstd frames, then an index
 * table. For packing, loose files are gathered into batches, compressed on several threads and
 * written to a temporary file that is synced and renamed; only then are the loose copies deleted.
 * For reading, the tables of the packs are merged in number order into one in-memory index, where
 * a later pack replaces an earlier entry for the same key, and each lookup opens the pack it
 * needs. Writers must not run side by side on one archive folder, since they would choose the same
 * pack number.
 */
#include "shaders/shader_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "base/folder_listing.h"
#include "base/fsutil.h"
#include "base/paths.h"
#include "base/text.h"

namespace launcher {

namespace {

// Lowest byte first on any machine: 0x0102 with width 2 is stored as 02 01. Bits above the width
// are dropped.
void put_le(unsigned char* p, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t get_le(const unsigned char* p, int width) {
  std::uint64_t v = 0;
  // The byte is widened before the shift; as a plain int it could not be shifted by 32 or more.
  for (int i = 0; i < width; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

// A file descriptor closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the caller must close the descriptor, and the destructor sees -1 and does
  // nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// write may take only part of the data, so the loop goes on from where it stopped. A return of 0
// counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads at an absolute offset without moving the file position. Reaching the end of the file
// before `size` bytes is a failure.
bool read_exact(int fd, std::uint64_t offset, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Writes through one 8 MiB buffer; the first failure sticks.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) { buffer_.reserve(kSize); }
  void write(const char* data, std::size_t size) {
    if (!ok_) return;
    // What is buffered goes out first, so the bytes reach the file in call order.
    if (buffer_.size() + size > kSize) flush();
    // A block as large as the buffer skips it. The buffer is empty here: either it was just
    // flushed or it held nothing.
    if (size >= kSize) {
      ok_ = ok_ && write_all(fd_, data, size);
      return;
    }
    buffer_.append(data, size);
  }
  // Must be called before ok() is trusted at the end, because the last bytes may still be in the
  // buffer.
  void flush() {
    if (ok_ && !buffer_.empty()) ok_ = write_all(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  bool ok() const { return ok_; }

 private:
  static constexpr std::size_t kSize = 8'388'608;
  int fd_;
  std::string buffer_;
  bool ok_ = true;
};

struct Compressed {
  std::string frame;
  std::optional<std::string> error;
};

// Each worker touches only the slots from `first` up to `last`, so `out` needs no lock. It stops
// at its first error and leaves its later slots empty.
void compress_worker(const std::vector<PackInput>& entries, std::size_t first, std::size_t last,
                     std::vector<Compressed>& out) {
  for (std::size_t i = first; i < last; ++i) {
    const PackInput& in = entries[i];
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    if (!ctx) {
      out[i].error = "cannot compress shader " + in.key + ": out of memory";
      return;
    }
    // compressBound is the worst case for this input, so the frame cannot run out of room; it is
    // cut to the real size afterwards.
    std::string frame(ZSTD_compressBound(in.spirv.size()), '\0');
    const std::size_t n = ZSTD_compressCCtx(ctx, frame.data(), frame.size(), in.spirv.data(), in.spirv.size(), kPackLevel);
    ZSTD_freeCCtx(ctx);
    if (ZSTD_isError(n)) {
      out[i].error = "cannot compress shader " + in.key + ": " + ZSTD_getErrorName(n);
      return;
    }
    frame.resize(n);
    out[i].frame = std::move(frame);
  }
}

unsigned compression_workers() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : std::clamp(n, 1u, 16u);
}

Result<std::vector<Compressed>> compress_all(const std::vector<PackInput>& entries) {
  std::vector<Compressed> out(entries.size());
  const std::size_t workers = compression_workers();
  // Rounded up so that the chunks cover every entry: 100 entries and 16 workers give chunks of 7,
  // so 15 threads, the last with 2 entries. The minimum of 1 keeps the division below valid for an
  // empty list.
  const std::size_t chunk = std::max<std::size_t>(1, (entries.size() + workers - 1) / workers);
  std::vector<std::thread> threads;
  bool thread_failed = false;
  std::vector<std::exception_ptr> died((entries.size() + chunk - 1) / chunk);
  for (std::size_t first = 0, n = 0; first < entries.size(); first += chunk, ++n) {
    const std::size_t last = std::min(entries.size(), first + chunk);
    try {
      threads.emplace_back([&, first, last, n] {
        // An exception that leaves a thread's function ends the whole program, so it is kept in
        // the thread's own slot and reported after the join.
        try {
          compress_worker(entries, first, last, out);
        } catch (...) {
          died[n] = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      thread_failed = true;
      break;
    }
  }
  // Threads already started are joined even when a later one could not start: they hold references
  // to locals here, and destroying a joinable thread terminates the program.
  for (std::thread& t : threads) t.join();
  if (thread_failed || std::any_of(died.begin(), died.end(), [](const auto& e) { return e != nullptr; })) {
    return fail("a compression thread failed");
  }
  for (const Compressed& c : out) {
    if (c.error) return fail(*c.error);
  }
  return out;
}

}  // namespace

fs::path spirv_dir(const fs::path& game_dir) { return game_dir / "shader_cache" / "spirv"; }
fs::path shader_archive_dir(const fs::path& game_dir) { return game_dir / "shader_cache" / "spirv.archive"; }

// Padded to six digits: 42 gives 000042.pack. Larger numbers simply get longer.
std::string pack_name(std::uint32_t number) {
  char text[32];
  std::snprintf(text, sizeof text, "%06u.pack", number);
  return text;
}

std::string pack_tmp_name(std::uint32_t number) { return pack_name(number) + ".tmp"; }

std::vector<PackFile> list_shader_packs(const fs::path& archive_dir) {
  std::vector<PackFile> packs;
  FolderListing listing(archive_dir);
  while (auto pack = next_pack_entry(listing)) packs.push_back(PackFile{pack->first, std::move(pack->second)});
  // Sorted by number because names stop sorting correctly past six digits: as text, 1000000.pack
  // comes before 999999.pack.
  std::sort(packs.begin(), packs.end(), [](const PackFile& a, const PackFile& b) { return a.number < b.number; });
  return packs;
}

// One past the highest number, never a gap: with packs 1 and 4 the next is 5. Readers let the
// higher number win, so a new pack must come last.
std::uint32_t next_pack_number(const fs::path& archive_dir) {
  const std::vector<PackFile> packs = list_shader_packs(archive_dir);
  return packs.empty() ? 1 : packs.back().number + 1;
}

bool shader_archive_exists(const fs::path& game_dir) { return !list_shader_packs(shader_archive_dir(game_dir)).empty(); }

// Must not run while a pack is being written, as it would delete that pack's temporary file. Paths
// are collected first so that the folder does not change under the iterator; failed removals are
// ignored.
void remove_unfinished_packs(const fs::path& archive_dir) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(archive_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".pack.tmp")) doomed.push_back(it->path());
  }
  for (const fs::path& path : doomed) fs::remove(path, ec);
}

Status sync_path(const fs::path& path) {
  // A read-only descriptor is enough for fsync and also works for a folder, which
  // write_shader_pack needs after its rename.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_text(errno));
  // fsync is the full sync here; macOS needs F_FULLFSYNC for the same promise.
#ifdef F_FULLFSYNC
  if (::fcntl(fd.get(), F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
  return {};
}

Result<std::uint64_t> write_shader_pack(const fs::path& archive_dir, const std::vector<PackInput>& entries) {
  if (Status made = create_dir_all(archive_dir); !made) {
    return fail("cannot create " + slash_path_text(archive_dir) + ": " + made.error());
  }
  // Compression comes before the file is opened, so a failure here leaves no temporary pack
  // behind.
  Result<std::vector<Compressed>> compressed = compress_all(entries);
  if (!compressed) return fail(compressed.error());

  const std::uint32_t number = next_pack_number(archive_dir);
  const fs::path tmp = archive_dir / pack_tmp_name(number);
  const fs::path final_path = archive_dir / pack_name(number);
  const std::string tmp_text = slash_path_text(tmp);
  // A failed write takes its temporary pack with it: on a full disk it holds the space the user needs.
  const auto write_error = [&](int err) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + tmp_text + ": " + errno_text(err));
  };
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail("cannot write " + tmp_text + ": " + errno_text(errno));

  BufferedWriter out(fd.get());
  // Holds the header's place. The real one is written last, when the table's offset is known, so a
  // half-written file lacks the magic that readers check.
  const char zeros[kPackHeaderBytes] = {};
  out.write(zeros, sizeof zeros);
  std::string index(entries.size() * kPackEntryBytes, '\0');
  // Runs along with the frames: after a header of H bytes, frames of 100 and 50 bytes start at H
  // and H + 100, and the table starts at H + 150.
  std::uint64_t offset = kPackHeaderBytes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& frame = (*compressed)[i].frame;
    out.write(frame.data(), frame.size());
    auto* e = reinterpret_cast<unsigned char*>(index.data() + i * kPackEntryBytes);
    // The reader takes all 16 bytes as the key, so keys must be 16 bytes long to be found again; a
    // shorter one would come back with zero bytes at its end.
    std::memcpy(e, entries[i].key.data(), std::min<std::size_t>(16, entries[i].key.size()));
    put_le(e + 24, offset, 8);
    put_le(e + 32, frame.size(), 4);
    put_le(e + 36, entries[i].spirv.size(), 4);
    offset += frame.size();
  }
  out.write(index.data(), index.size());
  out.flush();
  if (!out.ok()) return write_error(errno);

  unsigned char header[kPackHeaderBytes] = {};
  // Header fields: magic at 0, version at 8, entry count at 12, table offset at 16.
  // read_archive_dir checks the same positions, so both must change together.
  std::memcpy(header, "NXSPACK1", 8);
  put_le(header + 8, 1, 4);
  put_le(header + 12, entries.size(), 4);
  put_le(header + 16, offset, 8);
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return write_error(errno);
  if (!write_all(fd.get(), reinterpret_cast<const char*>(header), sizeof header)) return write_error(errno);
  // The contents must be on disk before the rename, or a power loss could leave the final name on
  // an incomplete pack.
  if (Status synced = sync_path(tmp); !synced) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + tmp_text + ": " + synced.error());
  }
  // Some file systems report a write error only at close. The descriptor is released first so that
  // the destructor does not close the same number again.
  if (::close(fd.release()) != 0) return write_error(errno);

  if (Status moved = rename_path(tmp, final_path); !moved) {
    ::unlink(tmp.c_str());
    return fail("cannot rename " + tmp_text + ": " + moved.error());
  }
  // The rename must be on disk before any caller deletes the loose copies.
  if (Status synced = sync_path(archive_dir); !synced) {
    // The pack already has its final name here, but the error makes write_pack_batch keep the
    // loose copies.
    return fail("cannot write " + slash_path_text(archive_dir) + ": " + synced.error());
  }
  return offset + kPackEntryBytes * entries.size();
}

Status write_pack_batch(const fs::path& archive_dir, const fs::path& spirv, std::vector<PackInput>& batch,
                        std::uint64_t& pending, PackCounters& counters) {
  if (batch.empty()) return {};
  Result<std::uint64_t> size = write_shader_pack(archive_dir, batch);
  // On failure the batch and its loose files are left as they were.
  if (!size) return fail(size.error());
  counters.disk_bytes += *size;
  for (const PackInput& entry : batch) {
    std::error_code ec;
    // The name on disk may have capitals that the lower-case key has lost, so the original name is
    // used where there is one.
    fs::remove(spirv / (entry.loose_name.empty() ? entry.key + ".spv" : entry.loose_name), ec);
    counters.raw_bytes += entry.spirv.size();
  }
  counters.shaders += batch.size();
  batch.clear();
  // `pending` is the byte sum of the batch, so the two are reset together.
  pending = 0;
  return {};
}

std::vector<LooseShader> list_loose_shaders(const fs::path& spirv) {
  std::vector<LooseShader> out;
  FolderListing listing(spirv);
  while (auto file = next_loose_shader(listing)) {
    // A file AB.spv gets the key ab but keeps its name for reading and deleting.
    out.push_back(LooseShader{ascii_lower(file->key), file->key + ".spv", file->size});
  }
  return out;
}

// SPIR-V is made of 32-bit words, so 10 bytes cannot be a module. add_pack_rows skips rows that
// break this rule; a file packed against it would lose its loose copy and never be found.
bool packable_size(std::uint64_t size) { return size != 0 && size % 4 == 0 && size <= kShaderMaxBytes; }

PackCounters pack_loose_shaders(const fs::path& game_dir, const KeySet& keys, const std::atomic<bool>& cancel) {
  const auto start = std::chrono::steady_clock::now();
  const fs::path spirv = spirv_dir(game_dir);
  const fs::path archive = shader_archive_dir(game_dir);
  std::vector<LooseShader> loose = list_loose_shaders(spirv);
  // `keys` must be in lower case, like the keys of the listing.
  std::erase_if(loose, [&](const LooseShader& s) { return !keys.contains(s.key); });
  // The name breaks ties so that the order is fixed: AB.spv and ab.spv share a key, ab.spv is
  // packed later, and the later row wins when the index is read.
  std::sort(loose.begin(), loose.end(), [](const LooseShader& a, const LooseShader& b) {
    return a.key != b.key ? a.key < b.key : a.name < b.name;
  });

  PackCounters counters;
  std::vector<PackInput> batch;
  std::uint64_t pending = 0;
  for (const LooseShader& shader : loose) {
    // Stops only the gathering; the batch collected so far is still written after the loop.
    if (cancel.load()) {
      counters.stopped = true;
      break;
    }
    Result<std::string> bytes = read_file(spirv / shader.name);
    // Unreadable files and odd sizes stay loose and are not reported.
    if (!bytes || !packable_size(bytes->size())) continue;
    pending += bytes->size();
    batch.push_back(PackInput{shader.key, std::move(*bytes), shader.name});
    // Checked after the shader is added, so a batch can pass the byte limit by part of its last
    // shader.
    if (pending > kPackBatchBytes || batch.size() >= kPackBatchShaders) {
      if (Status s = write_pack_batch(archive, spirv, batch, pending, counters); !s) {
        counters.error = s.error();
        break;
      }
    }
  }
  if (!counters.error) {
    if (Status s = write_pack_batch(archive, spirv, batch, pending, counters); !s) counters.error = s.error();
  }
  counters.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return counters;
}

namespace {

// The index table is read in pieces of this many rows through one buffer,
// so a large pack's table never needs fresh memory of its own size.
constexpr std::uint64_t kTableRowsPerRead = 4096;

// Adds one pack's valid rows to `index`; false, with `index` as it was, when
// a piece of the table cannot be read.
bool add_pack_rows(ArchiveIndex& index, int fd, std::uint64_t index_offset, std::uint64_t count, std::uint32_t position,
                   std::uint64_t& accepted) {
  // Entries at or past this position were added by this pack, so cutting the list back to it drops
  // them.
  const std::size_t items_before = index.entries.size();
  const std::uint64_t raw_before = index.archive_raw_bytes;
  // Entries this pack replaced, as they were: a failed read puts them back.
  std::vector<std::pair<std::string, ArchiveEntry>> replaced;
  std::vector<char> piece(kPackEntryBytes * std::min(count, kTableRowsPerRead));
  // 10000 rows are read as 4096, 4096 and 1808. With a count of 0 the loop does not run and the
  // pack is accepted as empty.
  for (std::uint64_t first = 0; first < count; first += kTableRowsPerRead) {
    const std::uint64_t rows = std::min(count - first, kTableRowsPerRead);
    if (!read_exact(fd, index_offset + kPackEntryBytes * first, piece.data(), kPackEntryBytes * rows)) {
      for (const auto& [key, entry] : replaced) *index.entries.find(key) = entry;
      index.entries.truncate(items_before);
      index.archive_raw_bytes = raw_before;
      return false;
    }
    for (std::uint64_t i = 0; i < rows; ++i) {
      const auto* e = reinterpret_cast<const unsigned char*>(piece.data() + i * kPackEntryBytes);
      const std::uint64_t blob = get_le(e + 24, 8);
      const auto compressed = static_cast<std::uint32_t>(get_le(e + 32, 4));
      const auto raw = static_cast<std::uint32_t>(get_le(e + 36, 4));
      // No sum is formed, so a blob offset near 2^64 cannot wrap past the check.
      if (raw == 0 || raw % 4 != 0 || raw > kShaderMaxBytes || blob < kPackHeaderBytes || compressed == 0 ||
          blob > index_offset || compressed > index_offset - blob) {
        continue;
      }
      ++accepted;
      const std::string_view key_bytes(reinterpret_cast<const char*>(e), 16);
      const bool ascii = std::all_of(key_bytes.begin(), key_bytes.end(), [](char c) { return (c & 0x80) == 0; });
      const std::string lossy = ascii ? std::string() : utf8_lossy(key_bytes);
      const std::string_view key = ascii ? key_bytes : std::string_view(lossy);
      const ArchiveEntry entry{position, blob, compressed, raw};
      const auto [held, added] = index.entries.try_emplace(key, entry);
      if (!added) {
        if (index.entries.position(held) < items_before) replaced.emplace_back(std::string(key), *held);
        // The total counts each key once: replacing a shader of 400 bytes by one of 600 raises it
        // by 200.
        index.archive_raw_bytes -= held->raw_size;
        *held = entry;
      }
      index.archive_raw_bytes += raw;
    }
  }
  return true;
}

}  // namespace

// A pack that cannot be opened, read or validated is skipped, and the others still serve.
ArchiveIndex read_archive_dir(const fs::path& archive_dir) {
  ArchiveIndex index;
  for (const PackFile& pack : list_shader_packs(archive_dir)) {
    Fd fd(::open(pack.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    unsigned char header[kPackHeaderBytes];
    if (!read_exact(fd.get(), 0, reinterpret_cast<char*>(header), sizeof header)) continue;
    const std::uint64_t version = get_le(header + 8, 4);
    const std::uint64_t count = get_le(header + 12, 4);
    const std::uint64_t index_offset = get_le(header + 16, 8);
    // Exact arithmetic: count is small enough that 40 x count cannot wrap.
    if (std::memcmp(header, "NXSPACK1", 8) != 0 || version != 1 || count > kPackMaxEntries ||
        index_offset < kPackHeaderBytes || index_offset > file_size ||
        file_size - index_offset != kPackEntryBytes * count) {
      continue;
    }
    index.entries.reserve(index.entries.size() + count);
    // The place this pack will take in `packs`. It is pushed only after its rows were read, so a
    // refused pack does not shift the positions stored in entries.
    const auto position = static_cast<std::uint32_t>(index.packs.size());
    std::uint64_t accepted = 0;
    if (!add_pack_rows(index, fd.get(), index_offset, count, position, accepted)) continue;
    index.packs.push_back(pack.path);
    // Counts the header, the frames and the accepted rows; table rows that were skipped are left
    // out.
    index.archive_bytes += index_offset + kPackEntryBytes * accepted;
  }
  return index;
}

ArchiveIndex read_shader_archive(const fs::path& game_dir) { return read_archive_dir(shader_archive_dir(game_dir)); }

bool archive_has_shader(const ArchiveIndex& index, std::string_view key) { return index.entries.contains(key); }

// An unknown key, an unreadable pack and a damaged frame all give nullopt, so the caller cannot
// tell them apart.
std::optional<std::string> read_archive_shader(const ArchiveIndex& index, std::string_view key) {
  const ArchiveEntry* found = index.entries.find(key);
  if (!found || found->pack >= index.packs.size()) return std::nullopt;
  const ArchiveEntry& e = *found;
  Fd fd(::open(index.packs[e.pack].c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string frame(e.compressed_size, '\0');
  if (!read_exact(fd.get(), e.blob_offset, frame.data(), frame.size())) return std::nullopt;
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (!ctx) return std::nullopt;
  std::string raw(e.raw_size, '\0');
  const std::size_t n = ZSTD_decompressDCtx(ctx, raw.data(), raw.size(), frame.data(), frame.size());
  ZSTD_freeDCtx(ctx);
  // The frame must unpack to exactly the size in the table; a shorter result is refused rather
  // than returned with zero bytes at its end.
  if (ZSTD_isError(n) || n != raw.size()) return std::nullopt;
  return raw;
}

}  // namespace launcher
