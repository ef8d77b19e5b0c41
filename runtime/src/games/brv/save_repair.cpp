/*
 * Replaces the shared UUID in the current account's save with a fresh random one. The save files
 * are first read, patched and, where compressed, repacked in memory, so an unexpected form in one
 * of them stops the run before the disk is touched. Then the whole folder is backed up, and the
 * changed files are written as temporary copies and moved over the originals one at a time. If a
 * write or move fails, the changed files are copied back from the backup. A process-wide flag
 * keeps the startup entry point to a single run, while the repair proper can be called directly.
 */
#include "games/brv/save_repair.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "services/fs/save_data.h"
#include "services/profile.h"
#include "tt/tt.h"
#include "win/error.h"
#include "win/file.h"
#include "win/object.h"
#include "games/keys.h"

namespace zolt::games::brv {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSaveRepairTag = "brv";

// Save-sized buffers left uninitialised: zero-filling each on this path
// costs as much as inflating it.
template <typename T>
struct NoInit : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = NoInit<U>;
  };
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    // Without parentheses a uint8_t is default-initialised, which writes nothing, and this is the
    // branch that resize(n) takes. New bytes of a Buf are therefore indeterminate until the code
    // fills them.
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Buf = std::vector<uint8_t, NoInit<uint8_t>>;

std::atomic<bool> g_ran{false};
std::atomic<bool (*)(const std::string&)> g_before_move{nullptr};

// `common` selects the treatment in examine(): true means a header followed by a zlib stream,
// false means the bytes are searched as they stand.
struct SaveFile {
  const char* name;
  bool common;
};
constexpr SaveFile kFiles[] = {{"G00/HOLVEN.BIN", true}, {"B00/HOLVEN.BIN", true}, {"S00/WRAEK.BIN", false}};

// A file waiting to be written. `bytes` is the complete new content, and `places` counts the
// replacements in it; with 0 places the file is neither written nor put back.
struct Found {
  std::string name;
  fs::path path;
  bool common = false;
  size_t places = 0;
  Buf bytes;
};

// Copied rather than cast, so `at` needs no alignment. The value is read in the host's byte order.
uint32_t get_u32(const uint8_t* at) {
  uint32_t v = 0;
  std::memcpy(&v, at, 4);
  return v;
}

// Opening at the end makes tellg() give the size. A file that shrank since then fails the read,
// and an empty one gives an empty buffer, not nullopt.
std::optional<Buf> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  in.seekg(0);
  Buf bytes(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
  // A file that grew meanwhile is not read whole.
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return bytes;
}

bool inflate_all(const uint8_t* data, size_t size, Buf* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  // Straight into the result, doubling it as needed. The first guess is
  // generous: pages never written cost nothing, a doubling copies it all.
  out->resize(std::max<size_t>(size * 4, 65536));
  size_t done = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (done == out->size()) out->resize(out->size() * 2);
    // avail_out is a 32-bit field, so a larger buffer is offered in pieces of at most 1 GiB.
    const size_t room = std::min<size_t>(out->size() - done, 1u << 30);
    z.next_out = out->data() + done;
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    done += room - z.avail_out;
  }
  inflateEnd(&z);
  out->resize(done);
  // A truncated stream ends the loop with a code other than Z_STREAM_END and so counts as a
  // failure, even though `out` holds the part that was decoded.
  return rc == Z_STREAM_END;
}

// Whether the stream inflates to exactly `want`, compared a chunk at a time.
bool inflates_to(const Buf& stream, const Buf& want) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  uint8_t chunk[65536];
  size_t at = 0;
  int rc = Z_OK;
  bool same = true;
  while (rc == Z_OK && same) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof chunk - z.avail_out;
    // The length test comes first so memcmp can't run past `want`. The subtraction can't wrap,
    // because `at` grows past want.size() only when `same` has just become false, which ends the
    // loop.
    same = got <= want.size() - at && std::memcmp(chunk, want.data() + at, got) == 0;
    at += got;
  }
  inflateEnd(&z);
  return same && rc == Z_STREAM_END && at == want.size();
}

bool deflate_all(const Buf& in, Buf* out) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound gives the worst-case size, which lets a single deflate call with Z_FINISH
  // complete the stream. The buffer is cut to the real length afterwards.
  out->resize(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&z, Z_FINISH);
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

// The file's new bytes, or the reason it is not in the expected form.
const char* examine(Found& f, const uint8_t uuid[16]) {
  std::optional<Buf> bytes = read_all(f.path);
  if (!bytes) return "cannot be read";
  Buf& old = *bytes;
  // Replacing 16 bytes by 16 keeps the length, so an uncompressed file needs no other change.
  if (!f.common) {
    f.places = detail::replace_shared(old.data(), old.size(), uuid);
    f.bytes = std::move(old);
    return nullptr;
  }
  if (old.size() < kCommonHeader || get_u32(old.data()) != kCommonSaveMagic) return "not a Brenvia common save";
  // The size field at offset 16 counts the header too: a value of 1304 means 304 header bytes and
  // 1000 compressed ones. Whatever follows that point in the file is not inflated.
  const uint32_t total = get_u32(old.data() + 16);
  if (total < kCommonHeader + 1 || total > old.size()) return "bad compressed size";
  Buf contents;
  if (!inflate_all(old.data() + kCommonHeader, total - kCommonHeader, &contents)) return "does not decompress";
  f.places = detail::replace_shared(contents.data(), contents.size(), uuid);
  // With no hit the original bytes are kept, which avoids recompressing for nothing.
  if (f.places == 0) {
    f.bytes = std::move(old);
    return nullptr;
  }
  Buf stream;
  if (!deflate_all(contents, &stream)) return "does not compress";
  // Decompressing the new stream again proves it gives back the patched contents before it may
  // replace a player's save.
  if (!inflates_to(stream, contents)) return "round trip differs";
  const uint64_t new_total = kCommonHeader + stream.size();
  if (new_total >= (1ull << 31)) return "too large";
  // The file never gets shorter. With an old size of 5000, a new total of 4000 leaves 1000 bytes
  // of tail, while a new total of 6000 grows the file to 6000.
  f.bytes.resize(std::max<uint64_t>(old.size(), new_total));
  std::memcpy(f.bytes.data(), old.data(), kCommonHeader);
  std::memcpy(f.bytes.data() + kCommonHeader, stream.data(), stream.size());
  // The tail has to be cleared by hand, since resizing a Buf does not zero it.
  std::memset(f.bytes.data() + new_total, 0, f.bytes.size() - new_total);
  // The header was copied with the old size in it, so the field at 16 is overwritten last.
  const uint32_t t = static_cast<uint32_t>(new_total);
  std::memcpy(f.bytes.data() + 16, &t, 4);
  return nullptr;
}

// Writes and syncs the temporary copy; the last error is set on failure.
bool write_temp(const std::string& path, const Buf& bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  size_t at = 0;
  bool ok = true;
  while (ok && at < bytes.size()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - at, 1u << 30));
    DWORD done = 0;
    ok = WriteFile(h, bytes.data() + at, want, &done, nullptr) && done == want;
    at += done;
  }
  // A repair logged as done must not leave a short save after a power loss.
  ok = ok && FlushFileBuffers(h);
  // Taken before CloseHandle, which may change the last error that the caller logs.
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) SetLastError(error);
  return ok;
}

// Syncing the directory makes the rename itself durable, not just the file's data. It is best
// effort: a folder that can't be opened is skipped.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

}  // namespace

std::string u8(const fs::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

std::string uuid_str(const uint8_t* b) {
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Below 16 bytes `last` would point before the buffer, hence the early return. For size 20 `last`
// is offset 4, so matches may start at offsets 0 to 4.
size_t detail::replace_shared(uint8_t* bytes, size_t size, const uint8_t uuid[16]) {
  size_t places = 0;
  if (size < 16) return 0;
  const uint8_t* const begin = bytes;
  const uint8_t* const last = begin + size - 16;
  const uint8_t* at = begin;
  while (at <= last) {
    // memchr finds candidate first bytes far faster than a byte-by-byte walk.
    const void* hit = std::memchr(at, kShared[0], static_cast<size_t>(last - at) + 1);
    if (!hit) break;
    at = static_cast<const uint8_t*>(hit);
    if (std::memcmp(at, kShared, 16) == 0) {
      std::memcpy(bytes + (at - begin), uuid, 16);
      ++places;
      at += 16;
    } else {
      ++at;
    }
  }
  return places;
}

void detail::set_before_move_for_test(bool (*fn)(const std::string&)) { g_before_move.store(fn); }

void save_uuid_repair() {
  // The flag is set before the setting is read, so a call that finds the repair off also uses up
  // the one run.
  if (g_ran.exchange(true)) return;
  if (!setting(keys::kBrvUuidRepair)) {
    logf(LogLevel::info, kSaveRepairTag, "player UUID: repair off ([brv] uuid_repair = false)");
    return;
  }
  repair();
}

void repair() {
  const services::TitleProfile& p = services::profile();
  uint8_t uid[16];
  std::memcpy(uid, &p.uid[0], 8);
  std::memcpy(uid + 8, &p.uid[1], 8);
  const std::string user = services::fs::hex_of(uid, 16);
  const fs::path root = services::save_dir();
  const fs::path folder = root / "account" / user;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  // += extends the folder's own name, so the marker is a sibling of the folder, not an entry
  // inside it.
  fs::path marker = folder;
  marker += ".commit";
  if (fs::symlink_status(marker, ec).type() != fs::file_type::not_found && !ec) {
    logf(LogLevel::warning, kSaveRepairTag,
         "player UUID: not checked, the save has an interrupted commit (%s.commit) the game finishes first; checked "
         "again next start",
         u8(folder).c_str());
    return;
  }

  uint8_t uuid[16];
  do {
    tt::rng_fill(uuid, sizeof uuid);
    // Sets the version 4 and variant bits of a random UUID: 0xE7 becomes 0x47 in byte 6, and 0xF9
    // becomes 0xB9 in byte 8. The shared UUID has the same form, so the loop rules out drawing it
    // again.
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);
  } while (std::memcmp(uuid, kShared, 16) == 0);

  std::vector<Found> files;
  size_t places = 0;
  // The files get the same new UUID, and a missing one is skipped. Nothing has been written yet,
  // so returning on an error leaves the save consistent.
  for (const SaveFile& sf : kFiles) {
    Found f;
    f.name = sf.name;
    f.path = folder / sf.name;
    f.common = sf.common;
    if (!fs::is_regular_file(f.path, ec)) continue;
    if (const char* error = examine(f, uuid)) {
      logf(LogLevel::warning, kSaveRepairTag, "player UUID: %s %s; the save is left as it is", u8(f.path).c_str(), error);
      return;
    }
    places += f.places;
    files.push_back(std::move(f));
  }
  if (places == 0) {
    logf(LogLevel::info, kSaveRepairTag, "player UUID: this save has its own (not the shared one), nothing to repair");
    return;
  }

  // The backup lies outside `folder`, so the recursive copy can't descend into its own output.
  const fs::path backup = root / "uuid-backup" / local_stamp() / user;
  fs::create_directories(backup, ec);
  if (!ec) fs::copy(folder, backup, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) {
    logf(LogLevel::error, kSaveRepairTag, "player UUID: the backup to %s failed (%s); the save is left as it is",
         u8(backup).c_str(), ec.message().c_str());
    return;
  }

  for (const Found& f : files) {
    if (f.places == 0) continue;
    const std::string target = u8(f.path);
    const std::string temp = target + ".uuidtmp";
    bool ok = write_temp(temp, f.bytes);
    if (ok) {
      // The test hook can refuse the move; the error set here then stands in for the one
      // MoveFileExA would have left.
      if (auto hook = g_before_move.load(); hook && !hook(target)) {
        SetLastError(ERROR_ACCESS_DENIED);
        ok = false;
      } else {
        ok = MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
      }
      if (ok) sync_folder(f.path.parent_path());
    }
    if (ok) continue;
    // Read first, because the file operations below can overwrite the last error.
    const unsigned long error = GetLastError();
    fs::remove(temp, ec);
    // Files moved earlier in the loop must go back too, or the save would mix the old and new
    // UUIDs.
    for (const Found& back : files) {
      if (back.places == 0) continue;
      fs::copy_file(backup / back.name, back.path, fs::copy_options::overwrite_existing, ec);
    }
    logf(LogLevel::error, kSaveRepairTag, "player UUID: writing %s failed (Win32 error %lu); the save was put back from %s",
         target.c_str(), error, u8(backup).c_str());
    return;
  }

  // Matched by name, because `files` lacks the missing ones and its indexes can differ from those
  // of kFiles. A missing file reports 0.
  size_t counts[3] = {};
  for (const Found& f : files) {
    for (size_t i = 0; i < 3; ++i)
      if (f.name == kFiles[i].name) counts[i] = f.places;
  }
  logf(LogLevel::warning, kSaveRepairTag,
       "player UUID: this save had %s, the UUID every save made with older builds shares (Zaza Duze refused visits "
       "with error 9005); now %s (%zu places: G00 %zu, B00 %zu, S00 %zu). Backup: %s",
       uuid_str(kShared).c_str(), uuid_str(uuid).c_str(), places, counts[0], counts[1], counts[2],
       u8(backup).c_str());
}

}  // namespace zolt::games::brv
