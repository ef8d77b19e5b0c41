/*
 * Stores prepared textures on disk and reads them back, each file being a fixed head, one record
 * per level and then the texel data. The caller of cache_read supplies the format, layer count and
 * level table it expects, and the file is accepted only if its size, head and records all agree.
 * cache_write builds the same head byte by byte, writes to a temporary name and renames it at the
 * end. The put and get helpers fix the byte order, so the writer's field order and the reader's
 * offsets must change together.
 */
#include "nvn/texture/tex_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/log.h"

namespace zolt::nvn::texture::texcache {
namespace {

constexpr const char* kTexCacheTag = "nvn.texdata";
// Raise this when the file layout changes; head_matches then refuses older files instead of
// misreading them.
constexpr uint32_t kVersion = 1;
// The head is magic 4, version 4, key 8, format 4, level count 4 and layers 4; a record is three
// 4-byte sizes plus an 8-byte offset and size.
constexpr size_t kHead = 28, kLevelRecord = 28;

std::atomic<uint64_t> seq{0};

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  // The cast comes before the shift because a byte promotes to signed int, where shifting by 24
  // could reach the sign bit.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Tested before opening, as fopen on a named pipe, for example, could block until a writer
// appears.
bool regular_file(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool head_matches(const uint8_t* h, uint64_t key) {
  return std::memcmp(h, "NXB7", 4) == 0 && get32(h + 4) == kVersion && get64(h + 8) == key;
}

uint64_t data_size(const PreparedTexture& t) {
  // Takes the last level's end as the end of the data, so the table must be in offset order.
  return t.levels.empty() ? 0 : t.levels.back().offset + t.levels.back().size;
}

// Every missing folder on the way to `path`'s parent.
bool make_parents(const std::string& path) {
  // The search starts at 1 to skip a leading slash, and the file name itself is never made into a
  // folder because no slash follows it.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    // EEXIST counts as success, since another thread or process may have made the folder first.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

struct File {
  FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

}  // namespace

std::string cache_path_in(const std::string& folder, uint64_t key) {
  if (folder.empty()) return {};
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(key));
  // Key 255 in folder "c" gives "c/00/00000000000000ff.bc7".
  return folder + "/" + std::string(name, 2) + "/" + name + ".bc7";
}

uint32_t cache_peek_format(const std::string& path, uint64_t key) {
  if (!regular_file(path)) return 0;
  File file{std::fopen(path.c_str(), "rb")};
  if (!file.f) return 0;
  uint8_t h[kHead];
  if (std::fread(h, 1, kHead, file.f) != kHead) return 0;
  return head_matches(h, key) ? get32(h + 16) : 0;
}

bool cache_read(const std::string& path, uint64_t key, PreparedTexture& out) {
  if (!regular_file(path)) return false;
  File file{std::fopen(path.c_str(), "rb")};
  if (!file.f) return false;
  const uint64_t d = data_size(out);
  const size_t n = out.levels.size();
  // One level of 16 bytes must give a file of exactly 28 + 28 + 16 = 72 bytes.
  const uint64_t want = kHead + kLevelRecord * n + d;
  long size = -1;
  if (std::fseek(file.f, 0, SEEK_END) == 0) size = std::ftell(file.f);
  if (size < 0 || static_cast<uint64_t>(size) != want) {
    logf(LogLevel::warning, kTexCacheTag, "cache file %s has the wrong size (truncated?): ignored", path.c_str());
    return false;
  }
  std::vector<uint8_t> head(kHead + kLevelRecord * n);
  if (std::fseek(file.f, 0, SEEK_SET) != 0 || std::fread(head.data(), 1, head.size(), file.f) != head.size())
    return false;
  bool match = head_matches(head.data(), key) && get32(&head[16]) == out.format && get32(&head[20]) == n &&
               get32(&head[24]) == out.layers;
  for (size_t i = 0; match && i < n; ++i) {
    const uint8_t* r = &head[kHead + kLevelRecord * i];
    const PreparedLevel& l = out.levels[i];
    match = get32(r) == l.width && get32(r + 4) == l.height && get32(r + 8) == l.depth && get64(r + 12) == l.offset &&
            get64(r + 20) == l.size;
  }
  if (!match) {
    logf(LogLevel::warning, kTexCacheTag, "cache file %s does not match its key or the texture: ignored", path.c_str());
    return false;
  }
  out.data.resize(d);
  if (d && std::fread(out.data.data(), 1, d, file.f) != d) {
    // A short read must not leave partial texels behind; the earlier refusals return before
    // touching the data.
    out.data.clear();
    return false;
  }
  return true;
}

bool cache_write(const std::string& path, uint64_t key, const PreparedTexture& t) {
  // A short buffer would publish a file that only fails its next read.
  if (path.empty() || t.data.size() < data_size(t)) return false;
  const auto failed = [&](int err) {
    logf(LogLevel::warning, kTexCacheTag, "cannot write cache file %s: %s", path.c_str(), std::strerror(err));
    return false;
  };
  if (!make_parents(path)) return failed(errno);
  std::vector<uint8_t> head;
  head.reserve(kHead + kLevelRecord * t.levels.size());
  head.insert(head.end(), {'N', 'X', 'B', '7'});
  put32(head, kVersion);
  put64(head, key);
  put32(head, t.format);
  put32(head, static_cast<uint32_t>(t.levels.size()));
  put32(head, t.layers);
  for (const PreparedLevel& l : t.levels) {
    put32(head, l.width);
    put32(head, l.height);
    put32(head, l.depth);
    put64(head, l.offset);
    put64(head, l.size);
  }
  // Two processes may share one cache folder: the process id keeps their
  // temporary files apart, thread and sequence those of one process.
  const size_t thread_number = std::hash<std::thread::id>{}(std::this_thread::get_id());
  const std::string tmp = strf("%s.tmp.%ld.%zu.%llu", path.c_str(), static_cast<long>(::getpid()), thread_number,
                               static_cast<unsigned long long>(seq.fetch_add(1)));
  // Held as a plain pointer rather than in File, whose destructor would discard the result of
  // fclose.
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return failed(errno);
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  const uint64_t d = data_size(t);
  if (ok && d) ok = std::fwrite(t.data.data(), 1, d, f) == d;
  // Saved at once, because the fclose and remove calls below may overwrite errno.
  int err = ok ? 0 : errno;
  // Buffered bytes may reach the disk only here, so a full disk can first show up as a failed
  // close.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // The temporary file sits in the target's own folder, so the rename stays within one file system
  // and replaces an older file in one step.
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    std::remove(tmp.c_str());
    return failed(err);
  }
  return true;
}

}  // namespace zolt::nvn::texture::texcache
