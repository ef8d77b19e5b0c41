// The process's VkPipelineCache and its file: made at first use from
// pipeline_cache.bin when the file's header is this device's, written back
// whole through a temporary file and a rename, one save at a time.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/hostdetect.h"
#include "core/log.h"
#include "gfx/vk_device.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/keys.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/pipeline/pipeline_internal.h"

namespace zolt::nvn::pipeline {
namespace {

constexpr const char* kPipelineCacheTag = "nvn.pipe";
constexpr uint64_t kBigFile = 64ull << 20;
constexpr uint32_t kBigSaveSlow = 3000;
constexpr uint32_t kBigFlushSlow = 300;
constexpr uint32_t kMoltenVk = 14;  // VK_DRIVER_ID_MOLTENVK
constexpr size_t kHeaderBytes = 16 + VK_UUID_SIZE;

// The one Vulkan pipeline cache of the process and its file.
std::mutex g_cache_mu;
bool g_tried = false;
std::atomic<bool> g_made{false};
VkPipelineCache g_cache = VK_NULL_HANDLE;
std::string g_path;
bool g_big = false;
std::atomic<bool> g_dirty{false};
std::atomic<uint32_t> g_slow{0};

// Decided once per process; they survive pipeline shutdown.
std::mutex g_decide_mu;
std::optional<bool> g_moltenvk;
std::optional<bool> g_save_on;

// Saver, flush, shutdown and the prepare modes may save at once: they
// would write one temporary file.
std::mutex g_save_mu;
std::atomic<int (*)(const char*, const char*)> g_rename{nullptr};

uint32_t vendor_id() { return gpu::installed() ? gpu::device()->props.vendorID : 0; }

uint32_t driver_id(const gfx::Device& dev) {
  if (!dev.physical || !vkGetPhysicalDeviceProperties2) return 0;
  VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  props.pNext = &driver;
  vkGetPhysicalDeviceProperties2(dev.physical, &props);
  return static_cast<uint32_t>(driver.driverID);
}

bool moltenvk_without_cache(const gfx::Device& dev) {
  std::lock_guard hold(g_decide_mu);
  if (!g_moltenvk)
    g_moltenvk = driver_id(dev) == kMoltenVk && !setting(keys::kNvnPipelineCacheMoltenvk);
  return *g_moltenvk;
}

bool save_on() {
  std::lock_guard hold(g_decide_mu);
  if (!g_save_on) {
    const std::string configured = setting(keys::kNvnPipelineCacheSave);
    const detail::Decision d = detail::decide_cache_save(configured, vendor_id(), host_is_wine());
    logf(LogLevel::info, kPipelineCacheTag, "%s", d.line.c_str());
    g_save_on = d.on;
  }
  return *g_save_on;
}

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Why a file's pipeline-cache header is not this device's, or null: a
// blob made elsewhere (another GPU, another driver build) or cut short is
// a known way to crash drivers, so it never reaches one.
const char* header_mismatch(const std::vector<uint8_t>& data, const VkPhysicalDeviceProperties& props) {
  if (data.size() < kHeaderBytes) return "shorter than its header";
  const uint32_t length = read_u32(data.data());
  if (length < kHeaderBytes || length > data.size()) return "header length";
  if (read_u32(data.data() + 4) != VK_PIPELINE_CACHE_HEADER_VERSION_ONE) return "header version";
  if (read_u32(data.data() + 8) != props.vendorID) return "vendor";
  if (read_u32(data.data() + 12) != props.deviceID) return "device";
  if (std::memcmp(data.data() + 16, props.pipelineCacheUUID, VK_UUID_SIZE) != 0) return "cache UUID";
  return nullptr;
}

// The whole file; empty when it is missing, empty or cannot be read whole.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return data;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long length = std::ftell(f);
    if (length > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
      data.resize(static_cast<size_t>(length));
      if (std::fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
    }
  }
  std::fclose(f);
  return data;
}

void make_cache() {
  gfx::Device& dev = *gpu::device();
  if (moltenvk_without_cache(dev)) {
    logf(LogLevel::info, kPipelineCacheTag,
         "MoltenVK: pipelines are made without a VkPipelineCache, so their shaders compile in parallel ([nvn] "
         "pipeline_cache_moltenvk)");
    return;
  }
  g_path = setting(keys::kNvnPipelineCache);
  std::vector<uint8_t> data;
  if (!g_path.empty()) data = read_file(g_path);
  if (!data.empty()) {
    if (const char* why = header_mismatch(data, dev.props)) {
      logf(LogLevel::info, kPipelineCacheTag, "pipeline cache %s is not for this device (%s): starting empty", g_path.c_str(),
           why);
      data.clear();
    }
  }
  g_big = data.size() >= kBigFile;

  VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  info.initialDataSize = data.size();
  info.pInitialData = data.empty() ? nullptr : data.data();
  if (vkCreatePipelineCache(dev.device, &info, nullptr, &g_cache) == VK_SUCCESS) {
    if (!data.empty())
      logf(LogLevel::info, kPipelineCacheTag, "pipeline cache loaded: %zu bytes from %s", data.size(), g_path.c_str());
    return;
  }
  g_cache = VK_NULL_HANDLE;
  // The cache starts empty: its first save must not wait for the big
  // file's count of slow pipelines.
  g_big = false;
  info.initialDataSize = 0;
  info.pInitialData = nullptr;
  if (vkCreatePipelineCache(dev.device, &info, nullptr, &g_cache) != VK_SUCCESS) g_cache = VK_NULL_HANDLE;
}

// The cache's data written to `path` through `path`.tmp; on false the old
// file is as it was and no temporary file is left.
bool write_cache_file(VkPipelineCache cache, const std::string& path, const char** why) {
  size_t size = 0;
  if (vkGetPipelineCacheData(gpu::vkdev(), cache, &size, nullptr) != VK_SUCCESS || size == 0) {
    *why = "the driver gave no data";
    return false;
  }
  std::vector<uint8_t> data(size);
  if (vkGetPipelineCacheData(gpu::vkdev(), cache, &size, data.data()) != VK_SUCCESS) {
    *why = "the driver gave no data";
    return false;
  }
  data.resize(size);

  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = "the temporary file cannot be written";
    return false;
  }
  // On disk before the rename, so a crash leaves the old file or the new one.
  const bool written = detail::write_all(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written) {
    ::unlink(tmp.c_str());
    *why = "the temporary file cannot be written";
    return false;
  }
  // rename replaces the old file in one step: removing it first would lose
  // it when the second rename fails too.
  int (*rename_fn)(const char*, const char*) = g_rename.load();
  if ((rename_fn ? rename_fn : ::rename)(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    *why = "the temporary file cannot replace it";
    return false;
  }
  return true;
}

// Under the save mutex. The handle, path and big-file flag are fixed once
// the made flag is set, until shutdown (which takes the save mutex).
void save_locked() {
  if (!g_made.load(std::memory_order_acquire)) return;
  const VkPipelineCache cache = g_cache;
  if (!cache || g_path.empty() || !save_on()) return;
  static const uint16_t zone = ft::zone_id("pipe.cache.save");
  ft::Scope scope(zone);
  const bool was_dirty = g_dirty.exchange(false);
  const uint32_t was_slow = g_slow.exchange(0);
  const char* why = nullptr;
  if (write_cache_file(cache, g_path, &why)) return;
  // The next saver tick tries again.
  if (was_dirty) g_dirty.store(true);
  g_slow.fetch_add(was_slow);
  static std::atomic<int> logged{0};
  if (logged.fetch_add(1) < 3) logf(LogLevel::warning, kPipelineCacheTag, "pipeline cache %s not saved: %s", g_path.c_str(), why);
}

}  // namespace

detail::Decision detail::decide_cache_save(const std::string& configured, uint32_t vendor, bool wine) {
  const bool automatic = !(vendor == 0x8086 && !wine);
  Decision d;
  if (configured == "1" || configured == "on" || configured == "true")
    d.on = true;
  else if (configured == "auto" || configured.empty())
    d.on = automatic;
  char line[240];
  std::snprintf(line, sizeof line, "pipeline_cache_save = %s (%s, vendor 0x%04x%s)", configured.c_str(),
                d.on ? "on" : "off", vendor,
                !d.on && !automatic ? ": Intel's Windows driver faults reading the cache back, #270" : "");
  d.line = line;
  return d;
}

void ensure_cache() {
  if (g_made.load(std::memory_order_acquire)) return;
  std::lock_guard hold(g_cache_mu);
  if (g_tried || !gpu::installed()) return;
  g_tried = true;
  make_cache();
  g_made.store(true, std::memory_order_release);
}

VkPipelineCache pipeline_cache_handle() {
  ensure_cache();
  return g_made.load(std::memory_order_acquire) ? g_cache : VK_NULL_HANDLE;
}

void pipeline_cache_note_created(bool slow) {
  g_dirty.store(true, std::memory_order_relaxed);
  if (slow) g_slow.fetch_add(1, std::memory_order_relaxed);
}

bool pipeline_cache_dirty() {
  if (!g_dirty.load()) return false;
  if (!g_made.load(std::memory_order_acquire) || !save_on()) return false;
  return !g_big || g_slow.load() >= kBigSaveSlow;
}

void pipeline_cache_save() {
  std::lock_guard hold_save(g_save_mu);
  save_locked();
}

void pipeline_cache_flush() {
  std::lock_guard hold_save(g_save_mu);
  if (!g_made.load(std::memory_order_acquire)) return;
  if (!g_big || g_slow.load() >= kBigFlushSlow) save_locked();
}

void detail::cache_shutdown_save() { pipeline_cache_flush(); }

void detail::cache_destroy() {
  std::lock_guard hold_save(g_save_mu);
  std::lock_guard hold(g_cache_mu);
  if (g_cache && gpu::installed()) vkDestroyPipelineCache(gpu::vkdev(), g_cache, nullptr);
  g_cache = VK_NULL_HANDLE;
  g_tried = false;
  g_made.store(false, std::memory_order_release);
  g_dirty.store(false);
  g_slow.store(0);
  g_big = false;
}

void detail::forget_cache_decisions() {
  std::lock_guard hold(g_decide_mu);
  g_moltenvk.reset();
  g_save_on.reset();
}

detail::CacheState detail::cache_state() {
  std::lock_guard hold(g_cache_mu);
  return {g_made.load(), g_cache, g_path, g_big, g_dirty.load(), g_slow.load()};
}

void detail::set_cache_rename(int (*rename_fn)(const char*, const char*)) { g_rename.store(rename_fn); }

namespace detail {

bool write_all(int fd, const void* data, size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::write(fd, p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace detail

}  // namespace zolt::nvn::pipeline

namespace zolt::platform {
void mac_metal_cache_report() {}
std::string program_identity() { return {}; }
}  // namespace zolt::platform
