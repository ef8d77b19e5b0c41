// Play mode's words: the enumerations that controls.ini, the settings pages,
// the game's factory text and the log name, and the functions that turn each
// into its text and back. Parsers return true on success, write through an
// optional out pointer and leave it untouched on failure; the caller words
// the failure (only the output parser has an error text of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zolt::game {
struct GameDefaults;
struct GamePlay;
}  // namespace zolt::game

namespace zolt::play {

enum class Ctx : uint8_t { all = 0, play = 1, alt = 2, map = 3, menu = 4, inspect = 5 };
enum class Trig : uint8_t { press = 0, tap = 1, hold = 2, toggle = 3, doubletap = 4 };
// `switch` is a keyword, hence the trailing underscores; the texts are plain.
enum class PromptStyle : uint8_t {
  switch_ = 0,
  xbox = 1,
  playstation = 2,
  steam = 3,
  steamdeck = 4,
  keyboard = 5,
  auto_ = 6,
};
enum class Corner : uint8_t { top_left = 0, top_right = 1, bottom_left = 2, bottom_right = 3 };
enum class PadSrc : uint8_t {
  south = 0,
  east = 1,
  west = 2,
  north = 3,
  left_shoulder = 4,
  right_shoulder = 5,
  left_trigger = 6,
  right_trigger = 7,
  start = 8,
  back = 9,
  left_stick = 10,
  right_stick = 11,
  dpad_up = 12,
  dpad_down = 13,
  dpad_left = 14,
  dpad_right = 15,
  right_paddle1 = 16,
  left_paddle1 = 17,
  right_paddle2 = 18,
  left_paddle2 = 19,
  touchpad = 20,
  touchpad_right = 21,
};

enum class Act : uint8_t {
  none = 0,
  move_forward,
  move_back,
  move_left,
  move_right,
  look_up,
  look_down,
  look_left,
  look_right,
  primary,
  target,
  secondary,
  jump,
  alt_form,
  look_hold,
  map,
  pause,
  confirm,
  back,
  dpad_up,
  dpad_down,
  dpad_left,
  dpad_right,
  set_a_1,
  set_a_2,
  set_a_3,
  set_a_4,
  set_b_1,
  set_b_2,
  set_b_3,
  set_b_4,
  set_a_next,
  set_a_prev,
  btn_a,
  btn_b,
  btn_x,
  btn_y,
  btn_l,
  btn_r,
  btn_zl,
  btn_zr,
  btn_plus,
  btn_minus,
  btn_lstick,
  btn_rstick,
  mouse_mode,
};

inline constexpr size_t kCtxCount = 6;
inline constexpr size_t kTrigCount = 5;
inline constexpr size_t kPromptCount = 7;
inline constexpr size_t kCornerCount = 4;
inline constexpr size_t kPadSrcCount = 22;
inline constexpr size_t kActCount = 46;

extern const char* const kCtxNames[kCtxCount];
extern const char* const kTrigNames[kTrigCount];
extern const char* const kPromptNames[kPromptCount];
extern const char* const kPadSrcNames[kPadSrcCount];
extern const char* const kCornerNames[kCornerCount];

// set_a_1 .. set_a_prev select the game's sets through pulses and never
// press anything through their bindings.
inline constexpr bool is_set_act(Act a) { return a >= Act::set_a_1 && a <= Act::set_a_prev; }

// One host input. Ordered by kind, then by code as a signed number.
struct InputId {
  enum Kind : uint8_t { none = 0, key = 1, mouse = 2, wheel = 3 };
  uint8_t kind = none;
  // Key: SDL scancode; mouse: button 1..5 (1 left, 2 middle, 3 right);
  // wheel: +1 up, -1 down.
  int32_t code = 0;

  friend constexpr bool operator==(const InputId& a, const InputId& b) { return a.kind == b.kind && a.code == b.code; }
  friend constexpr bool operator<(const InputId& a, const InputId& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.code < b.code;
  }
};

// What an action produces on the emulated controller. Sticks run -1..1,
// y up and x right positive.
struct Output {
  uint64_t buttons = 0;  // console button bits, as in kButtonTerms
  float left_x = 0;
  float left_y = 0;
  float right_x = 0;
  float right_y = 0;

  friend bool operator==(const Output&, const Output&) = default;
};

struct ButtonTerm {
  const char* term;
  uint8_t bit;
};
// In writing order.
extern const ButtonTerm kButtonTerms[16];
// LS_UP, LS_DOWN, LS_LEFT, LS_RIGHT, then the same four of the right stick.
extern const char* const kStickTerms[8];

struct ActInfo {
  uint32_t id;
  const char* name;
  const char* output;  // default console output in the output grammar; "" for none
};
extern const ActInfo kActs[kActCount];

// A game's renaming of the vocabulary; any null field keeps the built-in one.
struct GameVocab {
  const ActInfo* acts;             // kActCount rows laid out like kActs
  const char* const* ctx_names;    // kCtxCount names in Ctx order
  const void* unused[2];
  const char* key_alt_yaw;
  const char* key_alt_pitch;
  const char* key_wheel_cycles;
  const char* key_alt_orbit;
  const char* key_alt_camera;
  const char* key_alt_sens;
};

// The registered game's tables, or null when no game is registered or it
// gives none.
const game::GameDefaults* game_defaults();
const game::GamePlay* game_play();

// The text without isspace characters at either end.
std::string trim(std::string_view text);
// Lower case with every space and tab removed.
std::string squash(std::string_view text);

const char* ctx_name(Ctx c);
const char* trig_name(Trig t);
const char* prompt_style_name(PromptStyle p);
const char* pad_src_name(PadSrc p);
const char* corner_name(Corner c);
const ActInfo& act_info(Act a);

// Option keys of controls.ini that a game may rename.
const char* key_alt_yaw();
const char* key_alt_pitch();
const char* key_wheel_cycles();
const char* key_alt_orbit();
const char* key_alt_camera();
const char* key_alt_sens();

// A pad combination is a bit set over PadSrc; back is written before start.
std::string pad_combo_text(uint32_t bits);
std::string output_text(const Output& out);
std::string input_name(const InputId& input);

bool parse_ctx(std::string_view text, Ctx* out);
bool parse_trig(std::string_view text, Trig* out);
bool parse_prompt_style(std::string_view text, PromptStyle* out);
bool parse_pad_src(std::string_view text, PadSrc* out);
bool parse_corner(std::string_view text, Corner* out);
bool parse_act(std::string_view text, Act* out);
bool parse_pad_combo(std::string_view text, uint32_t* out);
// `error` (may be null) receives the reason on failure only.
bool parse_output(std::string_view text, Output* out, std::string* error);
bool parse_input(std::string_view text, InputId* out);

}  // namespace zolt::play
