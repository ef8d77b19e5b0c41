// The optional shader key check ([nvn] shader_key_check above 0): while
// lists are replayed, the keys of the bound program's stages are computed
// again from the guest code at chosen draws, and a program whose code no
// longer matches the key its shaders were set with is logged once. It
// never changes what is drawn. Render thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/once_answer.h"

namespace zolt::nvn::gpu {
class Program;
}

namespace zolt::nvn::gpu {

struct KeyStage {
  uint64_t code;     // guest shader code
  uint64_t control;  // guest control section
  uint64_t key;      // the key when the shaders were set; 0 for an empty stage
};

struct KeySnapshot {
  uint64_t program;  // changes whenever the program's shaders are set again
  KeyStage stages[6];
};

// 1 with the key of the code as its control section sizes it, else 0.
int rehash_block(const uint8_t* code, const uint8_t* control, uint64_t* key);

class KeyChecker {
 public:
  using Rehash = int (*)(const uint8_t* code, const uint8_t* control, uint64_t* key);

  struct Seen {
    uint32_t draws = 0;
    bool reported = false;
  };

  uint32_t period = 1;  // at least 1
  Rehash rehash = rehash_block;
  std::unordered_map<uint64_t, Seen> programs;
  uint64_t programs_seen = 0;
  uint64_t programs_changed = 0;
  uint64_t stages_changed = 0;
  uint64_t checks = 0;

  // Counts the draw and, when a check is due, compares the stages; the
  // report of a program's first change goes to `text` (cleared first).
  // Returns the stages found changed at this check.
  uint32_t on_draw(const KeySnapshot& snapshot, uint64_t frame, std::string* text);
};

namespace detail {
// The check's setting as first read: -1 until then.
extern std::atomic<int> key_check_state;
bool read_key_check();
}  // namespace detail
// Inline: every draw asks.
[[gnu::always_inline]] inline bool key_check_on() { return once_answer(detail::key_check_state, detail::read_key_check); }
// The replay at each bind-program record, while the check is on.
void key_check_bind(uint64_t program, const KeyStage stages[6]);
// The replay at each draw, while the check is on.
void key_check_draw(uint64_t frame);

// What the replay passes for a program: its identity and six stages.
uint64_t key_identity(const gpu::Program* program);
void key_stages(const gpu::Program* program, KeyStage out[6]);

// A key read as a hexadecimal number; 0 when any character is not a digit.
uint64_t key_value(const std::string& key);

namespace detail {
// Reads the setting again and forgets every program.
void key_check_reset_for_test();
const KeyChecker& key_checker_for_test();
}  // namespace detail

}  // namespace zolt::nvn::gpu
