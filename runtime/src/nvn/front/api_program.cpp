/*
 * Turns the game's program calls into host Program objects whose stage tables come from a look-up
 * in the shader source. SetShaders never edits the bound Program: it fills a fresh one and binds
 * that in its place. Stages the source doesn't have yet go on the Program's pending list with
 * their two addresses, and program_retry_missing looks them up again once the source's generation
 * has moved. A Program whose table is complete is linked and its stages are handed to the prewarm.
 * Warnings pass through one process-wide set of keys, so a repeated call doesn't flood the log.
 */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/config.h"
#include "core/gauge.h"
#include "core/log.h"
#include "nvn/front/keys.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/front/api_program.h"
#include "nvn/front/families.h"
#include "nvn/front/pipeline_seam.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/program.h"
#include "nvn/front/thunk.h"
#include "nvn/gpu/shader_stages.h"
#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache.h"

namespace zolt::nvn::front {
namespace {

GaugeCounter g_programs("nvn.programs");

const shader_cache::ShaderInfo* cache_find(const void* code, const void* control) { return shader_cache::shader_cache().find(code, control); }
uint64_t cache_generation() { return shader_cache::shader_cache().missing_epoch.load(std::memory_order_acquire); }

constexpr ShaderSource kCacheSource{cache_find, cache_generation};
// The shader source and settings every game thread reads, once per process.
std::atomic<const ShaderSource*> g_source{&kCacheSource};
// -1 means not read yet, 0 off, 1 on.
std::atomic<int> g_accept_unlinked{-1};
std::atomic<int> g_backend{-1};

const ShaderSource& source() { return *g_source.load(std::memory_order_acquire); }

// Threads that meet -1 together may each read the setting; they need no lock because the value
// stands alone and orders no other data.
bool accept_unlinked() {
  int v = g_accept_unlinked.load(std::memory_order_relaxed);
  if (v < 0) {
    v = setting(keys::kNvnAcceptUnlinked) ? 1 : 0;
    g_accept_unlinked.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

// Each warning of the programs prints once per distinct key per process.
// Made on first use and never destroyed, so a late thread at exit still
// finds it.
bool first_report(const std::string& key) {
  // Both pointers are function statics, so their creation is thread-safe; the mutex then guards
  // the set. All callers share this one key space, hence prefixes such as "stage:" that keep a
  // block's two kinds of warning apart.
  static auto* mutex = new std::mutex;
  static auto* seen = new std::set<std::string>;
  std::lock_guard lock(*mutex);
  return seen->insert(key).second;
}

int slot_of(const shader_cache::ShaderInfo* info) { return gpu::program_slot(info->stage); }

// The stage pointer goes last: it is what marks a slot as filled, so the hash and addresses are in
// place before it shows.
void fill_slot(Program* p, int slot, const shader_cache::ShaderInfo* info, uint64_t code, uint64_t control) {
  p->hashes[slot] = key_value(info->key);
  p->code[slot] = code;
  p->control[slot] = control;
  p->stages[slot] = info;
}

// Appends to a comma-separated, NUL-terminated list in a fixed buffer and cuts what doesn't fit,
// possibly in mid-key. Two keys of 16 digits take 16 + 17 = 33 characters; once the buffer is
// full, room is 0 and nothing more is added.
void append_missing(char* keys, const std::string& key) {
  const size_t used = std::strlen(keys);
  std::string add = used ? "," + key : key;
  const size_t room = kMissingKeysBytes - 1 - used;
  if (add.size() > room) add.resize(room);
  std::memcpy(keys + used, add.data(), add.size());
  keys[used + add.size()] = '\0';
}

// A forced value of 0 skips the prewarm, another non-negative value runs it without asking the
// back end, and a negative one leaves the choice to gpu::installed().
void prewarm(const Program* p) {
  const int forced = g_backend.load(std::memory_order_relaxed);
  if (forced < 0 ? !gpu::installed() : forced == 0) return;
  const shader_cache::ShaderInfo* table[kProgramSlots];
  p->stage_table(table);
  front::tell_prewarm(table);
}

}  // namespace


// The code size comes from the control section, so it is checked before that many bytes of guest
// code are hashed.
std::string stage_key(uint64_t code, uint64_t control) {
  if (code && control) {
    const shader_cache::ShaderControl c = shader_cache::read_control(reinterpret_cast<const void*>(control));
    if (c.valid && shader_cache::plausible_code_size(c.code_size)) {
      return shader_cache::shader_hash(reinterpret_cast<const uint8_t*>(code), c.code_size);
    }
  }
  char text[40];
  std::snprintf(text, sizeof text, "control@%p", reinterpret_cast<void*>(control));
  return text;
}


// Returns early when nothing is pending or the source's generation is the one last tried, so a
// bind that can gain nothing never takes the mutex.
void program_retry_missing(Program* p) {
  if (!p || !p->has_pending.load(std::memory_order_acquire)) return;
  const ShaderSource& src = source();
  uint64_t generation = src.generation();
  if (generation == p->cache_generation) return;
  std::lock_guard lock(p->mutex);
  // Another thread may have finished the retry while this one waited for the mutex, so both checks
  // are repeated under it.
  if (!p->has_pending.load(std::memory_order_relaxed)) return;
  generation = src.generation();
  if (generation == p->cache_generation) return;
  // Noted before the look-ups: a shader that arrives during the loop moves the generation past
  // this value, and the next bind tries again.
  p->cache_generation = generation;

  // Compacts the list in place: entries still missing move to the front and the resize drops the
  // rest. With three pending and only the second found, entries 0 and 2 stay and kept is 2.
  size_t kept = 0;
  for (const auto& [code, control] : p->pending) {
    const shader_cache::ShaderInfo* info = src.find(reinterpret_cast<const void*>(code), reinterpret_cast<const void*>(control));
    const int slot = info ? slot_of(info) : -1;
    // An entry also stays pending when its stage has no slot or the slot is already taken; a retry
    // never replaces a stage.
    if (slot < 0 || p->stages[slot].load()) {
      p->pending[kept++] = {code, control};
      continue;
    }
    fill_slot(p, slot, info, code, control);
    logf(LogLevel::info, "nvn", "shader %s arrived: program %p has its %s stage now", info->key.c_str(),
         static_cast<void*>(p), shader_cache::stage_name(info->stage));
  }
  p->pending.resize(kept);
  if (kept) return;
  p->missing_keys[0] = '\0';
  // linked is stored before has_pending is cleared, so a thread that reads has_pending as 0 with
  // acquire here also sees the program linked.
  p->linked.store(1, std::memory_order_release);
  p->has_pending.store(0, std::memory_order_release);
  prewarm(p);
}

namespace detail {
void set_shader_source_for_test(const ShaderSource* s) {
  g_source.store(s ? s : &kCacheSource, std::memory_order_release);
}
void set_accept_unlinked_for_test(int value) { g_accept_unlinked.store(value, std::memory_order_relaxed); }
void set_backend_for_test(int value) { g_backend.store(value, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace zolt::nvn::front

namespace zolt::nvn::front {
namespace {

using gpu::Program;
using gpu::Ref;
using shader_cache::ShaderInfo;

// One stage as the game lays it out in memory: two guest addresses, so the size and order are
// fixed.
struct NVNshaderData {
  uint64_t code;
  uint64_t control;
};
static_assert(sizeof(NVNshaderData) == 16);

constexpr size_t kExtEntryBytes = 24;
constexpr int32_t kMaxExtStages = 6;

Program* program_of(const NVNprogram* program) { return gpu::live<Program>(program); }

// The reset and the look-ups of one SetShaders, into a fresh Program `p`.
// Returns whether every stage was found; `addressed` whether every stage
// had both addresses.
bool set_stages(Program* p, int32_t count, const NVNshaderData* stages, bool* addressed) {
  const front::ShaderSource& src = source();
  bool complete = true;
  *addressed = true;
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t code = stages[i].code, control = stages[i].control;
    if (!code || !control) {
      if (first_report("null")) {
        logf(LogLevel::warning, "nvn", "nvnProgramSetShaders: a stage has no code or control address; program not linked");
      }
      complete = false;
      *addressed = false;
      continue;
    }
    const shader_cache::ShaderInfo* info = src.find(reinterpret_cast<const void*>(code), reinterpret_cast<const void*>(control));
    if (info) {
      const int slot = slot_of(info);
      if (slot < 0) {
        if (first_report("stage:" + info->key)) {
          logf(LogLevel::warning, "nvn", "nvnProgramSetShaders: block %s is a stage the back end does not run; program not linked",
               info->key.c_str());
        }
        complete = false;
        continue;
      }
      fill_slot(p, slot, info, code, control);
      continue;
    }
    const std::string key = front::stage_key(code, control);
    if (first_report(key)) {
      logf(LogLevel::warning, "nvn", "nvnProgramSetShaders: no translated shader for block %s; program not linked",
           key.c_str());
    }
    append_missing(p->missing_keys, key);
    if (shader_cache::read_control(reinterpret_cast<const void*>(control)).stage == shader_cache::kNvnStageCompute) {
      if (!p->missing_compute_blocks.empty()) p->missing_compute_blocks += ',';
      p->missing_compute_blocks += key;
    }
    // The addresses are kept, not the key, because the retry repeats the same look-up with them.
    p->pending.emplace_back(code, control);
    complete = false;
  }
  return complete;
}

}  // namespace

int32_t nvnProgramInitialize(NVNprogram* program, void* /*device*/) {
  if (!program) return 0;
  // Initialising an object that is already live replaces its Program but must not count it twice
  // in the gauge.
  const bool held = program_of(program) != nullptr;
  gpu::bind_guest(program, new Program);
  if (!held) g_programs.add();
  return 1;
}

void nvnProgramFinalize(NVNprogram* program) {
  // The live check keeps a second finalize from lowering the gauge again.
  if (!program_of(program)) return;
  g_programs.sub();
  gpu::unbind_guest(program);
}

void nvnProgramSetDebugLabel(NVNprogram* program, const char* label) {
  Program* p = program_of(program);
  if (!p) return;
  std::lock_guard lock(p->mutex);
  p->label = label ? label : "";
}

int32_t nvnProgramSetShaders(NVNprogram* program, int32_t count, const void* stages) {
  Program* old = program_of(program);
  if (!old) return 0;
  // Lists that recorded a bind of the old Program keep reading its table;
  // the game object gets a fresh one.
  const Ref<Program> keep = Ref<Program>::share(old);
  // Declared after keep, so it is released first: the old Program's mutex is unlocked while the
  // reference still holds the object, even though bind_guest has replaced it.
  std::lock_guard lock(old->mutex);
  auto* p = new Program;
  p->version = old->version + 1;
  p->label = old->label;
  // Read before the look-ups, so a translation that lands between them and the first bind still
  // triggers a retry.
  p->cache_generation = source().generation();

  // A count without an array still replaces the old table, with an empty Program. A count of 0 or
  // less looks up nothing and links as complete.
  if (count >= 1 && !stages) {
    gpu::bind_guest(program, p);
    return 0;
  }
  bool complete = true, addressed = true;
  if (count >= 1) complete = set_stages(p, count, static_cast<const NVNshaderData*>(stages), &addressed);
  p->linked.store(complete ? 1 : 0, std::memory_order_release);
  p->has_pending.store(p->pending.empty() ? 0 : 1, std::memory_order_release);
  if (complete) prewarm(p);
  // Bound only after the table and flags are set, so the game object never leads to a half-filled
  // Program.
  gpu::bind_guest(program, p);
  if (complete) return 1;
  // With the setting on, a stage that is merely missing reports success while linked stays 0; a
  // null address fails regardless.
  return accept_unlinked() && addressed ? 1 : 0;
}

int32_t nvnProgramSetShadersExt(NVNprogram* program, int32_t count, const void* entries) {
  if (count >= 1 && !entries) return nvnProgramSetShaders(program, count, nullptr);
  if (count > kMaxExtStages || count < 0) {
    logf(LogLevel::warning, "nvn", "nvnProgramSetShadersExt: %d stages (at most 6)", count);
    return 0;
  }
  NVNshaderData stages[kMaxExtStages] = {};
  const auto* bytes = static_cast<const uint8_t*>(entries);
  // Entries are 24 bytes apart and just the first 16 are used: entry 2 is read from offset 48.
  for (int32_t i = 0; i < count; ++i) std::memcpy(&stages[i], bytes + kExtEntryBytes * i, sizeof stages[i]);
  return nvnProgramSetShaders(program, count, stages);
}

int32_t nvnProgramSetSubroutineLinkage(NVNprogram* program, int32_t /*count*/, const void* /*linkage*/) {
  if (!program_of(program)) return 0;
  if (first_report("subroutine-linkage")) {
    logf(LogLevel::warning, "nvn", "nvnProgramSetSubroutineLinkage: subroutines are not supported; the linkage is ignored");
  }
  return 1;
}

void nvnProgramSetSampleShading(NVNprogram* /*program*/, int32_t /*mode*/) {}

int32_t nvnProgramGetSubtileSize(const NVNprogram* /*program*/, int32_t* width, int32_t* height) {
  if (width) *width = 0;
  if (height) *height = 0;
  return 0;
}

void register_api_program() {
  NVN_REGISTER(nvnProgramInitialize);
  NVN_REGISTER(nvnProgramFinalize);
  NVN_REGISTER(nvnProgramSetDebugLabel);
  NVN_REGISTER(nvnProgramSetShaders);
  NVN_REGISTER(nvnProgramSetShadersExt);
  NVN_REGISTER(nvnProgramSetSubroutineLinkage);
  NVN_REGISTER(nvnProgramSetSampleShading);
  NVN_REGISTER(nvnProgramGetSubtileSize);
}

}  // namespace zolt::nvn::front
