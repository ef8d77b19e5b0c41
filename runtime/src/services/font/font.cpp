// The shared-font ports "pl:u" and "pl:s": one font block built on first
// use from the user's dump of the console's fonts in [pl] font_dir, or from
// a TrueType fallback found next to the game, and the game's queries for
// each font's place in it.
#include "services/font/font.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "kernel/service.h"
#include "kernel/shmem.h"
#include "services/keys.h"
#include "services/services.h"
#include "services/shmem.h"
#include "win/module.h"

namespace zolt::services::font {
namespace {

namespace stdfs = std::filesystem;
using ipc::Request;
using ipc::Response;

constexpr const char* kFontTag = "pl";
constexpr const char* kFallbackName = "DejaVuSans.ttf";

// One object per session of "pl:u" or "pl:s"; both read the one font block.
class SharedFontService final : public ipc::Service {
 public:
  explicit SharedFontService(const char* port);

 private:
  static const Row<SharedFontService> kCommands[];

  uint32_t request_load(Request& rq, Response& rs);
  uint32_t load_state(Request& rq, Response& rs);
  uint32_t font_size(Request& rq, Response& rs);
  uint32_t font_offset(Request& rq, Response& rs);
  uint32_t block_handle(Request& rq, Response& rs);
  uint32_t in_priority_order(Request& rq, Response& rs);
};

const ipc::Service::Row<SharedFontService> SharedFontService::kCommands[] = {
    {0, "RequestLoad", &SharedFontService::request_load},
    {1, "GetLoadState", &SharedFontService::load_state},
    {2, "GetSize", &SharedFontService::font_size},
    {3, "GetSharedMemoryAddressOffset", &SharedFontService::font_offset},
    {4, "GetSharedMemoryNativeHandle", &SharedFontService::block_handle},
    {5, "GetSharedFontInOrderOfPriority", &SharedFontService::in_priority_order},
    {6, "GetSharedFontInOrderOfPriorityForSystem", &SharedFontService::in_priority_order},
};

SharedFontService::SharedFontService(const char* port) : Service(port) { add_cmds(this, kCommands); }

struct FontState {
  std::unique_ptr<ServiceSharedMemory> block;
  uint32_t offset[kFontTypes] = {};
  uint32_t size[kFontTypes] = {};
};

bool read_file(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size <= 0) return false;
  bytes.resize(static_cast<size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(bytes.data()), size));
}

uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The folder of the running executable, made canonical; empty when unknown.
std::string executable_folder() {
  const std::string exe = zwin::module_path(nullptr);
  return exe.empty() ? std::string() : stdfs::path(exe).parent_path().string();
}

std::string current_folder() {
  std::error_code ec;
  const stdfs::path cwd = stdfs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// The first of the places a fallback font may be that reads; empty when none.
std::vector<uint8_t> find_fallback(const std::string& font_dir) {
  const std::string exe_dir = executable_folder();
  const std::string cwd = current_folder();
  std::vector<stdfs::path> candidates;
  if (!font_dir.empty()) candidates.push_back(stdfs::path(font_dir) / kFallbackName);
  if (!exe_dir.empty()) candidates.push_back(stdfs::path(exe_dir) / "fonts" / kFallbackName);
  candidates.push_back(stdfs::path(cwd) / "assets" / "fonts" / kFallbackName);
  if (!exe_dir.empty()) candidates.push_back(stdfs::path(exe_dir) / kFallbackName);
  std::vector<uint8_t> bytes;
  for (const stdfs::path& path : candidates) {
    if (!read_file(path.string(), bytes)) continue;
    logf(LogLevel::info, kFontTag, "fallback shared font: %s (%zu bytes)", path.c_str(), bytes.size());
    return bytes;
  }
  return {};
}

// One slot's data: a pointer into `scratch` (unscrambled dump) or into the
// fallback, and where it came from.
struct SlotData {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  const char* source = "none";
};

SlotData dump_or_fallback(const std::string& font_dir, uint32_t type, const std::vector<uint8_t>& fallback,
                          std::vector<uint8_t>& scratch) {
  SlotData fb;
  if (!fallback.empty()) fb = {fallback.data(), fallback.size(), "fallback"};
  if (font_dir.empty()) return fb;
  const std::string path = (stdfs::path(font_dir) / kDumpNames[type]).string();
  std::vector<uint8_t> file;
  if (!read_file(path, file)) return fb;
  if (file.size() <= 7 || le32(file.data()) != kBfttfWord) {
    logf(LogLevel::warning, kFontTag, "%s is not a BFTTF file: the DejaVu fallback takes its slot", path.c_str());
    return fb;
  }
  const size_t payload = file.size() - kDumpHeaderBytes;
  if (payload < 4) return fallback.empty() ? SlotData{nullptr, 0, "dump"} : fb;
  const size_t words = payload / 4;
  scratch.resize(words * 4);
  unscramble(scratch.data(), file.data() + kDumpHeaderBytes, words);
  return {scratch.data(), scratch.size(), "dump"};
}

void write_header(uint8_t* at, uint32_t size) {
  const uint32_t marker = kSlotMarker;
  std::memcpy(at, &marker, 4);
  const uint32_t scrambled = size ^ kFontKey;
  const uint8_t big_endian[4] = {static_cast<uint8_t>(scrambled >> 24), static_cast<uint8_t>(scrambled >> 16),
                                 static_cast<uint8_t>(scrambled >> 8), static_cast<uint8_t>(scrambled)};
  std::memcpy(at + 4, big_endian, 4);
}

FontState* build() {
  auto* st = new FontState;
  st->block = std::make_unique<ServiceSharedMemory>(kBlockBytes, "pl");
  if (!*st->block || st->block->size() < kBlockBytes) {
    logf(LogLevel::error, kFontTag, "shared font memory could not be created: pl:u answers with empty fonts");
    return st;
  }
  // A new block is already zeroed.
  const std::string font_dir = setting(keys::kPlFontDir);
  const std::vector<uint8_t> fallback = find_fallback(font_dir);
  const kernel::KSharedMemory& memory = *st->block->object();
  bool any = false;
  uint64_t pos = 0;
  std::vector<uint8_t> scratch;
  for (uint32_t type = 0; type < kFontTypes; ++type) {
    SlotData data = dump_or_fallback(font_dir, type, fallback, scratch);
    if (pos + kSlotHeaderBytes > kBlockBytes) {
      // Not even its header fits: the slot is left out of the block.
      logf(LogLevel::warning, kFontTag, "shared font %u (%zu bytes) does not fit in the shared memory: its slot is empty",
           type, data.size);
      continue;
    }
    const uint64_t offset = pos + kSlotHeaderBytes;
    if (offset + data.size > kBlockBytes) {
      logf(LogLevel::warning, kFontTag, "shared font %u (%zu bytes) does not fit in the shared memory: its slot is empty",
           type, data.size);
      data = {};
    }
    {
      const kernel::KSharedMemory::Writer w = memory.writer();
      write_header(w.data() + pos, static_cast<uint32_t>(data.size));
      if (data.size != 0) std::memcpy(w.data() + offset, data.bytes, data.size);
    }
    st->offset[type] = static_cast<uint32_t>(offset);
    st->size[type] = static_cast<uint32_t>(data.size);
    any = any || data.size != 0;
    logf(LogLevel::info, kFontTag, "shared font %u: %s, %zu bytes at shared memory offset 0x%llx", type, data.source,
         data.size, static_cast<unsigned long long>(offset));
    pos = offset + data.size;
  }
  if (!any) {
    logf(LogLevel::warning, kFontTag,
         "no TTF font found (no fonts/ or assets/fonts/DejaVuSans.ttf, no [pl] font_dir): every shared font is empty");
  }
  return st;
}

// The console has one shared-font block for every process and session.
// Built once, by the first caller; the rest wait for it, then read it
// without a lock. Never freed: the game may map the block until the end.
const FontState& state() {
  static const FontState* const built = build();
  return *built;
}

// The type at the start of the raw input, or none (with the warning) for
// a type that is not a shared font.
bool font_type(const Request& rq, const char* command, const char* answer, uint32_t* type) {
  *type = rq.arg<uint32_t>(0);
  if (*type < kFontTypes) return true;
  logf(LogLevel::warning, kFontTag, "%s: font type %u is not a shared font type (%s)", command, *type, answer);
  return false;
}

uint32_t SharedFontService::in_priority_order(Request& rq, Response& rs) {
  logf(LogLevel::debug, kFontTag, "GetSharedFontInOrderOfPriority(language 0x%llx)",
       static_cast<unsigned long long>(rq.arg<uint64_t>(0)));
  const FontState& st = state();
  const ipc::Buffer outs[3] = {rq.out_buffer(0), rq.out_buffer(1), rq.out_buffer(2)};
  uint32_t count = kFontTypes;
  for (const ipc::Buffer& b : outs) count = static_cast<uint32_t>(std::min<uint64_t>(count, b.size / 4));
  const uint32_t types[kFontTypes] = {0, 1, 2, 3, 4, 5};
  outs[0].write(0, types, uint64_t{count} * 4);
  outs[1].write(0, st.offset, uint64_t{count} * 4);
  outs[2].write(0, st.size, uint64_t{count} * 4);
  rs.push(uint8_t{1});  // loaded
  rs.push_zeros(3);
  rs.push(count);
  return 0;
}

uint32_t SharedFontService::request_load(Request& rq, Response&) {
  logf(LogLevel::debug, kFontTag, "RequestLoad(%u)", rq.arg<uint32_t>(0));
  state();
  uint32_t type = 0;
  font_type(rq, "RequestLoad", "accepted, nothing done", &type);
  return 0;
}

uint32_t SharedFontService::load_state(Request& rq, Response& rs) {
  logf(LogLevel::debug, kFontTag, "GetLoadState(%u)", rq.arg<uint32_t>(0));
  rs.push(uint32_t{1});
  return 0;
}

uint32_t SharedFontService::font_size(Request& rq, Response& rs) {
  const FontState& st = state();
  uint32_t type = 0;
  rs.push(font_type(rq, "GetSize", "answers 0", &type) ? st.size[type] : 0u);
  return 0;
}

uint32_t SharedFontService::font_offset(Request& rq, Response& rs) {
  const FontState& st = state();
  uint32_t type = 0;
  rs.push(font_type(rq, "GetSharedMemoryAddressOffset", "answers 0", &type) ? st.offset[type] : 0u);
  return 0;
}

uint32_t SharedFontService::block_handle(Request&, Response& rs) {
  rs.copy_handles.push_back(state().block->new_handle());
  return 0;
}

std::shared_ptr<ipc::Service> make_pl(const char* port) { return std::make_shared<SharedFontService>(port); }

}  // namespace

void unscramble(uint8_t* out, const uint8_t* in, size_t words, uint32_t key) {
  // 16-byte vectors (SSE2 or NEON), loaded and stored through memcpy so
  // that neither side needs alignment; then the last words one by one.
  using Vec = uint32_t __attribute__((vector_size(16)));
  const Vec k = {key, key, key, key};
  size_t i = 0;
  for (; i + 4 <= words; i += 4) {
    Vec v;
    std::memcpy(&v, in + i * 4, sizeof v);
    v ^= k;
    std::memcpy(out + i * 4, &v, sizeof v);
  }
  for (; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, in + i * 4, 4);
    w ^= key;
    std::memcpy(out + i * 4, &w, 4);
  }
}

}  // namespace zolt::services::font

namespace zolt::services {

void register_pl() {
  add("pl:u", [] { return font::make_pl("pl:u"); });
  add("pl:s", [] { return font::make_pl("pl:s"); });
}

}  // namespace zolt::services
