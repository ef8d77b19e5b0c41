// The shader prepare mode: the pre-raster and fragment shader library parts
// of every program of "programs.bin" are compiled in batches of 192 and
// destroyed as built, so that only the driver's caches keep them;
// "prepare.state" beside the list remembers a complete run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/watchdog.h"
#include "core/log.h"
#include "gfx/vk_device.h"
#include "nvn/pipeline/keys.h"
#include "nvn/pipeline/prepare_options.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/gpl_internal.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/pipeline/pipeline_keys.h"
#include "nvn/pipeline/prepare_modes.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache.h"

namespace zolt::nvn::pipeline {
namespace {

// Reads a list of shader hash triples, checks it, sorts it and works through it in batches, each
// shared by a pool of threads that includes the caller. For a program, a worker loads its shaders,
// resolves layout and modules and asks the library for the parts. Between batches the threads are
// joined before modules, parts and shader code are released, which bounds what is held at once. A
// state file keyed by the program count, GPU, driver and settings lets a later run end early.
constexpr char kListMagic[8] = {'M', 'P', 'R', 'P', 'R', 'G', '0', '1'};
constexpr size_t kBatch = 192;

// One list record exactly as it lies in the file, so the field order is part of the format. A
// geometry hash of 0 means the program has no geometry shader.
struct ProgHashes {
  uint64_t vertex = 0;
  uint64_t fragment = 0;
  uint64_t geometry = 0;
};
// Records are read straight into the array and counted by this size; padding would shift every
// record after the first.
static_assert(sizeof(ProgHashes) == 24);

// What the threads of one batch share. They claim programs through `next`, which may run past
// `end`; the totals are read after the join.
struct Batch {
  const std::vector<ProgHashes>* list = nullptr;
  const ShaderPrepareOptions* options = nullptr;
  std::atomic<size_t> next{0};
  size_t end = 0;
  std::atomic<uint64_t> done{0}, prepared{0}, missing{0}, failed{0}, parts{0};
  std::atomic<bool> cancel{false};
  std::mutex progress_mu, stubs_mu;
  std::vector<const shader_cache::ShaderInfo*> stubs;
};

void prepare_one(Batch& b, const ProgHashes& h, std::vector<const shader_cache::ShaderInfo*>& stubs) {
  shader_cache::ShaderCache& cache = shader_cache::shader_cache();
  const shader_cache::ShaderInfo* vs = cache.load_stub(shader_key_text(h.vertex));
  const shader_cache::ShaderInfo* fs = cache.load_stub(shader_key_text(h.fragment));
  const shader_cache::ShaderInfo* gs = h.geometry ? cache.load_stub(shader_key_text(h.geometry)) : nullptr;
  // Collected before the check for missing shaders, so that a program with only some of its stages
  // found still has those released after the batch.
  for (const shader_cache::ShaderInfo* s : {vs, fs, gs})
    if (s) stubs.push_back(s);
  if (!vs || !fs || (h.geometry && !gs)) {
    b.missing.fetch_add(1);
    return;
  }
  const ProgLayout* layout = prog_layout({vs, fs, gs, nullptr, nullptr, nullptr});
  GraphicsKey key{};
  key.vs = vs;
  key.fs = fs;
  key.gs = gs;
  key.samples = 1;
  predict_int_attributes(key);
  StageModules m;
  if (!layout || !resolve_stage_modules(key, &m) || !m[0] || !m[1]) {
    b.failed.fetch_add(1);
    return;
  }
  // Modules come in the order vertex, fragment, geometry, but the call takes geometry before
  // fragment, hence 0, 2, 1. Without a geometry shader the middle one is null.
  b.parts.fetch_add(detail::gpl_prepare_program(m[0], m[2], m[1], *layout));
  b.prepared.fetch_add(1);
}

// Claims programs until the batch is used up or cancelled. Missing and failed programs count as
// done too, so progress reaches the total. Stubs gather in a local list and are merged under the
// lock once, on the way out.
void worker(Batch& b) {
  std::vector<const shader_cache::ShaderInfo*> stubs;
  const uint64_t total = b.list->size();
  for (;;) {
    if (b.cancel.load()) break;
    const size_t i = b.next.fetch_add(1);
    if (i >= b.end) break;
    prepare_one(b, (*b.list)[i], stubs);
    const uint64_t done = b.done.fetch_add(1) + 1;
    // A thread that finds another one reporting skips its own report instead of waiting, so the
    // callback never runs twice at once, but some counts go unreported.
    if (b.options->progress && b.progress_mu.try_lock()) {
      if (!b.options->progress(done, total)) b.cancel.store(true);
      b.progress_mu.unlock();
    }
    if (b.cancel.load()) break;
  }
  std::lock_guard hold(b.stubs_mu);
  b.stubs.insert(b.stubs.end(), stubs.begin(), stubs.end());
}

std::string parent_of(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  // A bare "programs.bin" has an empty parent; "." puts the state file in the working directory.
  return parent.empty() ? "." : parent;
}

}  // namespace

// Names everything a finished run is tied to: a different program count, GPU, driver, cache UUID
// or salt gives another key, and the old state no longer matches. The reduced precision mark is
// added only when that setting is on.
std::string prepare_key(uint64_t programs) {
  const VkPhysicalDeviceProperties& props = gpu::device()->props;
  std::string uuid;
  for (uint32_t i = 0; i < VK_UUID_SIZE; ++i) strf_append(uuid, "%02x", props.pipelineCacheUUID[i]);
  char text[512];
  std::snprintf(text, sizeof text, "scheme=%d programs=%llu gpu=%s driver=%u api=%u cache=%s salt=%s", 1,
                static_cast<unsigned long long>(programs), props.deviceName, props.driverVersion, props.apiVersion,
                uuid.c_str(), setting(keys::kNvnSpirvSalt).c_str());
  std::string key = text;
  if (setting(keys::kNvnReducedPrecision)) key += " reduced=1";
  return key;
}

bool prepare_state_ready(const std::string& state_path, const std::string& key) {
  std::ifstream in(state_path);
  if (!in) return false;
  bool key_line = false, complete = false;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // The whole line must match, so a key that merely begins with the wanted one is refused. The
    // two lines may come in either order.
    key_line = key_line || line == "key: " + key;
    complete = complete || line == "complete: 1";
  }
  return key_line && complete;
}

// prepare_state_ready compares the "key: " and "complete: 1" lines literally, so their wording
// must change in both places. A cancelled run writes "complete: 0" and is not taken as ready.
void write_prepare_state(const std::string& state_path, const std::string& key, const ShaderPrepareResult& r) {
  std::ostringstream text;
  text << "key: " << key << "\nprograms: " << r.programs << "\nprepared: " << r.prepared << "\nmissing: " << r.missing
       << "\nfailed: " << r.failed << "\nseconds: " << r.seconds << "\ncomplete: " << (r.cancelled ? 0 : 1) << "\n";
  zolt::detail::write_report_file(state_path, text.str());
}

// Returns false, with `error` set, only when the run cannot start. A run that was not needed, was
// cancelled or had failing programs returns true, and the result tells them apart.
bool detail::run_gpl_prepare(const ShaderPrepareOptions& options, ShaderPrepareResult* result) {
  ShaderPrepareResult local;
  ShaderPrepareResult& r = result ? *result : local;
  r = ShaderPrepareResult{};
  if (!gpu::installed() || !gpu::device()->graphics_pipeline_library) {
    r.error = "the GPU or driver does not support pipeline libraries";
    return false;
  }
  shader_cache::ShaderCache& cache = shader_cache::shader_cache();
  if (!cache.is_open()) {
    r.error = "no shader cache is open";
    return false;
  }
  const std::string path = options.programs.empty()
                               ? (std::filesystem::path(cache.dir()).parent_path() / "programs.bin").string()
                               : options.programs;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.error = "cannot open " + path;
    return false;
  }
  char header[16];
  uint32_t count = 0;
  in.read(header, 16);
  std::error_code ec;
  // On an error this yields the largest value, which would pass the count check, so `ec` is tested
  // as well. For a file of 64 bytes, (64 - 16) / 24 allows 2 programs and a count of 3 is refused.
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (in.gcount() == 16) std::memcpy(&count, header + 8, 4);
  // The count is checked against the file before anything is allocated.
  if (in.gcount() != 16 || std::memcmp(header, kListMagic, 8) != 0 || ec ||
      (size - 16) / sizeof(ProgHashes) < count) {
    r.error = path + " is not a program list";
    return false;
  }
  std::vector<ProgHashes> list(count);
  in.read(reinterpret_cast<char*>(list.data()), static_cast<std::streamsize>(count * sizeof(ProgHashes)));
  if (static_cast<uint64_t>(in.gcount()) != count * sizeof(ProgHashes)) {
    r.error = path + " is not a program list";
    return false;
  }
  in.close();

  r.programs = count;
  const std::string state_path = (std::filesystem::path(parent_of(path)) / "prepare.state").string();
  const std::string key = prepare_key(count);
  if (options.if_needed && !options.force && prepare_state_ready(state_path, key)) {
    r.ready = true;
    return true;
  }
  // Programs that share a fragment shader become neighbours and so mostly fall into one batch,
  // where its module and part can be reused; both caches are emptied after each batch.
  std::sort(list.begin(), list.end(), [](const ProgHashes& a, const ProgHashes& b) {
    if (a.fragment != b.fragment) return a.fragment < b.fragment;
    if (a.vertex != b.vertex) return a.vertex < b.vertex;
    return a.geometry < b.geometry;
  });
  const int threads = prepare_threads(options.threads, hardware_threads());

  const bool use_cache = setting(keys::kNvnPrepareCache);
  detail::gpl_prepare_begin(use_cache);
  const auto start = std::chrono::steady_clock::now();
  uint64_t done = 0, prepared = 0, missing = 0, failed = 0, parts = 0;
  bool cancelled = false;
  // 400 programs make the batches 0 to 191, 192 to 383 and 384 to 399.
  for (size_t first = 0; first < count && !cancelled; first += kBatch) {
    Batch b;
    b.list = &list;
    b.options = &options;
    b.next.store(first);
    b.end = std::min<size_t>(first + kBatch, count);
    // Carries the count over, so progress runs on through the whole list instead of restarting
    // with each batch.
    b.done.store(done);
    std::vector<std::thread> pool;
    // Starts at 1 because this thread works too; with one thread the pool stays empty.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&b] { worker(b); });
    worker(b);
    for (std::thread& t : pool) t.join();
    module_cache_clear();
    detail::gpl_prepare_clear_parts();
    for (const shader_cache::ShaderInfo* s : b.stubs) cache.release_stub_spirv(s);
    done = b.done.load();
    prepared += b.prepared.load();
    missing += b.missing.load();
    failed += b.failed.load();
    parts += b.parts.load();
    cancelled = b.cancel.load();
  }
  detail::gpl_prepare_end();
  if (use_cache && !cancelled) pipeline_cache_save();
  // The last count may have been skipped by a busy callback, so it is reported once more; the
  // answer no longer matters.
  if (options.progress) options.progress(done, count);

  r.prepared = prepared;
  r.missing = missing;
  r.failed = failed;
  r.parts = parts;
  r.fast = detail::gpl_prepare_fast();
  r.cancelled = cancelled;
  r.seconds =
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
      1e6 / 1000;
  // Missing shaders do not keep a run from being recorded as complete, but a single failed program
  // does: then nothing is written.
  if (cancelled || failed == 0) write_prepare_state(state_path, key, r);
  return true;
}

}  // namespace zolt::nvn::pipeline
