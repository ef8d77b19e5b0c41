// Host input events into play mode: key capture, the overlay's keys,
// Alt+Enter, the mouse state and the binding engine; and the harness's
// way to type.
#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio/sink.h"
#include "core/config.h"
#include "core/log.h"
#include "play/game_tables.h"
#include "play/menu_pointer.h"
#include "play/state.h"
#include "play/vpad.h"
#include "window/platform.h"
#include "play/keys.h"

namespace zolt::play {
namespace {

// Turns each queued host event into engine calls, pointer updates or window actions, and lets a
// harness put events of its own on the same queue. handle_event offers an event to a running key
// capture first, then to the overlay, and only what both leave reaches the type switch. The raw
// mouse position, buttons and wheel sums are kept in State for update_hook to read once per frame.
// key_sink does not call handle_event: it only queues, so typed input takes effect at the next
// drain, in order with real input.
constexpr const char* kEventsTag = "play";
constexpr uint32_t kScanEscape = 41;
constexpr uint32_t kScanReturn = 40;
constexpr uint32_t kScanKeypadEnter = 88;
constexpr uint16_t kModAlt = 0x0100 | 0x0200;

// What one event needs of the settings, copied under the lock.
struct EventSettings {
  InputId fps_key;
  InputId quit_key;
  bool menu_cursor = true;
  bool mute_unfocused = false;
};

// Settings still waiting for apply_pending win over the current ones, so a newly chosen quit key
// works from the next event on. Copying under the lock lets handle_event run without holding it.
EventSettings event_settings(State& g) {
  std::lock_guard<std::mutex> hold(g.lock);
  const Settings& s = g.apply_pending ? g.pending : g.settings;
  return {s.fps.key, s.quit_key, s.menu_cursor, s.mute_unfocused};
}

// Buttons 2 and 3 change places: button 3 gives bit 2 and button 2 gives bit 4, the bit
// update_hook tests for a middle drag. An unknown button gives 0, which leaves the mask unchanged
// when set or cleared.
uint32_t button_bit(uint8_t button) {
  switch (button) {
    case 1: return 1;
    case 3: return 2;
    case 2: return 4;
    case 5: return 8;
    case 4: return 16;
    default: return 0;
  }
}

// Returns true when the event was used up. Key releases and repeats are swallowed without ending
// the capture; other types, such as a mouse release, return false and take the normal route.
bool capture(State& g, const input::Event& e) {
  InputId id;
  switch (e.type) {
    case input::kWheel:
      if (e.wheel.y == 0) return false;
      id = {InputId::wheel, e.wheel.y > 0 ? 1 : -1};
      break;
    case input::kMouseDown:
      id = {InputId::mouse, e.button.button};
      break;
    case input::kKeyDown:
      if (e.flags & input::kFlagRepeat) return true;
      if (e.key.scancode == kScanEscape) {
        // Escape ends the capture without setting capture_done, so no input is reported and Escape
        // itself cannot be captured.
        std::lock_guard<std::mutex> hold(g.capture_lock);
        g.capturing.store(false);
        return true;
      }
      id = {InputId::key, static_cast<int32_t>(e.key.scancode)};
      break;
    case input::kKeyUp:
      return true;
    default:
      return false;
  }
  // The id and the done flag are written before capturing is cleared, all under capture_lock, so a
  // reader holding the lock sees a complete result.
  std::lock_guard<std::mutex> hold(g.capture_lock);
  g.capture_id = id;
  g.capture_done = true;
  g.capturing.store(false);
  return true;
}

bool is_key(const InputId& id, uint32_t scancode) {
  return id.kind == InputId::key && static_cast<uint32_t>(id.code) == scancode;
}

bool in_look_context(Ctx c) { return c == Ctx::play || c == Ctx::alt || c == Ctx::inspect; }

void wheel(State& g, const input::Event& e, const EventSettings& es, bool blocked, uint64_t now) {
  if (blocked) return;
  // The sums grow even when the event is turned into pulses below; update_hook hands them to the
  // Joy-Con 2 mouse and zeroes them each frame.
  g.wheel_x += e.wheel.x;
  g.wheel_y += e.wheel.y;
  if (jc2_owns_clicks()) return;
  const float y = e.wheel.y;
  if (y != 0 && es.menu_cursor) {
    if (g.engine->context() == Ctx::map && !(g.overlay && g.overlay->visible())) {
      // One event gives one 160 ms pulse, however far the wheel turned. The return keeps the
      // wheel's own bindings from firing as well.
      g.engine->pulse(y > 0 ? Act::btn_r : Act::btn_l, now, 160);
      return;
    }
    if (mm::pointer().enabled && game_menu_over_value()) {
      // A length of 0 selects the settings' pulse_ms.
      g.engine->pulse(y > 0 ? Act::dpad_right : Act::dpad_left, now, 0);
      return;
    }
  }
  if (y == 0) return;
  // A fine-grained wheel still gives at least one notch: 0.25 becomes 1 and 2.6 becomes 3. Each
  // notch is a separate engine call, so every one can trigger its binding.
  const long steps = std::max(1L, std::lround(std::fabs(y)));
  for (long i = 0; i < steps; ++i) g.engine->wheel(y > 0 ? 1 : -1, now);
}

}  // namespace

bool jc2_owns_clicks() {
  // Read once, on the first call; later changes to the setting have no effect until a restart.
  static const bool device = squash(setting(keys::kInputJc2Clicks)) == "device";
  if (!device) return false;
  State& g = G();
  return g.engine && in_look_context(g.engine->context()) && hid::jc2_mouse_active();
}

// Both callbacks must exist before either is called, and a game table without them counts as not
// being over a value.
bool game_menu_over_value() {
  const game::GamePlay* table = game_play();
  return table && table->menu_active && table->menu_over_value && table->menu_active() && table->menu_over_value();
}

void handle_event(const input::Event& e, uint64_t now) {
  State& g = G();
  g.events.fetch_add(1, std::memory_order_relaxed);
  // Capture comes before the overlay and its hotkeys, so the counter key or the quit key can
  // itself be captured.
  if (g.capturing.load() && capture(g, e)) return;
  if (!g.engine) return;
  const EventSettings es = event_settings(g);
  const bool key_event = e.type == input::kKeyDown || e.type == input::kKeyUp;
  const bool repeat = (e.flags & input::kFlagRepeat) != 0;
  const bool touch = (e.flags & input::kFlagTouch) != 0;
  bool blocked = false;
  if (g.overlay) {
    if (key_event && is_key(es.fps_key, e.key.scancode)) {
      if (e.type == input::kKeyDown && !repeat) toggle_fps_counter();
      return;
    }
    // While the on-screen keyboard is open the quit key falls through to the overlay as an
    // ordinary key.
    if (key_event && is_key(es.quit_key, e.key.scancode) && !g.overlay->keyboard_open()) {
      if (e.type == input::kKeyDown && !repeat) g.overlay->open_quit_prompt();
      return;
    }
    if (g.overlay->handle_event(e)) return;
    blocked = g.overlay->blocks_game();
  }
  if ((e.type == input::kKeyDown && !repeat) || e.type == input::kWheel || (e.type == input::kMouseDown && !touch))
    g.last_device = 1;

  switch (e.type) {
    case input::kQuit:
      if (g.quit_on_close) quit_now("window closed");
      break;
    case input::kKeyDown:
      // Tested before the blocked check, so Alt+Enter also works under the overlay. Repeats are
      // swallowed: holding the keys switches once, and the engine never sees this Enter press.
      if ((e.key.scancode == kScanReturn || e.key.scancode == kScanKeypadEnter) && (e.mods & kModAlt)) {
        if (!repeat) toggle_fullscreen();
        break;
      }
      if (!repeat) mm::pointer().on_other_input();
      if (blocked || repeat) break;
      g.engine->key(static_cast<int32_t>(e.key.scancode), true, now);
      break;
    case input::kKeyUp:
      // Releases are sent even while blocked; dropping them would leave a key pressed earlier held
      // in the engine.
      g.engine->key(static_cast<int32_t>(e.key.scancode), false, now);
      break;
    case input::kMouseMotion:
      if (e.flags & input::kFlagRelative) break;
      g.mouse_x = e.motion.x;
      g.mouse_y = e.motion.y;
      if (blocked) break;
      mm::pointer().on_motion(e.motion.x, e.motion.y);
      if (es.menu_cursor && mm::pointer().moved && !touch) g.last_device = 1;
      break;
    case input::kMouseDown:
      // Kept up to date before the blocked check, and for touches too, so the mask matches the
      // real buttons when the overlay closes.
      if (e.button.button == 1) g.left_down = true;
      g.mouse_buttons |= button_bit(e.button.button);
      if (blocked) break;
      mm::pointer().on_button(e.button.button, true);
      if (touch) break;
      // Buttons 1 and 3 stay out of the bindings while the Joy-Con 2 mouse owns them, otherwise
      // one click would act twice. Their releases are still sent below.
      if (jc2_owns_clicks() && (e.button.button == 1 || e.button.button == 3)) break;
      g.engine->mouse_button(e.button.button, true, now);
      break;
    case input::kMouseUp:
      if (e.button.button == 1) g.left_down = false;
      g.mouse_buttons &= ~button_bit(e.button.button);
      mm::pointer().on_button(e.button.button, false);
      if (!touch) g.engine->mouse_button(e.button.button, false, now);
      break;
    case input::kWheel:
      wheel(g, e, es, blocked, now);
      break;
    case input::kPadAdded:
      logf(LogLevel::info, kEventsTag, "controller %u connected", e.pad.id);
      if (g.last_device == 2) g.last_pad_kind = input::gamepad_kind_of(e.pad.id);
      break;
    case input::kPadRemoved:
      logf(LogLevel::info, kEventsTag, "controller %u disconnected", e.pad.id);
      break;
    case input::kFocusGained:
      audio::set_muted(false);
      g.limiter.reset_schedule();
      break;
    case input::kFocusLost:
      audio::set_muted(g.has_window && es.mute_unfocused);
      // Releases that happen while another window has focus may never arrive, so all held state is
      // dropped here.
      g.engine->release_all(now);
      g.left_down = false;
      g.mouse_buttons = 0;
      mm::pointer().on_focus_lost();
      break;
    case input::kMinimized:
    case input::kRestored:
      g.limiter.reset_schedule();
      break;
    default:
      break;
  }
}

bool key_sink(const char* text, bool down) {
  if (!text) return false;
  State& g = G();
  // The prefix is five characters long, hence text + 5. The position is remembered because later
  // clicks carry it: "mpos 100 50" followed by a button press clicks at 100, 50.
  if (std::strncmp(text, "mpos ", 5) == 0) {
    if (!down) return true;
    float x = 0, y = 0;
    if (std::sscanf(text + 5, "%f %f", &x, &y) != 2) return false;
    g.harness_x = x;
    g.harness_y = y;
    input::Event e;
    e.type = input::kMouseMotion;
    e.motion.x = x;
    e.motion.y = y;
    input::queue_push(e);
    return true;
  }
  if (std::strncmp(text, "vpad ", 5) == 0) return down ? vpad_command(text + 5) : true;
  InputId id;
  if (!parse_input(text, &id)) return false;
  input::Event e;
  switch (id.kind) {
    case InputId::key:
      e.type = down ? input::kKeyDown : input::kKeyUp;
      e.key.scancode = static_cast<uint32_t>(id.code);
      e.key.keycode = static_cast<uint32_t>(SDL_GetKeyFromScancode(static_cast<SDL_Scancode>(id.code)));
      break;
    case InputId::mouse:
      e.type = down ? input::kMouseDown : input::kMouseUp;
      e.button.button = static_cast<uint8_t>(id.code);
      e.button.clicks = 1;
      e.button.x = g.harness_x;
      e.button.y = g.harness_y;
      break;
    case InputId::wheel:
      // A wheel notch has no release, so the up half is accepted and ignored.
      if (!down) return true;
      e.type = input::kWheel;
      e.wheel.y = static_cast<float>(id.code);
      break;
    default:
      return false;
  }
  input::queue_push(e);
  return true;
}

}  // namespace zolt::play
