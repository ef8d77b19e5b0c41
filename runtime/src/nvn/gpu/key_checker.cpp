/*
 * Recomputes shader keys from guest code during replay and logs a program whose code has changed
 * since its shaders were set. A bind stores the program's identity and six stages in one global
 * snapshot; a draw copies that snapshot out and hands it to the checker, which decides whether a
 * check is due, hashes the code again and writes the report. Draws are ignored until a nonzero
 * program has been bound. The global record, setting included, is made on first use.
 */
#include "nvn/gpu/key_checker.h"
#include "core/atomic_ref.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/config.h"
#include "core/log.h"
#include "nvn/gpu/keys.h"
#include "nvn/gpu/program.h"
#include "nvn/shader_cache/control.h"

namespace zolt::nvn::gpu {
namespace {

constexpr size_t kPiece = 160;  // each formatted piece, with its zero

struct Global {
  bool enabled = false;
  KeyChecker checker;
  KeySnapshot snapshot{};
  uint64_t bound = 0;
};

// A setting of 0 or below leaves the check off and 1 gives period 1. From 2 up the setting is the
// period itself: 60 checks a program's 1st, 61st and 121st draws. The cap comes before the
// narrowing cast, which would otherwise wrap.
Global* make_global() {
  auto* g = new Global;
  const int64_t setting = zolt::setting(keys::kNvnShaderKeyCheck);
  g->enabled = setting > 0;
  g->checker.period = setting >= 2 ? static_cast<uint32_t>(std::min<int64_t>(setting, UINT32_MAX)) : 1;
  return g;
}

// Hands out the pointer itself by reference so that the test reset can replace the record.
Global*& global_slot() {
  static Global* g = make_global();
  return g;
}
Global& G() { return *global_slot(); }

// Relaxed access keeps a single field whole but orders nothing between fields; a snapshot is
// consistent only because binds and draws run on one thread.
void store(uint64_t& field, uint64_t v) { zolt::AtomicRef<uint64_t>(field).store(v, std::memory_order_relaxed); }
uint64_t load(uint64_t& field) { return zolt::AtomicRef<uint64_t>(field).load(std::memory_order_relaxed); }

}  // namespace

int rehash_block(const uint8_t* code, const uint8_t* control, uint64_t* key) {
  if (!code || !control) return 0;
  const shader_cache::ShaderControl c = shader_cache::read_control(control);
  // The size is read from the control section, so it must be plausible before that many bytes are
  // hashed. A result of 0 means "cannot tell", and on_draw skips such a stage instead of counting
  // it as changed.
  if (!c.valid || !shader_cache::plausible_code_size(c.code_size)) return 0;
  *key = gpu::key_value(shader_cache::shader_hash(code, c.code_size));
  return 1;
}

uint32_t gpu::KeyChecker::on_draw(const KeySnapshot& snapshot, uint64_t frame, std::string* text) {
  if (text) text->clear();
  auto [it, added] = programs.try_emplace(snapshot.program);
  if (added) ++programs_seen;
  Seen& seen = it->second;
  const uint32_t n = seen.draws++;
  // With period 1 only a program's first draw is due; with period 3 it is n = 0, 3, 6 and so on.
  const bool due = n == 0 || (period >= 2 && n % period == 0);
  if (!due) return 0;
  ++checks;
  uint32_t changed = 0;
  std::string detail;
  for (int i = 0; i < 6; ++i) {
    const KeyStage& s = snapshot.stages[i];
    if (!s.code || !s.control || !s.key) continue;
    uint64_t now = 0;
    if (!rehash(reinterpret_cast<const uint8_t*>(s.code), reinterpret_cast<const uint8_t*>(s.control), &now)) continue;
    if (now == s.key) continue;
    ++changed;
    // A stage that stays changed is counted again at each later check, so this total is of
    // findings, not of distinct stages.
    ++stages_changed;
    if (seen.reported) continue;
    char piece[kPiece];
    std::snprintf(piece, sizeof piece, "stage %d key %016llx -> %016llx", i, static_cast<unsigned long long>(s.key),
                  static_cast<unsigned long long>(now));
    if (!detail.empty()) detail += "; ";
    detail += piece;
  }
  if (changed && !seen.reported) {
    // Set even when text is null, so the program's one report is then used up.
    seen.reported = true;
    ++programs_changed;
    if (text) {
      char head[kPiece];
      std::snprintf(head, sizeof head, "shader_key_check: program %p, first draw frame %llu (draw %u): ",
                    reinterpret_cast<void*>(snapshot.program), static_cast<unsigned long long>(frame), n + 1);
      *text = head + detail;
    }
  }
  return changed;
}

std::atomic<int> detail::key_check_state{-1};

bool detail::read_key_check() {
  const bool on = G().enabled;
  key_check_state.store(on ? 1 : 0, std::memory_order_release);
  return on;
}

void key_check_bind(uint64_t program, const KeyStage stages[6]) {
  Global& g = G();
  store(g.snapshot.program, program);
  for (int i = 0; i < 6; ++i) {
    store(g.snapshot.stages[i].code, stages ? stages[i].code : 0);
    store(g.snapshot.stages[i].control, stages ? stages[i].control : 0);
    store(g.snapshot.stages[i].key, stages ? stages[i].key : 0);
  }
  // Zero for a null program, which makes the following draws return early.
  store(g.bound, program != 0);
}

void key_check_draw(uint64_t frame) {
  Global& g = G();
  if (!load(g.bound)) return;
  KeySnapshot snap{};
  snap.program = load(g.snapshot.program);
  for (int i = 0; i < 6; ++i) {
    snap.stages[i] = {load(g.snapshot.stages[i].code), load(g.snapshot.stages[i].control),
                      load(g.snapshot.stages[i].key)};
  }
  std::string text;
  g.checker.on_draw(snap, frame, &text);
  if (text.empty()) return;
  logf(LogLevel::warning, "nvn", "%s", text.c_str());
  logf(LogLevel::warning, "nvn", "shader_key_check: %llu of %llu programs changed so far (%llu stages)",
       static_cast<unsigned long long>(g.checker.programs_changed),
       static_cast<unsigned long long>(g.checker.programs_seen),
       static_cast<unsigned long long>(g.checker.stages_changed));
}

// The tag keeps a new Program at a reused address from matching the old one's entry. Null gives 0,
// which a bind treats as nothing bound.
uint64_t key_identity(const gpu::Program* program) {
  // A fresh Program per set of shaders, each with its own tag.
  return program ? (uint64_t{program->tag} << 32) ^ reinterpret_cast<uintptr_t>(program) : 0;
}

void key_stages(const gpu::Program* program, KeyStage out[6]) {
  for (int i = 0; i < 6; ++i) {
    out[i] = {};
    // The slot first: its store publishes the stage's fields.
    if (!program || !program->stages[i].load()) continue;
    out[i] = {program->code[i], program->control[i], program->hashes[i]};
  }
}

// "1aF" goes 1, 26, 431. An empty key gives 0, and past 16 digits the earliest ones are shifted
// out.
uint64_t key_value(const std::string& key) {
  uint64_t v = 0;
  for (const char c : key) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return 0;
    }
    v = (v << 4) | d;
  }
  return v;
}

namespace detail {
// Deletes the old record, so references taken from it earlier dangle. The state returns to -1 so
// that the next query reads the setting again.
void key_check_reset_for_test() {
  Global*& slot = global_slot();
  delete slot;
  slot = make_global();
  key_check_state.store(-1, std::memory_order_relaxed);
}
const KeyChecker& key_checker_for_test() { return G().checker; }
}  // namespace detail

}  // namespace zolt::nvn::gpu
