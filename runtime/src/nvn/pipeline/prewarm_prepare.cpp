// The pipeline prepare mode: every recorded pipeline not yet built for this
// driver is built once and destroyed, so the driver's caches hold it; the
// state file beside the key file lists the digests done under a key that
// names the GPU, the driver, the SPIR-V settings and the driver's own
// shader cache.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/gauge.h"
#include "core/log.h"
#include "core/watchdog.h"
#include "gfx/vk_device.h"
#include "gfx/vk_gauges.h"
#include "nvn/pipeline/keys.h"
#include "nvn/pipeline/prepare_options.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/pipeline/pipeline_keys.h"
#include "nvn/pipeline/prepare_modes.h"
#include "nvn/shader_cache/shader_cache.h"
#include "win/platform.h"

namespace zolt::nvn::pipeline {
namespace {

// The slow count takes builds of exactly this length too, and the summary log line spells out "3 s
// or more", so that text must change together with kSlowSeconds below.
constexpr const char* kPrewarmPrepareTag = "nvn.prewarm";
constexpr double kSlowSeconds = 3.0;

// Facts of the machine and the driver cache, read once per process.
std::atomic<unsigned> g_hardware{0};
std::mutex g_dir_mu;
std::string g_driver_cache_dir;

// Strips carriage returns and spaces from the end, so a state file saved with CRLF line ends still
// compares equal to the key and still parses. Tabs stay.
std::string trim_end(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Accepts exactly 16 hex digits in either case, with no prefix. On failure *out keeps its old
// value.
bool hex16(const std::string& s, uint64_t* out) {
  if (s.size() != 16) return false;
  uint64_t v = 0;
  for (const char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    // Sixteen digits of four bits fill the 64-bit value exactly, so nothing is shifted out. After
    // "1" and then "f" the value is 0x1f.
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// An empty result covers a device that is not up and an entry point that was not loaded;
// driver_word() then falls back to "vulkan".
std::string driver_name() {
  if (!gpu::installed() || !gpu::device()->physical || !vkGetPhysicalDeviceProperties2) return {};
  VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  // The driver fills the chained struct during the properties call; without the chain driverName
  // would stay empty.
  props.pNext = &driver;
  vkGetPhysicalDeviceProperties2(gpu::device()->physical, &props);
  return driver.driverName;
}

std::string driver_cache_dir(const std::string& identity) {
  {
    // The lock covers just the test and copy of the override, and is released before the platform
    // is asked.
    std::lock_guard hold(g_dir_mu);
    if (!g_driver_cache_dir.empty()) return g_driver_cache_dir;
  }
  return zwin::driver_shader_cache_folder(identity);
}

// The folder's birth time in whole seconds, or "none" when there is no folder to ask about. It
// goes into the state key, so a cache folder that is deleted and made again no longer matches the
// digests listed for the old one.
std::string birth_time(const std::string& dir) {
  if (dir.empty()) return "none";
  int64_t seconds = 0, nanoseconds = 0;
  if (!zwin::birth_time(dir, &seconds, &nanoseconds)) return "none";
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(seconds));
  return text;
}

std::string uuid_text(const uint8_t* uuid) {
  std::string s;
  for (uint32_t i = 0; i < VK_UUID_SIZE; ++i) strf_append(s, "%02x", uuid[i]);
  return s;
}

// Lives on the stack of run_prewarm_prepare(), which joins its threads before the struct goes
// away. The list and the options are read without a lock; the set behind `done` is written under
// done_mu while threads run.
struct Shared {
  const std::vector<Rec>* list = nullptr;
  const PipelinePrepareOptions* options = nullptr;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> built{0}, missing{0}, failed{0}, slow{0}, completed{0};
  std::atomic<bool> cancel{false};
  std::mutex done_mu, progress_mu;
  std::set<uint64_t>* done = nullptr;
};

void build_loop(Shared& s) {
  const size_t total = s.list->size();
  for (;;) {
    // Cancelling takes effect between records: a build already under way is finished and counted.
    if (s.cancel.load()) return;
    // Hands every index to one thread. The counter runs past the total, as each thread takes one
    // index beyond the end to learn that the work is over.
    const size_t i = s.next.fetch_add(1);
    if (i >= total) return;
    const Rec& rec = (*s.list)[i];
    const auto start = std::chrono::steady_clock::now();
    bool found = false;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const bool ok = build_record(rec, &found, &pipeline);
    if (pipeline) {
      vkDestroyPipeline(gpu::vkdev(), pipeline, nullptr);
      vk_gauge_pipelines().sub();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds >= kSlowSeconds) s.slow.fetch_add(1);
    // A record that was found counts as done even when its build failed, so an if_needed run under
    // the same key does not try it again. One that was not found stays out of the set and is tried
    // next time.
    if (found) {
      (ok ? s.built : s.failed).fetch_add(1);
      std::lock_guard hold(s.done_mu);
      s.done->insert(digest_of(rec));
    } else {
      s.missing.fetch_add(1);
    }
    const uint64_t completed = s.completed.fetch_add(1) + 1;
    // A thread that finds the callback busy skips its report instead of waiting, so the callback
    // never runs on two threads at once here. It may miss counts, or see a lower count after a
    // higher one; the call after the join gives the final number.
    if (s.options->progress && s.progress_mu.try_lock()) {
      if (!s.options->progress(completed, total)) s.cancel.store(true);
      s.progress_mu.unlock();
    }
  }
}

}  // namespace

// A positive request is taken as it is, with no upper limit. Otherwise two hardware threads are
// left free: 8 gives 6, 4 gives 2, and 3 or fewer gives 1, which includes the 0 that stands for an
// unknown count.
int detail::prepare_threads(int32_t asked, unsigned hardware) {
  if (asked >= 1) return asked;
  return hardware <= 3 ? 1 : static_cast<int>(hardware - 2);
}

void detail::set_hardware_threads(unsigned n) { g_hardware.store(n); }
// A stored zero means no override. The standard library may itself answer 0, which
// prepare_threads() turns into one thread.
unsigned detail::hardware_threads() {
  const unsigned n = g_hardware.load();
  return n ? n : std::thread::hardware_concurrency();
}

// Reduces a driver name to ASCII letters and digits, at most 32 of them, so that it fits in a file
// name: "Driver 1.2" becomes "Driver12". A null name, or one with nothing to keep, gives "vulkan".
std::string detail::driver_word(const char* name) {
  std::string word;
  for (const char* c = name; c && *c && word.size() < 32; ++c)
    if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9')) word += *c;
  return word.empty() ? "vulkan" : word;
}

// Puts the state file in the key file's folder: "a/keys.txt" with the word "x" gives
// "a/pipelines-x.state". Just '/' counts as a separator, and a path without one gives a bare file
// name.
std::string detail::pipelines_state_path(const std::string& key_path, const std::string& word) {
  const std::string name = "pipelines-" + word + ".state";
  const size_t slash = key_path.rfind('/');
  return slash == std::string::npos ? name : key_path.substr(0, slash + 1) + name;
}

// The first line must match the current key in full. A file that is absent, empty or written under
// another key gives an empty set, so everything is built again.
std::set<uint64_t> detail::read_pipelines_state(const std::string& path, const std::string& key) {
  std::set<uint64_t> done;
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line) || trim_end(line) != "key: " + key) return done;
  while (std::getline(in, line)) {
    uint64_t d = 0;
    // Malformed lines and a zero digest are passed over, and the rest of the file is still read.
    if (hex16(trim_end(line), &d) && d) done.insert(d);
  }
  return done;
}

std::string detail::metal_cache_key_of(const std::string& identity, const std::string& build,
                                       const std::string& birth) {
  return "metal=" + (identity.empty() ? std::string("shared") : identity) + "/" + build + "/" + birth;
}

// An empty string ends the override, and the platform's own folder is used again.
void detail::set_driver_cache_dir(const std::string& dir) {
  std::lock_guard hold(g_dir_mu);
  g_driver_cache_dir = dir;
}

std::string pipelines_state_key() {
  const VkPhysicalDeviceProperties& props = gpu::device()->props;
  char text[512];
  std::snprintf(text, sizeof text, "scheme=%d gpu=%s driver=%u api=%u cache=%s salt=%s reduced=%d", 2,
                props.deviceName, props.driverVersion, props.apiVersion, uuid_text(props.pipelineCacheUUID).c_str(),
                setting(keys::kNvnSpirvSalt).c_str(),
                setting(keys::kNvnReducedPrecision) ? 1 : 0);
  // The cache part is appended after the fixed buffer, so its length does not count against the
  // 512 bytes.
  return std::string(text) + " " + platform::mac_metal_cache_key();
}

// The set is ordered, so equal contents give equal text. A line takes 16 digits, the newline and
// the terminator, 18 of the 20 bytes.
void write_pipelines_state(const std::string& path, const std::string& key, const std::set<uint64_t>& done) {
  std::string text = "key: " + key + "\n";
  for (const uint64_t d : done) {
    char line[20];
    std::snprintf(line, sizeof line, "%016llx\n", static_cast<unsigned long long>(d));
    text += line;
  }
  zolt::detail::write_report_file(path, text);
}

// Returns false when no shader cache is open or no key file is set, with the reason in r.error. A
// cancelled run or failed builds still return true, so callers must look at the result's fields.
bool detail::run_prewarm_prepare(const PipelinePrepareOptions& options, PipelinePrepareResult* result) {
  PipelinePrepareResult local;
  PipelinePrepareResult& r = result ? *result : local;
  r = PipelinePrepareResult{};
  if (!shader_cache::shader_cache().is_open()) {
    r.error = "no shader cache is open";
    return false;
  }
  std::vector<Rec> work;
  std::string key_path;
  {
    PrewarmStore& s = prewarm_store();
    // The lock is held while the file is loaded and the seed merged. The records are then copied
    // out, so the long builds run without it.
    std::lock_guard hold(s.mu);
    s.key_path = setting(keys::kNvnPipelineKeys);
    if (s.key_path.empty()) {
      r.error = "[nvn] pipeline_keys is empty: there is no key file to prepare";
      return false;
    }
    key_path = s.key_path;
    load_file();
    r.added = merge_seed_locked();
    work = s.compute;
    work.insert(work.end(), s.graphics.begin(), s.graphics.end());
  }
  const std::string state_path = pipelines_state_path(key_path, driver_word(driver_name().c_str()));
  const std::string key = pipelines_state_key();
  std::set<uint64_t> done;
  // Without if_needed the set starts empty: every listed record is built again and the state file
  // is replaced by this run's digests alone.
  if (options.if_needed) done = read_pipelines_state(state_path, key);

  std::vector<Rec> list;
  std::set<uint64_t> listed;
  for (const Rec& rec : work) {
    const uint64_t d = digest_of(rec);
    // The insert fails for a digest seen before, so two records with one digest are built once.
    if (!done.count(d) && listed.insert(d).second) list.push_back(rec);
  }
  r.pipelines = list.size();
  if (list.empty()) {
    r.ready = true;
    std::error_code ec;
    // With no file there, `done` is empty, and what is written is the key line alone.
    if (options.if_needed && !std::filesystem::exists(state_path, ec)) write_pipelines_state(state_path, key, done);
    return true;
  }

  const int threads = prepare_threads(options.threads, hardware_threads());
  const auto start = std::chrono::steady_clock::now();
  Shared shared;
  shared.list = &list;
  shared.options = &options;
  shared.done = &done;
  std::vector<std::thread> pool;
  // The calling thread works too, so the count starts at 1: six threads means five started here.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&shared] { build_loop(shared); });
  build_loop(shared);
  // After the join no worker touches the counters or `done`, so both are read below without
  // done_mu.
  for (std::thread& t : pool) t.join();

  // Saved before the state file is written, so a stop between the two leaves finished builds
  // unlisted instead of listed without a saved cache.
  if (shared.built.load() > 0) pipeline_cache_save();
  // The key is taken afresh: if the builds made the driver's cache folder, its birth time has
  // changed from "none", and the earlier key would not match on the next run.
  write_pipelines_state(state_path, pipelines_state_key(), done);
  if (options.progress) options.progress(shared.completed.load(), list.size());
  r.built = shared.built.load();
  r.missing = shared.missing.load();
  r.failed = shared.failed.load();
  r.slow = shared.slow.load();
  r.cancelled = shared.cancel.load();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logf(LogLevel::info, kPrewarmPrepareTag,
       "prepare pipelines: %llu of the key file to build, %llu built, %llu waiting for a run-time shader, %llu failed, "
       "%llu slow (3 s or more), %llu added to %s, %.1f s on %d threads%s",
       static_cast<unsigned long long>(r.pipelines), static_cast<unsigned long long>(r.built),
       static_cast<unsigned long long>(r.missing), static_cast<unsigned long long>(r.failed),
       static_cast<unsigned long long>(r.slow), static_cast<unsigned long long>(r.added), key_path.c_str(), r.seconds,
       threads, r.cancelled ? ", cancelled" : "");
  return true;
}

}  // namespace zolt::nvn::pipeline

namespace zolt::platform {

// Joins program identity, system build and cache folder birth time; a change in any of them makes
// the state key differ, and with it the list of finished digests is dropped.
std::string mac_metal_cache_key() {
  const std::string identity = program_identity();
  return nvn::pipeline::detail::metal_cache_key_of(identity, zwin::os_build(),
                                                  nvn::pipeline::birth_time(nvn::pipeline::driver_cache_dir(identity)));
}

}  // namespace zolt::platform
