/*
 * Keeps pipeline keys as fixed-size records in one file and turns such records back into
 * pipelines. Loading reads the file, drops records with out-of-range state and stores the rest
 * once each by digest; new records are appended through a descriptor kept open. A record names its
 * shaders by 64-bit numbers and carries the raw body bytes of a GraphicsKey, so a rebuild loads
 * shader stubs, copies the body back and asks for the layout. The store and the appender take no
 * lock here: callers hold the prewarm lock.
 */
#include "nvn/pipeline/pipeline_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/log.h"
#include "gfx/vk_device.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/keys.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/pipeline/pipeline_internal.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache.h"

namespace zolt::nvn::pipeline {
namespace {

constexpr const char* kPipelineKeysTag = "nvn.prewarm";
constexpr uint64_t kDigestStart = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// The one key file of the process and its appender, written by every thread that builds.
std::atomic<size_t> g_cap{kRecordCap};

// The key file stays open for appending between loads (prewarm lock held),
// so recording a key costs one write.
struct Appender {
  int fd = -1;
  std::string path;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    path.clear();
  }
};
Appender g_appender;

// The key's view of a record's state bytes.
GraphicsKey key_of_state(const Rec& rec) {
  // The shader pointers lie outside the copied body and stay null, so this key serves for checking
  // state, not for building.
  GraphicsKey k{};
  std::memcpy(reinterpret_cast<uint8_t*>(&k) + kKeyBodyOffset, rec.state, kKeyBodyBytes);
  return k;
}

// Core formats are numbered 0 to 184, so extension formats, numbered from 1000000000, are refused;
// 0 (undefined) passes.
bool colour_format_known(uint32_t f) { return f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK; }
bool depth_format_known(uint32_t f) {
  return f == 0 || (f >= VK_FORMAT_D16_UNORM && f <= VK_FORMAT_D32_SFLOAT_S8_UINT);
}
bool stencil_format_known(uint32_t f) {
  return f == 0 || (f >= VK_FORMAT_S8_UINT && f <= VK_FORMAT_D32_SFLOAT_S8_UINT);
}

bool sample_count_supported(uint32_t samples) {
  if (samples == 0) return true;
  // A power of two shares no bit with the number below it: 4 & 3 is 0 and passes, 6 & 5 is 4 and
  // fails.
  if (samples > 64 || (samples & (samples - 1))) return false;
  if (!gpu::installed()) return true;
  const VkPhysicalDeviceLimits& l = gpu::device()->props.limits;
  // Vulkan's sample-count flags equal the counts themselves, so the count serves as its own mask.
  return (l.framebufferColorSampleCounts & samples) != 0;
}

// The body size goes in after the magic, so read_key_file can refuse a file whose records hold a
// state of another size.
void header_bytes(char (&h)[kKeyFileHeader]) {
  std::memset(h, 0, sizeof h);
  const uint32_t words[2] = {static_cast<uint32_t>(kKeyBodyBytes), 0};
  std::memcpy(h, kKeyFileMagic, sizeof kKeyFileMagic);
  std::memcpy(h + 8, words, sizeof words);
}

// Bad records are dropped before they get near Vulkan; one line per file.
void drop_unusable(std::vector<Rec>& list, const std::string& path) {
  const size_t before = list.size();
  std::erase_if(list, [](const Rec& r) { return !record_usable(r); });
  if (const size_t dropped = before - list.size())
    logf(LogLevel::warning, kPipelineKeysTag, "%s: %zu records with impossible pipeline state dropped", path.c_str(), dropped);
}

// Adds the records whose digests are new, up to the cap; returns them.
std::vector<Rec> add_new_locked(const std::vector<Rec>& list) {
  PrewarmStore& s = prewarm_store();
  std::vector<Rec> added;
  for (const Rec& r : list) {
    // Graphics and compute records share the cap. Stopping before the digest is inserted keeps a
    // record turned away here from counting as stored later.
    if (s.graphics.size() + s.compute.size() >= detail::record_cap()) break;
    if (!s.digests.insert(digest_of(r)).second) continue;
    add_rec_locked(r);
    added.push_back(r);
  }
  return added;
}

}  // namespace

// FNV-1a order: xor a byte in, then multiply. `words` must hold three numbers, taken low byte
// first, and `state` kKeyBodyBytes bytes.
uint64_t digest_of(const uint64_t* words, const uint8_t* state) {
  uint64_t h = kDigestStart;
  for (int w = 0; w < 3; ++w) {
    uint64_t v = words[w];
    for (int i = 0; i < 8; ++i, v >>= 8) h = (h ^ (v & 0xFF)) * kFnvPrime;
  }
  for (size_t i = 0; i < kKeyBodyBytes; ++i) h = (h ^ state[i]) * kFnvPrime;
  return h;
}

// Reads hexadecimal text: "1f" gives 1, then 1 * 16 + 15 = 31. Empty text and any other character
// give 0, which callers take as no shader; beyond 16 digits the leading ones are shifted out.
uint64_t shader_key_number(const std::string& key) {
  uint64_t n = 0;
  for (const char c : key) {
    uint64_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint64_t>(c - 'A' + 10);
    else
      return 0;
    n = (n << 4) | d;
  }
  return n;
}

// Pads to 16 lower-case digits, so 31 becomes 000000000000001f; stubs are looked up by this text.
std::string shader_key_text(uint64_t number) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(number));
  return text;
}

bool rec_of(const GraphicsKey& key, Rec* out) {
  // A record has room for three shader numbers and none for the tessellation stages.
  if (key.tcs || key.tes) return false;
  *out = Rec{};
  out->vs_key = key.vs ? shader_key_number(key.vs->key) : 0;
  out->fs_key = key.fs ? shader_key_number(key.fs->key) : 0;
  out->gs_key = key.gs ? shader_key_number(key.gs->key) : 0;
  // `out` is already partly written here, so callers must go by the return value.
  if (!out->vs_key) return false;
  std::memcpy(out->state, reinterpret_cast<const uint8_t*>(&key) + kKeyBodyOffset, kKeyBodyBytes);
  return true;
}

bool record_usable(const Rec& rec) {
  // A compute record keeps its shader number in fs_key; its state bytes are not checked.
  if (rec.compute()) return rec.fs_key != 0;
  if (!rec.vs_key) return false;
  const GraphicsKey k = key_of_state(rec);
  // The counts are bounded first because the loops below index the key's arrays by them.
  if (k.color_count > 8 || k.attr_count > 16 || k.patch_points > 32) return false;
  if (!sample_count_supported(k.samples)) return false;
  // These enums run from 0 without gaps, so one upper bound is enough: 10 for topology, 2 for
  // polygon mode, 15 for the logic op.
  if (k.topology > VK_PRIMITIVE_TOPOLOGY_PATCH_LIST || k.polygon_mode > VK_POLYGON_MODE_POINT) return false;
  if (k.logic_op > VK_LOGIC_OP_SET) return false;
  if (!depth_format_known(k.depth_format) || !stencil_format_known(k.stencil_format)) return false;
  for (uint32_t i = 0; i < k.color_count; ++i) {
    if (!colour_format_known(k.color_formats[i])) return false;
    for (const uint8_t factor : {k.src_color[i], k.dst_color[i], k.src_alpha[i], k.dst_alpha[i]})
      if (factor > VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA) return false;
    if (k.color_op[i] > VK_BLEND_OP_MAX || k.alpha_op[i] > VK_BLEND_OP_MAX) return false;
  }
  for (uint32_t i = 0; i < k.attr_count; ++i)
    if (k.attrs[i].binding > 15 || !colour_format_known(k.attrs[i].format)) return false;
  return true;
}

// Adds to `out` until it holds the cap, counting what was there before. A record cut short at the
// end is ignored, and a file with a good header but no records still gives true. Only with `own`
// may a refused file be removed or renamed; a seed file is left alone.
bool read_key_file(const std::string& path, std::vector<Rec>& out, bool own) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char head[kKeyFileHeader];
  const size_t got = std::fread(head, 1, sizeof head, f);
  uint32_t words[2] = {0, 0};
  if (got == sizeof head) std::memcpy(words, head + 8, sizeof words);
  const bool good = got == sizeof head && std::memcmp(head, kKeyFileMagic, 8) == 0 && words[0] == kKeyBodyBytes;
  if (!good) {
    std::fclose(f);
    logf(LogLevel::warning, kPipelineKeysTag, "%s is not a key file of this build (the record layout changed): ignored%s",
         path.c_str(), own ? ", a new one is started" : "");
    if (own) {
      // A file cut short inside this build's own header holds nothing worth
      // keeping. Anything else may be a mistyped path or a newer build's
      // file: it survives under another name.
      char want[kKeyFileHeader];
      header_bytes(want);
      // The comparison covers just the bytes read, so an empty file matches and is removed. The
      // error code keeps a failed removal or rename from throwing.
      std::error_code ec;
      if (got < sizeof head && std::memcmp(head, want, got) == 0)
        std::filesystem::remove(path, ec);
      else
        std::filesystem::rename(path, path + ".bad", ec);
    }
    return false;
  }
  const size_t cap = detail::record_cap();
  Rec r;
  while (out.size() < cap && std::fread(&r, 1, sizeof r, f) == sizeof r) out.push_back(r);
  std::fclose(f);
  return true;
}

PrewarmStore& prewarm_store() {
  // Never destroyed: workers may outlive static destruction at exit.
  static PrewarmStore& s = *new PrewarmStore;
  return s;
}

namespace {

// The file whose last append failed: a full disk says so once, not at every
// pipeline, and again only after an append went through.
std::string g_append_warned;

void append_failed(const std::string& path, int err) {
  if (g_append_warned == path) return;
  g_append_warned = path;
  logf(LogLevel::warning, kPipelineKeysTag, "cannot add pipeline keys to %s: %s; the keys of this run are not kept", path.c_str(),
       std::strerror(err));
}

// Appends whole records or none: what a failed write let through is cut
// again, so a later append never follows half a record.
bool append_whole(int fd, const void* data, size_t bytes, const std::string& path) {
  // The end before the write is where a failed one is cut back to; if it cannot be found, nothing
  // is cut.
  const off_t at = ::lseek(fd, 0, SEEK_END);
  if (detail::write_all(fd, data, bytes)) {
    g_append_warned.clear();
    return true;
  }
  // Taken before ftruncate can change errno. A write that stops without an error code is reported
  // as a full disk.
  const int err = errno != 0 ? errno : ENOSPC;
  if (at >= 0) (void)::ftruncate(fd, at);
  append_failed(path, err);
  return false;
}

}  // namespace

// While the path stays the same, records go straight to the open descriptor. Otherwise the file's
// length is checked and repaired, a header is written if needed, and the descriptor is kept only
// once the records are in. A failure leaves the appender closed, so the next call goes through the
// checks again.
void append_records(const Rec* recs, size_t n) {
  if (n == 0) return;
  const std::string& path = prewarm_store().key_path;
  if (path.empty()) return;
  if (g_appender.fd >= 0 && g_appender.path == path) {
    if (!append_whole(g_appender.fd, recs, n * sizeof(Rec), path)) g_appender.close();
    return;
  }
  g_appender.close();
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  bool header = ec || size < kKeyFileHeader;
  if (!ec && size < kKeyFileHeader && size > 0) {
    // A torn header: start again rather than append after it.
    std::filesystem::resize_file(path, 0, ec);
  } else if (!ec && !header && (size - kKeyFileHeader) % sizeof(Rec)) {
    // An interrupted append left part of a record: cut it, so every later
    // record stays on its boundary.
    const uintmax_t whole = kKeyFileHeader + (size - kKeyFileHeader) / sizeof(Rec) * sizeof(Rec);
    // With a 16-byte header and 100-byte records, for example, a 250-byte file has 234 bytes after
    // the header: two records stay, the file shrinks to 216 and 34 bytes go.
    std::filesystem::resize_file(path, whole, ec);
    // Appending after an uncut remainder would shift every later record off its boundary.
    if (ec) return append_failed(path, ec.value());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return append_failed(path, errno);
  if (header) {
    char h[kKeyFileHeader];
    header_bytes(h);
    if (!append_whole(fd, h, sizeof h, path)) {
      ::close(fd);
      return;
    }
  }
  if (!append_whole(fd, recs, n * sizeof(Rec), path)) {
    ::close(fd);
    return;
  }
  // The appender owns the descriptor from here on and closes it.
  g_appender.fd = fd;
  g_appender.path = path;
}

void add_rec_locked(const Rec& rec) {
  PrewarmStore& s = prewarm_store();
  if (rec.compute()) {
    s.compute.push_back(rec);
    return;
  }
  // The index holds positions in `graphics`, so erasing or reordering that list alone would make
  // them name the wrong records. Compute records are not indexed.
  const size_t i = s.graphics.size();
  for (const uint64_t k : {rec.vs_key, rec.fs_key, rec.gs_key})
    if (k) s.shader_index[k].push_back(i);
  s.graphics.push_back(rec);
}

void load_file() {
  // read_key_file may remove or rename the file, and a descriptor left open would go on writing to
  // the old one.
  g_appender.close();
  PrewarmStore& s = prewarm_store();
  std::vector<Rec> list;
  read_key_file(s.key_path, list, true);
  drop_unusable(list, s.key_path);
  add_new_locked(list);
  s.loaded = s.graphics.size() + s.compute.size();
}

// Must follow load_file: the digests of the stored records keep seed records already in the key
// file from being appended again. Returns how many were new to the store.
size_t merge_seed_locked() {
  const std::string seed = setting(keys::kNvnPipelineSeed);
  if (seed.empty()) return 0;
  std::vector<Rec> list;
  if (!read_key_file(seed, list, false)) return 0;
  drop_unusable(list, seed);
  const std::vector<Rec> added = add_new_locked(list);
  append_records(added.data(), added.size());
  return added.size();
}

// The digests must go with the records, or a reload would take every record for a duplicate. The
// key path stays.
void clear_store_locked() {
  g_appender.close();
  PrewarmStore& s = prewarm_store();
  s.graphics.clear();
  s.compute.clear();
  s.digests.clear();
  s.shader_index.clear();
  s.recorded = 0;
  s.loaded = 0;
}

bool stub_key(const Rec& rec, GraphicsKey& key, const ProgLayout*& layout) {
  shader_cache::ShaderCache& cache = shader_cache::shader_cache();
  if (!cache.is_open()) return false;
  key = GraphicsKey{};
  const shader_cache::ShaderInfo** slots[3] = {&key.vs, &key.fs, &key.gs};
  const uint64_t numbers[3] = {rec.vs_key, rec.fs_key, rec.gs_key};
  for (int i = 0; i < 3; ++i) {
    // Number 0 means the stage is absent, and its pointer stays null.
    if (!numbers[i]) continue;
    *slots[i] = cache.load_stub(shader_key_text(numbers[i]));
    if (!*slots[i]) return false;
  }
  // The body starts past the shader pointers, so the copy leaves the stubs set above in place.
  std::memcpy(reinterpret_cast<uint8_t*>(&key) + kKeyBodyOffset, rec.state, kKeyBodyBytes);
  layout = prog_layout({key.vs, key.fs, key.gs, nullptr, nullptr, nullptr});
  return layout != nullptr;
}

// `found` true with a false return means the shaders were there but the build failed. `found`
// stays false when the cache is closed, a shader is missing or a layout cannot be made. For
// compute records `out` stays null even on success.
bool build_record(const Rec& rec, bool* found, VkPipeline* out) {
  *found = false;
  *out = VK_NULL_HANDLE;
  static const uint16_t zone = ft::zone_id("prewarm.build");
  ft::Scope scope(zone);
  shader_cache::ShaderCache& cache = shader_cache::shader_cache();
  if (!cache.is_open()) return false;
  if (rec.compute()) {
    const shader_cache::ShaderInfo* shader = cache.load_stub(shader_key_text(rec.fs_key));
    *found = shader != nullptr;
    return shader && compute_build_ahead(shader, rec.gs_key);
  }
  GraphicsKey key;
  const ProgLayout* layout = nullptr;
  if (!stub_key(rec, key, layout)) return false;
  *found = true;
  *out = build_graphics_pipeline(key, *layout);
  return *out != VK_NULL_HANDLE;
}

// The callback holds its own copy of the record, so it does not depend on the caller's.
void queue_parts(const Rec& rec, bool urgent) {
  gpl_prebuild([rec](GraphicsKey& key, const ProgLayout*& layout) { return stub_key(rec, key, layout); }, urgent);
}

// A cap of 0 restores the default.
void detail::set_record_cap(size_t cap) { g_cap.store(cap ? cap : kRecordCap); }
size_t detail::record_cap() { return g_cap.load(std::memory_order_relaxed); }

}  // namespace zolt::nvn::pipeline
