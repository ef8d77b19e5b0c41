// The preload pack and the archive segments (format in pack_format.h): the
// readers, the background read that warms the pack into the file cache,
// and the writer that builds the next run's pack in first-use order.
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "nvn/shader_cache/cache_internal.h"
#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/pack_format.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache.h"
#include "win/error.h"
#include "win/file.h"
#include "win/object.h"
#include "win/thread.h"

namespace zolt::nvn::shader_cache {
using namespace detail;
namespace {

constexpr DWORD kNormalFile = 0x80;
constexpr DWORD kSequentialScan = 0x08000000;
constexpr DWORD kChunkBytes = 8u << 20;
constexpr int kPackLevel = 6;

std::string trimmed(const std::string& folder) {
  std::string f = folder;
  while (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.pop_back();
  return f;
}

// The pack lies beside the folder, not in it: "shaders/" with suffix ".new" gives
// "shaders.preload.pack.new".
std::string pack_path(const std::string& folder, const char* suffix) {
  return trimmed(folder) + ".preload.pack" + suffix;
}

std::wstring widen(const std::string& text) { return zwin::widen(text.c_str()); }

// Failure becomes null, so callers can test the handle as a plain pointer. The share mode lets
// other readers open the same file, which pack_prefetch needs while pack_open's handle is held.
HANDLE open_read(const std::string& path, DWORD flags) {
  const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, 1, nullptr, OPEN_EXISTING, flags, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// All `size` bytes at `offset`, or false.
bool read_at(HANDLE h, uint64_t offset, void* out, uint32_t size) {
  // The offset travels with the call, so reads on one handle do not depend on a shared file
  // position. Offset 0x120000000 splits into a low part of 0x20000000 and a high part of 1.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  return ReadFile(h, out, size, &done, &at) && done == size;
}

bool write_all(HANDLE h, const void* data, size_t size) {
  DWORD done = 0;
  return WriteFile(h, data, static_cast<DWORD>(size), &done, nullptr) && done == size;
}

// The checked header and the whole entry table of an open NXSPACK1 file.
bool read_table(HANDLE h, pack::Header& header, std::vector<pack::Entry>& entries) {
  LARGE_INTEGER size{};
  uint8_t head[pack::kHeaderBytes];
  if (!GetFileSizeEx(h, &size) || size.QuadPart < 0) return false;
  const uint64_t file_size = static_cast<uint64_t>(size.QuadPart);
  if (file_size < pack::kHeaderBytes || !read_at(h, 0, head, sizeof head)) return false;
  const std::optional<pack::Header> parsed = pack::parse_header(head, file_size);
  if (!parsed) return false;
  header = *parsed;
  std::vector<uint8_t> table(pack::kEntryBytes * header.entry_count);
  if (!table.empty() && !read_at(h, header.table_offset, table.data(), static_cast<uint32_t>(table.size())))
    return false;
  entries.clear();
  entries.reserve(header.entry_count);
  for (size_t i = 0; i < header.entry_count; ++i) entries.push_back(pack::parse_entry(&table[i * pack::kEntryBytes]));
  return true;
}

// Names of the regular files of `folder` matching `pattern`, as listed.
std::vector<std::string> list_names(const std::string& folder, const wchar_t* pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  const std::wstring query = widen(folder) + L"\\" + pattern;
  const HANDLE h = FindFirstFileW(query.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(zwin::narrow(data.cFileName));
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return names;
}

bool segment_name(const std::string& name) {
  // Six digits and ".pack" make 11 characters, so 000012.pack passes and 12.pack does not.
  if (name.size() != 11 || name.compare(6, 5, ".pack") != 0) return false;
  return std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= '0' && c <= '9'; });
}

// One decompression context per thread, kept for its life: setting one up
// costs about as much as a small shader's frame.
ZSTD_DCtx* thread_dctx() {
  struct Holder {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ~Holder() { ZSTD_freeDCtx(dctx); }
  };
  thread_local Holder holder;
  return holder.dctx;
}

bool decompress(const std::string& frame, uint32_t spirv_size, std::string& bytes) {
  bytes.resize(spirv_size);
  ZSTD_DCtx* dctx = thread_dctx();
  const size_t n = dctx ? ZSTD_decompressDCtx(dctx, bytes.data(), bytes.size(), frame.data(), frame.size())
                        : ZSTD_decompress(bytes.data(), bytes.size(), frame.data(), frame.size());
  // The frame must yield exactly the size its entry states; otherwise the bytes are cleared so
  // that no partial SPIR-V is left.
  if (ZSTD_isError(n) || n != spirv_size) {
    bytes.clear();
    return false;
  }
  return true;
}

unsigned long long mib(uint64_t bytes) { return static_cast<unsigned long long>(bytes >> 20); }

}  // namespace

// Puts a pack finished by an earlier run in place, then opens it and indexes the entries that
// still match their rows. With no pack, or an unreadable one, no file handle is stored and
// pack_read answers false.
void shader_cache::ShaderCache::pack_open() {
  if (!settings_.pack) return;
  const std::string path = pack_path(dir_path_, "");
  const std::string fresh = pack_path(dir_path_, ".new");
  // The swap has to come before the open below, which would otherwise pick up the old pack. A
  // failed swap only warns, and the existing pack is opened.
  if (GetFileAttributesW(widen(fresh).c_str()) != INVALID_FILE_ATTRIBUTES &&
      !MoveFileExW(widen(fresh).c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    logf(LogLevel::warning, kShaderCacheTag, "shader pack: preload.pack.new could not replace preload.pack (error %lu)",
         static_cast<unsigned long>(GetLastError()));
  }
  const HANDLE h = open_read(path, kNormalFile);
  if (!h) return;
  pack::Header header;
  std::vector<pack::Entry> entries;
  if (!read_table(h, header, entries)) {
    logf(LogLevel::warning, kShaderCacheTag,
         "shader pack: preload.pack is not a pack this runtime reads: the .spv files are read (and a new pack "
         "written)");
    CloseHandle(h);
    return;
  }
  size_t stale = 0;
  uint64_t spirv = 0;
  for (const pack::Entry& e : entries) {
    const std::optional<std::string_view> row = row_locked(e.key);
    // An entry counts only if its key still has a row, that row hashes to the value stored with
    // the entry, and entry_fits accepts it against the end of the frames. A repeated key keeps its
    // first usable entry; later ones are counted as stale.
    const bool current = row && pack::row_hash(*row) == e.row_hash && pack::entry_fits(e, header.table_offset);
    if (current && pack_index_.try_emplace(e.key, PackEntry{e.offset, e.packed_size, e.spirv_size}).second) {
      spirv += e.spirv_size;
    } else {
      ++stale;
    }
  }
  // Kept open for later pack_read calls. The table starts where the frames end, so its offset also
  // bounds the prefetch.
  pack_file_ = h;
  pack_data_end_ = header.table_offset;
  const std::string suffix =
      stale == 0 ? std::string() : strf(", %zu translated again since and read from their .spv files", stale);
  logf(LogLevel::info, kShaderCacheTag, "shader pack: preload.pack has %zu shaders (%llu MiB of SPIR-V in %llu MiB)%s",
       pack_index_.size(), mib(spirv), mib(header.table_offset), suffix.c_str());
}

bool shader_cache::ShaderCache::pack_stale(const std::string& key) {
  std::lock_guard hold(archive_mutex_);
  return pack_stale_.count(key) != 0;
}

bool shader_cache::ShaderCache::pack_read(const std::string& key, std::string& bytes) {
  if (!pack_file_) return false;
  const auto it = pack_index_.find(key);
  if (it == pack_index_.end() || pack_stale(key)) return false;
  // One buffer per thread, so concurrent readers do not share it and repeated reads reuse its
  // memory.
  thread_local std::string frame;
  frame.resize(it->second.packed_size);
  if (!read_at(pack_file_, it->second.offset, frame.data(), it->second.packed_size)) return false;
  return decompress(frame, it->second.spirv_size, bytes);
}

// Reads the frames once from front to back and throws the bytes away; the gain is that later reads
// at scattered offsets can find them in the system's file cache. It uses a handle of its own, and
// checks the stop flag between chunks of at most 8 MiB.
void shader_cache::ShaderCache::pack_prefetch() {
  log_set_thread_name("nvn-pack-read");
  const HANDLE h = open_read(pack_path(dir_path_, ""), kSequentialScan);
  if (!h) return;
  const int64_t start = steady_ms();
  std::vector<char> chunk(kChunkBytes);
  uint64_t done = 0;
  while (done < pack_data_end_ && !pack_stop_.load()) {
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(kChunkBytes, pack_data_end_ - done));
    DWORD got = 0;
    if (!ReadFile(h, chunk.data(), want, &got, nullptr) || got == 0) break;
    done += got;
  }
  CloseHandle(h);
  int64_t elapsed = steady_ms() - start;
  // Keeps the division below away from zero when the read takes less than a millisecond.
  if (elapsed < 2) elapsed = 1;
  // Bytes / 1000 / milliseconds equals MB/s: 500,000,000 bytes in 250 ms give 2000.
  logf(LogLevel::info, kShaderCacheTag, "shader pack: read %llu MiB in %.1f s (%.0f MB/s)", mib(done), elapsed / 1000.0,
       static_cast<double>(done) / 1000.0 / static_cast<double>(elapsed));
}

// Writes the next pack in preload order: a placeholder header, the frames, the entry table, then
// the real header over the placeholder. All of it goes to a .tmp file that is renamed to .new only
// once complete, so pack_open does not pick up a half-written pack. Once the loop runs, a stop
// takes effect between keys.
void shader_cache::ShaderCache::pack_build(size_t missing) {
  log_set_thread_name("nvn-pack-write");
  SetThreadPriority(GetCurrentThread(), -2);
  {
    // Until the preload is done, or 90 s after it began.
    std::unique_lock lock(preload_mutex_);
    // The wait wakes at least every 250 ms to look at the clock again, so the time limit holds
    // even if nobody notifies.
    while (!preload_stop_ && preload_running_.load() > 0 && steady_ms() - preload_start_ms_ <= 89999)
      preload_cv_.wait_for(lock, std::chrono::milliseconds(250));
    if (preload_stop_) return;
  }
  if (pack_stop_.load()) return;

  const int64_t start = steady_ms();
  logf(LogLevel::info, kShaderCacheTag, "shader pack: writing preload.pack.new (%zu shaders of the order file, %zu not in "
       "preload.pack yet)", preload_order_.size(), missing);
  const std::string tmp = pack_path(dir_path_, ".tmp");
  const HANDLE out = CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, kNormalFile, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    logf(LogLevel::warning, kShaderCacheTag, "shader pack: cannot create %s (error %lu)", tmp.c_str(),
         static_cast<unsigned long>(GetLastError()));
    return;
  }
  uint8_t head[pack::kHeaderBytes];
  pack::put_header(head, pack::Header{});
  bool ok = write_all(out, head, sizeof head);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ok = ok && cctx;

  std::vector<pack::Entry> written;
  std::unordered_set<std::string> seen;
  size_t copied = 0, compressed = 0, skipped = 0;
  // File offset of the next frame. After a header of H bytes, frames of 100 and 50 bytes lie at H
  // and H + 100, and the table at H + 150.
  uint64_t end = pack::kHeaderBytes, spirv_total = 0;
  bool abandoned = false;
  std::string frame, loose;
  for (size_t i = 0; i < preload_order_.size() && ok; ++i) {
    if (settings_.before_pack_key) settings_.before_pack_key(i);
    if (pack_stop_.load()) {
      abandoned = true;
      break;
    }
    const std::string& key = preload_order_[i];
    if (!is_shader_key(key) || !seen.insert(key).second) continue;
    // The hash is taken before the SPIR-V is read. If the row changes in between, the entry
    // carries the old hash, and pack_open will find the mismatch and leave the entry out.
    uint64_t hash;
    {
      // The lock covers only the row lookup and its hash, as the row is just a view; file reads
      // and compression run without it.
      std::lock_guard hold(cache_mutex_);
      const std::optional<std::string_view> row = row_locked(key);
      if (!row) {
        ++skipped;
        continue;
      }
      hash = pack::row_hash(*row);
    }
    uint32_t spirv_size = 0;
    const auto old = pack_index_.find(key);
    // Frames from the current pack or the archive are copied still compressed, so only loose files
    // cost a compression. A failed read from the current pack skips the key instead of trying the
    // other sources.
    if (pack_file_ && old != pack_index_.end() && !pack_stale(key)) {
      frame.resize(old->second.packed_size);
      if (!read_at(pack_file_, old->second.offset, frame.data(), old->second.packed_size)) {
        ++skipped;
        continue;
      }
      spirv_size = old->second.spirv_size;
      ++copied;
    } else if (archive_usable(key) && archive_frame(key, frame, spirv_size)) {
      ++copied;
    } else {
      if (!read_file(dir_path_ + "/" + key + ".spv", loose) || loose.empty() || loose.size() > pack::kMaxSpirvBytes ||
          loose.size() % 4 != 0) {
        ++skipped;
        continue;
      }
      frame.resize(ZSTD_compressBound(loose.size()));
      const size_t n = ZSTD_compressCCtx(cctx, frame.data(), frame.size(), loose.data(), loose.size(), kPackLevel);
      if (ZSTD_isError(n)) {
        ++skipped;
        continue;
      }
      frame.resize(n);
      spirv_size = static_cast<uint32_t>(loose.size());
      ++compressed;
    }
    ok = write_all(out, frame.data(), frame.size());
    written.push_back(pack::Entry{key, hash, end, static_cast<uint32_t>(frame.size()), spirv_size});
    end += frame.size();
    spirv_total += spirv_size;
  }
  ZSTD_freeCCtx(cctx);

  // An abandoned or empty pack is not published, so the existing one stays in use.
  if (ok && !abandoned && !written.empty()) {
    std::vector<uint8_t> table(written.size() * pack::kEntryBytes);
    for (size_t i = 0; i < written.size(); ++i) pack::put_entry(&table[i * pack::kEntryBytes], written[i]);
    pack::put_header(head, pack::Header{static_cast<uint32_t>(written.size()), end});
    LARGE_INTEGER zero{};
    // The table goes where the last frame ended, then the file position returns to the start for
    // the final header. The flush comes before the rename, so the .new name is not given to a file
    // whose data has yet to reach the disk.
    ok = write_all(out, table.data(), table.size()) && SetFilePointerEx(out, zero, nullptr, FILE_BEGIN) &&
         write_all(out, head, sizeof head) && FlushFileBuffers(out);
  } else {
    ok = false;
  }
  // The file was opened without sharing, so it has to be closed before it can be renamed or
  // deleted.
  CloseHandle(out);
  const std::string fresh = pack_path(dir_path_, ".new");
  if (ok && MoveFileExW(widen(tmp).c_str(), widen(fresh).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    logf(LogLevel::info, kShaderCacheTag,
         "shader pack: wrote preload.pack.new in %.1f s: %zu shaders (%zu from preload.pack, %zu compressed, %zu "
         "skipped), %llu MiB of SPIR-V in %llu MiB; it is used from the next start",
         (steady_ms() - start) / 1000.0, written.size(), copied, compressed, skipped, mib(spirv_total), mib(end));
    return;
  }
  const DWORD error = GetLastError();
  DeleteFileW(widen(tmp).c_str());
  // A build cut short by a stop removes its file without a warning.
  if (!pack_stop_.load())
    logf(LogLevel::warning, kShaderCacheTag, "shader pack: writing preload.pack.new failed (error %lu)",
         static_cast<unsigned long>(error));
}

// Indexes the numbered segments of the archive folder, then marks the keys that also have a loose
// .spv file. Such a file is taken as newer than the archived copy by its presence alone, without
// comparing times.
void shader_cache::ShaderCache::archive_open() {
  if (!settings_.archive) return;
  const std::string folder = trimmed(dir_path_) + ".archive";
  std::vector<std::string> names = list_names(folder, L"*.pack");
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !segment_name(n); }),
              names.end());
  if (names.empty()) return;
  // Order matters: a key found in several segments ends up with the entry from the highest number,
  // as later segments overwrite earlier ones.
  std::sort(names.begin(), names.end());
  size_t unreadable = 0;
  uint64_t stored = 0;
  for (const std::string& name : names) {
    const HANDLE h = open_read(folder + "/" + name, kNormalFile);
    if (!h) {
      ++unreadable;
      continue;
    }
    pack::Header header;
    std::vector<pack::Entry> entries;
    if (!read_table(h, header, entries)) {
      logf(LogLevel::warning, kShaderCacheTag, "shader archive: %s is not a segment this runtime reads: skipped", name.c_str());
      CloseHandle(h);
      ++unreadable;
      continue;
    }
    // The position in archive_files_, not the number in the file name: if the first of three
    // segments is unreadable, the second gets index 0.
    const auto segment = static_cast<uint32_t>(archive_files_.size());
    archive_files_.push_back(h);
    stored += header.table_offset;
    for (const pack::Entry& e : entries) {
      if (pack::entry_fits(e, header.table_offset))
        archive_index_[e.key] = ArchiveEntry{segment, e.packed_size, e.spirv_size, e.offset};
    }
  }
  size_t loose = 0;
  if (!archive_index_.empty()) {
    for (const std::string& name : list_names(dir_path_, L"*.spv")) {
      // A 16-character key plus ".spv" is 20 characters; names of other lengths are ignored.
      if (name.size() != 20) continue;
      ++loose;
      const std::string key = name.substr(0, 16);
      if (archive_index_.count(key)) loose_newer_.insert(key);
    }
  }
  uint64_t spirv = 0;
  // Summed from the finished index, so entries replaced by a later segment are not counted, while
  // `stored` still includes their frames.
  for (const auto& [key, e] : archive_index_) spirv += e.spirv_size;
  const std::string suffix = unreadable == 0 ? std::string() : strf(", %zu unreadable segment(s) skipped", unreadable);
  logf(LogLevel::info, kShaderCacheTag,
       "shader archive: %zu shaders in %zu segment(s) (%llu MiB of SPIR-V in %llu MiB)%s; %zu loose .spv file(s), %zu "
       "of them newer than their archived copy",
       archive_index_.size(), archive_files_.size(), mib(spirv), mib(stored), suffix.c_str(), loose,
       loose_newer_.size());
}

bool shader_cache::ShaderCache::archive_usable(const std::string& key) {
  if (archive_index_.empty() || !archive_index_.count(key)) return false;
  // The lock is needed for this set because archive_note_rows can add to it after the archive is
  // opened.
  std::lock_guard hold(archive_mutex_);
  return loose_newer_.count(key) == 0;
}

// Gives the frame still compressed, so pack_build can copy it as it is and archive_read can unpack
// it. On failure `spirv_size` is left alone, but `frame` may already be resized.
bool shader_cache::ShaderCache::archive_frame(const std::string& key, std::string& frame, uint32_t& spirv_size) {
  const auto it = archive_index_.find(key);
  if (it == archive_index_.end()) return false;
  const ArchiveEntry& e = it->second;
  frame.resize(e.packed_size);
  if (!read_at(archive_files_[e.segment], e.offset, frame.data(), e.packed_size)) return false;
  spirv_size = e.spirv_size;
  return true;
}

bool shader_cache::ShaderCache::archive_read(const std::string& key, std::string& bytes) {
  thread_local std::string frame;
  uint32_t spirv_size = 0;
  if (!archive_frame(key, frame, spirv_size)) return false;
  if (decompress(frame, spirv_size, bytes)) return true;
  logf(LogLevel::warning, kShaderCacheTag, "shader archive: %s does not decompress: its loose .spv is tried", key.c_str());
  return false;
}

// For a row whose key is archived, the presence of a loose file marks the archived copy as
// superseded, and archive_usable refuses it from then on. Rows without a loose file change
// nothing.
void shader_cache::ShaderCache::archive_note_rows(const std::vector<RowRef>& rows) {
  if (archive_index_.empty()) return;
  for (const RowRef& row : rows) {
    if (!archive_index_.count(row.key)) continue;
    const std::string loose = dir_path_ + "/" + row.key + ".spv";
    if (GetFileAttributesW(widen(loose).c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    std::lock_guard hold(archive_mutex_);
    loose_newer_.insert(row.key);
  }
}

}  // namespace zolt::nvn::shader_cache
