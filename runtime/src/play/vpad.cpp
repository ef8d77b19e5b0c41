/*
 * Runs text commands that attach one virtual SDL game controller, move its controls, feed it
 * motion samples and detach it. vpad_command splits the text into words, run picks the handler by
 * verb and word count, and the handlers act on a single process-wide pad record. Buttons and axes
 * go to SDL's virtual joystick, while motion samples stay in the record until the platform layer
 * asks through sensor_seam. Rumble comes the other way, from SDL's callback into the record, where
 * vpad_rumble reads it. A pad must be attached before its controls or sensors can be set.
 */
#include "play/vpad.h"

#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "window/platform.h"

namespace zolt::play {
namespace {

constexpr const char* kVpadTag = "vpad";

// A controller identity that attach accepts by name; the two ids are what the virtual device
// reports to SDL.
struct Kind {
  const char* name;
  uint16_t vendor;
  uint16_t product;
};
constexpr Kind kKinds[] = {
    {"xbox", 0x045E, 0x028E},
    {"ps4", 0x054C, 0x09CC},
    {"ps5", 0x054C, 0x0CE6},
    {"switch", 0x057E, 0x2009},
};

// `axis` is SDL's game controller axis number, and `trigger` selects an input range of 0 to 1
// instead of -1 to 1.
struct Axis {
  const char* name;
  int axis;
  bool trigger;
};
constexpr Axis kAxes[] = {{"lx", 0, false}, {"ly", 1, false}, {"rx", 2, false},
                          {"ry", 3, false}, {"lt", 4, true},  {"rt", 5, true}};

// Numbers follow SDL's game controller button order and must stay below the button count that
// attach declares.
struct Button {
  const char* name;
  int button;
};
constexpr Button kButtons[] = {{"south", 0},     {"east", 1},       {"west", 2},  {"north", 3},   {"back", 4},
                               {"guide", 5},     {"start", 6},      {"lstick", 7}, {"rstick", 8},  {"lshoulder", 9},
                               {"rshoulder", 10}, {"up", 11},       {"down", 12}, {"left", 13},   {"right", 14}};

// The lock guards every other field. The record owns the open joystick, which vpad_detach closes.
struct Pad {
  std::mutex lock;
  bool attached = false;  // SDL 2 counts instance ids from 0
  uint32_t id = 0;
  SDL_Joystick* joystick = nullptr;
  uint32_t rumble_low = 0;
  uint32_t rumble_high = 0;
  uint64_t rumble_calls = 0;
  // SDL 2 has no virtual sensors: the last samples, read through the
  // platform's sensor seam.
  bool has_accel = false;
  // Set separately by the two sensor commands; sensor_seam reports nothing until both have
  // arrived.
  bool has_gyro = false;
  float accel[3] = {};
  float gyro[3] = {};
};

Pad& pad() {
  static Pad p;
  return p;
}

// Counts every call but logs only when an amplitude changes, so a game repeating the same rumble
// does not flood the log. The 0 tells SDL the rumble worked.
int vpad_rumble_cb(void*, Uint16 low, Uint16 high) {
  Pad& p = pad();
  bool changed = false;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    ++p.rumble_calls;
    if (low != p.rumble_low || high != p.rumble_high) {
      p.rumble_low = low;
      p.rumble_high = high;
      changed = true;
    }
  }
  if (changed) logf(LogLevel::info, kVpadTag, "vpad rumble low=%u high=%u", unsigned{low}, unsigned{high});
  return 0;
}

// False leaves both arrays untouched: the id belongs to another device, no pad is attached, or one
// of the samples is still missing.
bool sensor_seam(uint32_t id, float accel[3], float gyro[3]) {
  Pad& p = pad();
  std::lock_guard<std::mutex> hold(p.lock);
  if (!p.attached || id != p.id || !p.has_accel || !p.has_gyro) return false;
  std::memcpy(accel, p.accel, sizeof p.accel);
  std::memcpy(gyro, p.gyro, sizeof p.gyro);
  return true;
}

SDL_Joystick* vpad_current_joy() {
  std::lock_guard<std::mutex> hold(pad().lock);
  return pad().joystick;
}

// SDL detaches by device index, which shifts as devices come and go, so the index is looked up
// from the lasting instance id when needed.
int device_index_of(uint32_t id) {
  for (int i = 0; i < SDL_NumJoysticks(); ++i)
    if (SDL_JoystickGetDeviceInstanceID(i) == static_cast<SDL_JoystickID>(id)) return i;
  return -1;
}

// Empties the record under the lock, then does the SDL work with the lock released: SDL can call
// vpad_rumble_cb, which takes the same non-recursive mutex. Calling it with no pad does nothing.
void vpad_detach() {
  Pad& p = pad();
  uint32_t id = 0;
  bool attached = false;
  SDL_Joystick* joystick = nullptr;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    id = p.id;
    attached = p.attached;
    joystick = p.joystick;
    p.attached = false;
    p.id = 0;
    p.joystick = nullptr;
    p.has_accel = p.has_gyro = false;
  }
  if (!attached && !joystick) return;
  const int index = attached ? device_index_of(id) : -1;
  if (joystick) SDL_JoystickClose(joystick);
  if (attached && (index < 0 || SDL_JoystickDetachVirtual(index) != 0))
    logf(LogLevel::warning, kVpadTag, "vpad detach failed: %s", index < 0 ? "the pad is not listed" : SDL_GetError());
  SDL_JoystickUpdate();
  logf(LogLevel::info, kVpadTag, "vpad detached");
}

// The whole word must be a finite number.
bool vpad_parse_float(const std::string& word, float* out) {
  // Needed because strtof on an empty word stops at its start, which is also its end, and the
  // check below would accept it as 0.
  if (word.empty()) return false;
  char* end = nullptr;
  const float v = std::strtof(word.c_str(), &end);
  // Refuses trailing text as in "0.5x", and "nan", "inf" or an overflowing "1e99".
  if (end != word.c_str() + word.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

const Button* vpad_find_button(const std::string& name) {
  for (const Button& b : kButtons)
    if (name == b.name) return &b;
  return nullptr;
}

// An unknown kind is refused before anything changes, so the current pad stays. Once past
// vpad_detach, a failure leaves no pad attached.
bool attach(const std::string& kind_name) {
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds)
    if (kind_name == k.name) kind = &k;
  if (!kind) return false;
  if ((SDL_WasInit(SDL_INIT_JOYSTICK) & SDL_INIT_JOYSTICK) == 0 && SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) {
    logf(LogLevel::warning, kVpadTag, "vpad attach failed: %s", SDL_GetError());
    return false;
  }
  // The record holds one pad, so the old one must be released before its handle and id are
  // overwritten.
  vpad_detach();
  SDL_VirtualJoystickDesc desc;
  // Fields not set below, including the other callbacks, are then zero or null.
  std::memset(&desc, 0, sizeof desc);
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = 6;
  desc.nbuttons = 26;
  desc.vendor_id = kind->vendor;
  desc.product_id = kind->product;
  desc.name = "zolt virtual pad";
  desc.Rumble = vpad_rumble_cb;
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  if (index < 0) {
    logf(LogLevel::warning, kVpadTag, "vpad attach failed: %s", SDL_GetError());
    return false;
  }
  SDL_Joystick* joystick = SDL_JoystickOpen(index);
  if (!joystick) {
    logf(LogLevel::warning, kVpadTag, "vpad open failed: %s", SDL_GetError());
    // Takes the device back out of SDL's list, since the record does not know it yet and
    // vpad_detach could not remove it.
    SDL_JoystickDetachVirtual(index);
    SDL_JoystickUpdate();
    return false;
  }
  const uint32_t id = static_cast<uint32_t>(SDL_JoystickInstanceID(joystick));
  {
    std::lock_guard<std::mutex> hold(pad().lock);
    pad().attached = true;
    pad().id = id;
    pad().joystick = joystick;
    pad().rumble_low = pad().rumble_high = 0;
    pad().rumble_calls = 0;
  }
  // Stays installed after a detach; sensor_seam then answers false because `attached` is clear.
  platform::detail::set_sensor_seam(sensor_seam);
  SDL_JoystickUpdate();
  logf(LogLevel::info, kVpadTag, "vpad attached %s (%04x:%04x) id=%u", kind->name, kind->vendor, kind->product, id);
  return true;
}

bool axis(const std::string& name, const std::string& value) {
  const Axis* a = nullptr;
  for (const Axis& x : kAxes)
    if (name == x.name) a = &x;
  float v = 0;
  if (!a || !vpad_parse_float(value, &v)) return false;
  double raw = 0;
  if (a->trigger) {
    if (v < 0 || v > 1) return false;
    // Stretches 0..1 over the full signed range: 0 gives -32768, a released trigger, and 1 gives
    // 32767.
    raw = v * 65535.0 - 32768.0;
  } else {
    if (std::fabs(v) > 1) return false;
    // The signed 16-bit range is uneven, so each side has its own factor: -1 gives -32768, 1 gives
    // 32767, and 0.5 gives 16383.5, rounded to 16384.
    raw = v < 0 ? v * 32768.0 : v * 32767.0;
  }
  const long rounded = std::lround(raw);
  const Sint16 set = static_cast<Sint16>(rounded < -32768 ? -32768 : rounded > 32767 ? 32767 : rounded);
  SDL_Joystick* joystick = vpad_current_joy();
  return joystick && SDL_JoystickSetVirtualAxis(joystick, a->axis, set) == 0;
}

bool button(const std::string& name, const std::string& value) {
  const Button* b = vpad_find_button(name);
  if (!b || (value != "0" && value != "1")) return false;
  SDL_Joystick* joystick = vpad_current_joy();
  return joystick && SDL_JoystickSetVirtualButton(joystick, b->button, value == "1" ? 1 : 0) == 0;
}

// Needs four words, which run checks: the verb, then x, y and z from index 1. All three are parsed
// before the record is touched, so a bad number keeps the old sample.
bool sensor(bool gyro, const std::vector<std::string>& words) {
  float v[3];
  for (int i = 0; i < 3; ++i)
    if (!vpad_parse_float(words[static_cast<size_t>(i) + 1], &v[i])) return false;
  Pad& p = pad();
  std::lock_guard<std::mutex> hold(p.lock);
  if (!p.joystick) return false;
  std::memcpy(gyro ? p.gyro : p.accel, v, sizeof v);
  (gyro ? p.has_gyro : p.has_accel) = true;
  return true;
}

// Word counts must match exactly; an extra word rejects the command. "attach" alone means the xbox
// kind.
bool run(const std::vector<std::string>& w) {
  if (w.empty()) return false;
  const std::string& verb = w[0];
  if (verb == "attach" && (w.size() == 1 || w.size() == 2)) return attach(w.size() == 2 ? w[1] : "xbox");
  if (verb == "detach" && w.size() == 1) {
    vpad_detach();
    return true;
  }
  if (verb == "button" && w.size() == 3) return button(w[1], w[2]);
  if (verb == "axis" && w.size() == 3) return axis(w[1], w[2]);
  if ((verb == "accel" || verb == "gyro") && w.size() == 4) return sensor(verb == "gyro", w);
  return false;
}

}  // namespace

bool vpad_command(const char* text) {
  if (!text) return false;
  std::vector<std::string> words;
  std::string_view rest(text);
  while (!rest.empty()) {
    // Skips runs of spaces, so "axis  lx 0.5" still gives three words. Tabs are not separators and
    // stay inside a word.
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find(' ');
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (run(words)) return true;
  logf(LogLevel::warning, kVpadTag, "vpad command rejected: '%s'", text);
  return false;
}

void vpad_shutdown() { vpad_detach(); }

// Copies all three values under one lock so they belong together. They outlast a detach and
// restart at the next attach.
VpadRumble vpad_rumble() {
  std::lock_guard<std::mutex> hold(pad().lock);
  return {pad().rumble_calls, pad().rumble_low, pad().rumble_high};
}

// Check the result, not the id: 0 is written when no pad is attached, yet it is also a valid SDL
// instance id.
bool vpad_id(uint32_t* id) {
  std::lock_guard<std::mutex> hold(pad().lock);
  if (id) *id = pad().id;
  return pad().attached;
}

}  // namespace zolt::play
