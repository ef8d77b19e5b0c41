// The binding engine: host keys, mouse buttons and wheel notches become the
// emulated controller's state through the player's bindings, contexts and
// triggers. Every time is monotonic nanoseconds passed in by the caller;
// one mutex serialises every public operation, so the game thread, the HID
// sampler and the overlay may call it at once.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "play/settings.h"
#include "play/vocab.h"

namespace zolt::play {

class Engine final {
 public:
  explicit Engine(const Settings& settings);

  // Inputs whose bindings change are blocked until released.
  void set_settings(const Settings& settings, uint64_t now);
  // Ignored for Ctx::all and the current context.
  void set_context(Ctx ctx, uint64_t now);
  Ctx context();

  void key(int32_t scancode, bool down, uint64_t now);
  void mouse_button(int32_t button, bool down, uint64_t now);
  // One notch; delta > 0 is up, anything else down.
  void wheel(int32_t delta, uint64_t now);
  // Lets go of every held input and drops queued pulses; toggles stay.
  void release_all(uint64_t now);

  // The game's current set A slot and the slots that exist.
  void set_cycle_hint(int32_t set, uint32_t mask, uint64_t now);
  void set_aux_sticks(float lx, float ly, float rx, float ry);
  // ms 0 or less: the settings' pulse_ms.
  void pulse(Act action, uint64_t now, int32_t ms);

  Output output(uint64_t now);
  void frame_tick();
  bool act_active(Act action, uint64_t now);
  // Rising edges of the action so far.
  uint64_t activations(Act action);

  struct BindRt {
    bool toggled = false;
    bool armed = false;  // double-tap armed
    bool was_active = false;
    uint64_t pulse_until = 0;
  };
  struct InState {
    bool held = false;
    bool blocked = false;
    bool released_once = false;
    uint64_t pressed_at = 0;
    uint64_t released_at = 0;
  };
  struct Sel {
    Act action = Act::none;
    uint64_t start = 0;
    uint64_t end = 0;
    bool shown = false;
    uint64_t shown_frame = 0;
  };

 private:
  struct SigEntry {
    Act action;
    Trig trigger;
    int32_t ms;
    friend bool operator==(const SigEntry&, const SigEntry&) = default;
  };

  void effective(Ctx ctx, const InputId& input, std::vector<uint32_t>* out) const;
  std::vector<SigEntry> effective_sig(Ctx ctx, const InputId& input) const;
  void rebuild();
  void reindex();
  uint32_t slot_of(const InputId& input);
  // Lowers `until` to the time this answer would next change with no event.
  [[gnu::always_inline]] inline bool binding_active(uint32_t index, uint64_t now, uint64_t* until) const;
  // Returns the mask of actions with an active effective binding.
  uint64_t edge_scan(uint64_t now);
  // Every operation that changes what a binding's activity reads calls it.
  void changed() { scan_valid_ = false; }
  void rising_edge(Act action, bool from_wheel, uint64_t now);
  void press(const InputId& input, uint64_t now);
  void release(const InputId& input, uint64_t now);
  void select(Act action, uint64_t now);
  void queue_pulse(Act action, uint64_t now, int32_t ms);
  void button(const InputId& input, bool down, uint64_t now);

  std::mutex lock_;
  Settings settings_;
  Ctx context_ = Ctx::menu;
  std::vector<BindRt> binds_;
  std::vector<uint32_t> effective_list_;
  // The input states, one per input ever pressed or bound, found by slot.
  std::map<InputId, uint32_t> slots_;
  std::vector<InState> states_;
  std::vector<InputId> state_ids_;
  std::deque<Sel> pulses_;
  std::array<uint64_t, kActCount> activations_{};
  Act last_activated_ = Act::none;
  int32_t current_set_ = 0;
  uint64_t last_pulse_end_ = 0;
  bool pulse_queued_ = false;
  uint64_t frame_count_ = 0;
  bool frames_seen_ = false;
  uint32_t set_mask_ = 15;
  float aux_lx_ = 0, aux_ly_ = 0, aux_rx_ = 0, aux_ry_ = 0;

  // Derived from the bindings, same index: what the activity of each needs,
  // laid out flat for the scan that runs on every poll.
  struct BindFast {
    uint32_t slot;
    uint64_t hold_ns;
    Act action;
    Trig trigger;
    bool wheel;
  };
  std::vector<BindFast> fast_;
  // The last scan's answer, good from its time until the first time at
  // which a binding's activity changes of itself, unless an event comes.
  bool scan_valid_ = false;
  uint64_t scan_at_ = 0, scan_until_ = 0, scan_acts_ = 0;
  // The bindings of each input in binding order.
  std::map<InputId, std::vector<uint32_t>> by_input_;
  std::vector<InputId> input_order_;  // distinct bound inputs, first appearance
};

}  // namespace zolt::play
