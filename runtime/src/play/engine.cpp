/*
 * Turns timed key, mouse and wheel events into the buttons and stick positions of an Output.
 * Events update a state per input and a runtime record per binding; edge_scan then works out which
 * bindings are active at a given time and counts each change from inactive to active. Set actions
 * do not feed the output directly but queue timed pulses, which output() plays one after another.
 * Times are nanoseconds supplied by the caller. The outer methods take lock_, while helpers such
 * as edge_scan, press and select expect it to be held already. Handlers call changed() before
 * editing state that a cached scan was built from.
 */
#include "play/engine.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zolt::play {
namespace {

constexpr uint64_t kHintQuietNs = 300000000;  // a hint this soon after a pulse is stale

// Bits of set_a_1 .. set_a_prev in a mask of actions.
constexpr uint64_t kSetActs = ((uint64_t{1} << (static_cast<unsigned>(Act::set_a_prev) + 1)) - 1) &
                              ~((uint64_t{1} << static_cast<unsigned>(Act::set_a_1)) - 1);

// Non-positive durations count as none rather than wrapping.
uint64_t ms_ns(int32_t ms) { return ms > 0 ? static_cast<uint64_t>(ms) * 1000000u : 0; }

// Actions arrive from game callbacks too; one past the table indexes nothing.
bool known_act(Act a) { return static_cast<size_t>(a) < kActCount; }

// A duration of zero or less means not set: a binding with ms 0 under a hold_ms of 250 needs 250
// ms.
int32_t or_default(int32_t ms, int32_t fallback) { return ms > 0 ? ms : fallback; }

// Sums without limits, so opposite directions cancel: -1 and +1 give 0. output() limits the sticks
// once everything has been added.
void add_output(Output* to, const Output& from) {
  to->buttons |= from.buttons;
  to->left_x += from.left_x;
  to->left_y += from.left_y;
  to->right_x += from.right_x;
  to->right_y += from.right_y;
}

// Inlined: it runs on every poll, twice.
[[gnu::always_inline]] inline void limit_stick(float* x, float* y) {
  *x = std::clamp(*x, -1.0f, 1.0f);
  *y = std::clamp(*y, -1.0f, 1.0f);
  // After the clamp a diagonal can still be longer than 1. (1, 1) has length 1.414 and becomes
  // about (0.707, 0.707), keeping its direction.
  const float len = std::sqrt(*x * *x + *y * *y);
  if (len > 1.0f) {
    *x /= len;
    *y /= len;
  }
}

}  // namespace

// binds_, fast_ and settings_.bindings share one index. reindex() has to come before rebuild(),
// which reads the lookup tables it fills.
Engine::Engine(const Settings& settings) : settings_(settings) {
  binds_.assign(settings_.bindings.size(), BindRt{});
  reindex();
  rebuild();
}

// Slots are added but not removed, so a slot number stays good. A reference into states_ does not,
// because a new slot may move the vector; take it after this call.
uint32_t Engine::slot_of(const InputId& input) {
  const auto [it, fresh] = slots_.try_emplace(input, static_cast<uint32_t>(states_.size()));
  if (fresh) {
    states_.emplace_back();
    state_ids_.push_back(input);
  }
  return it->second;
}

// Rebuilds the tables derived from the bindings but leaves states_ alone, so an input held during
// a settings change is still known as held.
void Engine::reindex() {
  by_input_.clear();
  input_order_.clear();
  fast_.clear();
  for (uint32_t i = 0; i < settings_.bindings.size(); ++i) {
    const Binding& b = settings_.bindings[i];
    auto [it, fresh] = by_input_.try_emplace(b.input);
    if (fresh) input_order_.push_back(b.input);
    it->second.push_back(i);
    // A bound input's state exists from the start; never pressed, it reads
    // the same as no state at all.
    fast_.push_back({slot_of(b.input), ms_ns(or_default(b.ms, settings_.hold_ms)), b.action, b.trigger,
                     b.input.kind == InputId::wheel});
  }
}

// Finds the bindings that apply to an input. Those of the context itself replace the Ctx::all ones
// as a group; the two are not mixed.
void Engine::effective(Ctx ctx, const InputId& input, std::vector<uint32_t>* out) const {
  out->clear();
  const bool menu_pointer = ctx == Ctx::map || ctx == Ctx::menu;
  // With menu_cursor on, mouse button 1 triggers no binding on the map or in a menu.
  if (menu_pointer && settings_.menu_cursor && input == InputId{InputId::mouse, 1}) return;
  const auto it = by_input_.find(input);
  if (it == by_input_.end()) return;
  if (ctx != Ctx::all)
    for (uint32_t i : it->second)
      if (settings_.bindings[i].context == ctx) out->push_back(i);
  if (out->empty())
    for (uint32_t i : it->second)
      if (settings_.bindings[i].context == Ctx::all) out->push_back(i);
  // Dropping Act::none only now, after the fallback, is what lets a context switch an input off: a
  // none binding there fills the list, hides the Ctx::all bindings and then goes away itself.
  std::erase_if(*out, [this](uint32_t i) {
    const Act a = settings_.bindings[i].action;
    return a == Act::none || !known_act(a);
  });
}

// Describes what an input does by value, not by index, so results can be compared across contexts
// and across a settings change that renumbers the bindings.
std::vector<Engine::SigEntry> Engine::effective_sig(Ctx ctx, const InputId& input) const {
  std::vector<uint32_t> list;
  effective(ctx, input, &list);
  std::vector<SigEntry> sig;
  sig.reserve(list.size());
  for (uint32_t i : list) {
    const Binding& b = settings_.bindings[i];
    sig.push_back({b.action, b.trigger, b.ms});
  }
  return sig;
}

void Engine::rebuild() {
  effective_list_.clear();
  std::vector<uint32_t> list;
  for (const InputId& in : input_order_) {
    effective(context_, in, &list);
    effective_list_.insert(effective_list_.end(), list.begin(), list.end());
  }
  // The list was gathered input by input. Sorting restores the order of the settings, which is the
  // order in which one scan raises its edges.
  std::sort(effective_list_.begin(), effective_list_.end());
}

// Besides the answer, lowers *until to the next time at which the answer would change without a
// new event. edge_scan relies on this to reuse its result.
inline bool Engine::binding_active(uint32_t index, uint64_t now, uint64_t* until) const {
  const BindFast& b = fast_[index];
  const BindRt& r = binds_[index];
  // A pulse ends at its time; before then it is active.
  const auto pulse = [&] {
    if (now >= r.pulse_until) return false;
    *until = std::min(*until, r.pulse_until);
    return true;
  };
  // The wheel has no held state, so only toggles and pulses can be active. Set actions report
  // false because wheel() raises their edges directly, and a pulse here would count them twice.
  if (b.wheel) {
    if (b.trigger == Trig::toggle) return r.toggled;
    if (is_set_act(b.action)) return false;
    return pulse();
  }
  const InState& s = states_[b.slot];
  const bool live = s.held && !s.blocked;
  switch (b.trigger) {
    case Trig::press:
      return live;
    case Trig::tap:
      return pulse();
    case Trig::hold: {
      if (!live) return false;
      // Times are unsigned, so the order is checked before subtracting; a time earlier than the
      // press would otherwise wrap into a huge hold. With a press at 1000 ms and a hold of 250 ms,
      // this turns true at 1250 ms.
      if (now >= s.pressed_at && now - s.pressed_at >= b.hold_ns) return true;
      // Not yet: it turns on at the press plus the hold, if that time exists.
      if (s.pressed_at <= UINT64_MAX - b.hold_ns) *until = std::min(*until, s.pressed_at + b.hold_ns);
      return false;
    }
    case Trig::toggle:
      return r.toggled;
    case Trig::doubletap:
      return r.armed && live;
  }
  return false;
}

void Engine::rising_edge(Act action, bool from_wheel, uint64_t now) {
  ++activations_[static_cast<size_t>(action)];
  last_activated_ = action;
  if (!is_set_act(action)) return;
  const bool cycles = action == Act::set_a_next || action == Act::set_a_prev;
  // A wheel step that is not allowed to cycle has still been counted as an activation above; only
  // the selection is skipped.
  if (cycles && from_wheel && !settings_.wheel_cycles) return;
  select(action, now);
}

// Returns a mask with one bit per active action and raises the edges found on the way. Edges
// belong to bindings, so two bindings of the same action that turn on count as two activations.
uint64_t Engine::edge_scan(uint64_t now) {
  // Polls far outnumber events, and between events the answer changes only
  // at the time the last scan found; an earlier time is asked afresh.
  if (scan_valid_ && now >= scan_at_ && now < scan_until_) return scan_acts_;
  uint64_t active_acts = 0, until = UINT64_MAX;
  for (uint32_t i : effective_list_) {
    BindRt& r = binds_[i];
    const bool a = binding_active(i, now, &until);
    const BindFast& b = fast_[i];
    if (a && !r.was_active) rising_edge(b.action, b.wheel, now);
    r.was_active = a;
    if (a) active_acts |= uint64_t{1} << static_cast<unsigned>(b.action);
  }
  scan_valid_ = true;
  scan_at_ = now;
  scan_until_ = until;
  scan_acts_ = active_acts;
  return active_acts;
}

void Engine::press(const InputId& input, uint64_t now) {
  InState& s = states_[slot_of(input)];
  if (s.held) return;  // key repeat
  changed();
  s.held = true;
  s.blocked = false;
  s.pressed_at = now;
  std::vector<uint32_t> list;
  effective(context_, input, &list);
  for (uint32_t i : list) {
    const Binding& b = settings_.bindings[i];
    BindRt& r = binds_[i];
    if (b.trigger == Trig::toggle) r.toggled = !r.toggled;
    if (b.trigger == Trig::doubletap) {
      // The window runs from the last release to this press. With 300 ms, a release at 1000 and a
      // press at 1200 arm it, a press at 1400 does not. released_once keeps an input that was
      // never released from matching.
      const uint64_t window = ms_ns(or_default(b.ms, settings_.double_ms));
      r.armed = s.released_once && now >= s.released_at && now - s.released_at <= window;
    }
  }
}

void Engine::release(const InputId& input, uint64_t now) {
  const auto it = slots_.find(input);
  if (it == slots_.end() || !states_[it->second].held) return;
  changed();
  InState& s = states_[it->second];
  s.held = false;
  s.released_at = now;
  s.released_once = true;
  // A blocked input was pressed under other bindings, so its release must not complete a tap in
  // the present ones.
  if (!s.blocked) {
    std::vector<uint32_t> list;
    effective(context_, input, &list);
    for (uint32_t i : list) {
      const Binding& b = settings_.bindings[i];
      BindRt& r = binds_[i];
      if (b.trigger == Trig::tap) {
        // A tap is known only at the release, so its pulse starts there: pressed at 1000 ms and
        // released at 1150 with a 200 ms window, it is active from 1150 for pulse_ms.
        const uint64_t window = ms_ns(or_default(b.ms, settings_.tap_ms));
        if (now >= s.pressed_at && now - s.pressed_at <= window) r.pulse_until = now + ms_ns(settings_.pulse_ms);
      }
      if (b.trigger == Trig::doubletap) r.armed = false;
    }
  }
  // Disarms the input's double taps in all contexts, since one may have been armed before a
  // context switch and would not be in the list above.
  if (const auto bound = by_input_.find(input); bound != by_input_.end())
    for (uint32_t i : bound->second)
      if (settings_.bindings[i].trigger == Trig::doubletap) binds_[i].armed = false;
  s.blocked = false;
}

// Leaves a gap as long as the pulse after those already queued, so they do not run together. Three
// 50 ms pulses asked for at 0 run 0 to 50, 100 to 150 and 200 to 250.
void Engine::queue_pulse(Act action, uint64_t now, int32_t ms) {
  const uint64_t d = ms_ns(or_default(ms, settings_.pulse_ms));
  uint64_t start = now;
  for (const Sel& p : pulses_) start = std::max(start, p.end + d);
  pulses_.push_back({action, start, start + d, false, 0});
  last_pulse_end_ = start + d;
  pulse_queued_ = true;
}

// Keeps current_set_ within 0..3 and turns next and previous into the action of a particular set,
// so the pulse names the set itself. This needs set_a_1 to set_a_4 to be consecutive in Act.
void Engine::select(Act action, uint64_t now) {
  const int a = static_cast<int>(action);
  Act shown = action;
  if (action >= Act::set_a_1 && action <= Act::set_a_4) {
    current_set_ = a - static_cast<int>(Act::set_a_1);
  } else if (action == Act::set_a_next || action == Act::set_a_prev) {
    const int step = action == Act::set_a_next ? 1 : -1;
    int candidate = current_set_;
    bool found = false;
    // Three tries cover the other sets. From set 1 with mask 1011, next skips 2 and lands on 3. If
    // no other set is available, the current one is selected again.
    for (int tries = 0; tries < 3 && !found; ++tries) {
      // C++'s % keeps the sign of a negative operand; sets wrap 0 -> 3.
      candidate = ((candidate + step) % 4 + 4) % 4;
      found = (set_mask_ & (1u << candidate)) != 0;
    }
    if (!found) candidate = current_set_;
    current_set_ = candidate;
    shown = static_cast<Act>(static_cast<int>(Act::set_a_1) + candidate);
  }
  queue_pulse(shown, now, settings_.pulse_ms);
}

void Engine::button(const InputId& input, bool down, uint64_t now) {
  // Catches up on timed changes before the event alters the state. A 250 ms hold pressed at 1000
  // and released at 1300 with no poll between would otherwise never be counted.
  edge_scan(now);
  if (down)
    press(input, now);
  else
    release(input, now);
  edge_scan(now);
}

void Engine::set_settings(const Settings& settings, uint64_t /*now*/) {
  std::lock_guard<std::mutex> g(lock_);
  // The signatures have to be taken before the settings are replaced, as they are read through the
  // old bindings.
  std::vector<std::pair<InputId, std::vector<SigEntry>>> held;
  for (size_t k = 0; k < states_.size(); ++k)
    if (states_[k].held) held.emplace_back(state_ids_[k], effective_sig(context_, state_ids_[k]));
  changed();
  settings_ = settings;
  binds_.assign(settings_.bindings.size(), BindRt{});
  reindex();
  // An input held across the change stays quiet until released if it now does something else.
  // reindex() must have run by now, or the lookup would use old indexes on the new bindings.
  for (const auto& [in, sig] : held)
    if (effective_sig(context_, in) != sig) states_[slots_.at(in)].blocked = true;
  rebuild();
}

void Engine::set_context(Ctx ctx, uint64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  // Ctx::all is only a fallback for bindings, not a context to be in, so a request for it is
  // ignored.
  if (ctx == Ctx::all || ctx == context_) return;
  edge_scan(now);
  changed();
  // A key held for one purpose must not start another in the new context. It stays blocked until
  // released, unless its bindings are the same in both.
  for (size_t k = 0; k < states_.size(); ++k)
    if (states_[k].held && effective_sig(context_, state_ids_[k]) != effective_sig(ctx, state_ids_[k]))
      states_[k].blocked = true;
  context_ = ctx;
  rebuild();
  for (BindRt& r : binds_) r.was_active = false;
  // The switch itself raises no edges.
  uint64_t until = 0;
  // Records what is already active, such as a toggle left on, so the next scan does not take it
  // for a new activation. The until value is not used.
  for (uint32_t i : effective_list_) binds_[i].was_active = binding_active(i, now, &until);
}

Ctx Engine::context() {
  std::lock_guard<std::mutex> g(lock_);
  return context_;
}

void Engine::key(int32_t scancode, bool down, uint64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  button({InputId::key, scancode}, down, now);
}

void Engine::mouse_button(int32_t button_number, bool down, uint64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  button({InputId::mouse, button_number}, down, now);
}

// Only the direction matters: one call is one step, however large delta is.
void Engine::wheel(int32_t delta, uint64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  edge_scan(now);
  std::vector<uint32_t> list;
  effective(context_, {InputId::wheel, delta > 0 ? 1 : -1}, &list);
  changed();
  for (uint32_t i : list) {
    const Binding& b = settings_.bindings[i];
    BindRt& r = binds_[i];
    if (b.trigger == Trig::toggle)
      r.toggled = !r.toggled;
    else if (is_set_act(b.action))
      rising_edge(b.action, true, now);
    else
      r.pulse_until = now + ms_ns(settings_.pulse_ms);
  }
  edge_scan(now);
}

// Ends what is held, armed or pulsing and empties the queue. Toggles keep their state. As
// release() is not used, no taps fire.
void Engine::release_all(uint64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  edge_scan(now);
  changed();
  for (InState& s : states_) {
    if (!s.held) continue;
    s.held = false;
    s.blocked = false;
    s.released_at = now;
    s.released_once = true;
  }
  for (BindRt& r : binds_) {
    r.armed = false;
    r.pulse_until = 0;
  }
  pulses_.clear();
  edge_scan(now);
}

void Engine::set_cycle_hint(int32_t set, uint32_t mask, uint64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  // A reported set is taken only once our own pulses have settled. With the last one ended at 1000
  // ms, a report at 1200 is ignored and one at 1300 counts. The comparison with now comes first to
  // keep the subtraction from wrapping.
  const bool quiet = !pulse_queued_ || last_pulse_end_ > now || now - last_pulse_end_ >= kHintQuietNs;
  if (pulses_.empty() && set >= 0 && set <= 3 && quiet) current_set_ = set;
  // The mask is updated even when the set is ignored. Only four bits count, and an empty mask
  // means all sets are available, so cycling does not get stuck.
  set_mask_ = (mask & 15u) ? (mask & 15u) : 15u;
}

void Engine::set_aux_sticks(float lx, float ly, float rx, float ry) {
  std::lock_guard<std::mutex> g(lock_);
  aux_lx_ = lx;
  aux_ly_ = ly;
  aux_rx_ = rx;
  aux_ry_ = ry;
}

void Engine::pulse(Act action, uint64_t now, int32_t ms) {
  if (!known_act(action)) return;
  std::lock_guard<std::mutex> g(lock_);
  queue_pulse(action, now, ms);
}

Output Engine::output(uint64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  // Each action counts once however many of its bindings are active; set
  // actions act only through their pulses.
  const uint64_t marked = edge_scan(now) & ~kSetActs;
  Output out;
  // m &= m - 1 clears the lowest set bit, whose position is the action's index. A mask of 1010
  // visits actions 1 and 3.
  for (uint64_t m = marked; m; m &= m - 1) add_output(&out, settings_.outputs[std::countr_zero(m)]);

  // Only the first pulse is ever shown, so only the first can be done.
  bool removed = false;
  if (!pulses_.empty()) {
    const Sel& p = pulses_.front();
    // A pulse is retired only after it was shown, its time is over and, once frames are being
    // counted, two more have ticked. First shown at frame 10, it lasts at least until frame 12, so
    // neither a late poll nor a slow frame loses it.
    if (p.shown && now >= p.end && (!frames_seen_ || frame_count_ - p.shown_frame >= 2)) {
      pulses_.pop_front();
      removed = true;
    }
  }
  // The poll that retires a pulse shows no other, so the next one is seen as a separate press even
  // when its start has already passed.
  if (!removed && !pulses_.empty() && now >= pulses_.front().start) {
    Sel& p = pulses_.front();
    add_output(&out, settings_.outputs[static_cast<size_t>(p.action)]);
    if (!p.shown) {
      p.shown = true;
      p.shown_frame = frame_count_;
    }
  }

  out.left_x += aux_lx_;
  out.left_y += aux_ly_;
  out.right_x += aux_rx_;
  out.right_y += aux_ry_;
  limit_stick(&out.left_x, &out.left_y);
  limit_stick(&out.right_x, &out.right_y);
  return out;
}

// Until the first tick, pulses end by time alone; from then on they also wait for frames.
void Engine::frame_tick() {
  std::lock_guard<std::mutex> g(lock_);
  frames_seen_ = true;
  ++frame_count_;
}

// For ordinary actions this looks at bindings only, so one queued through pulse() is not reported.
// The scan comes first because it refreshes was_active.
bool Engine::act_active(Act action, uint64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  edge_scan(now);
  if (!is_set_act(action)) {
    for (uint32_t i : effective_list_)
      if (settings_.bindings[i].action == action && binds_[i].was_active) return true;
    return false;
  }
  if (pulses_.empty()) return false;
  const Sel& p = pulses_.front();
  if (p.action != action || now < p.start) return false;
  // Mirrors the retirement test in output(): the pulse counts as active until that test would
  // remove it.
  return now < p.end || !p.shown || (frames_seen_ && frame_count_ - p.shown_frame < 2);
}

// Does not scan, so a hold that has come due since the last scan is not yet included.
uint64_t Engine::activations(Act action) {
  if (!known_act(action)) return 0;
  std::lock_guard<std::mutex> g(lock_);
  return activations_[static_cast<size_t>(action)];
}

}  // namespace zolt::play
