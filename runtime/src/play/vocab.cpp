/*
 * Converts contexts, triggers, actions, pad sources, inputs and controller outputs to text and
 * back through constant tables. The name functions index a table with the enumerator and the
 * parsers turn a matching row back into one, so table order and enum values must move together.
 * Context names, action rows and option keys first go through the registered game's vocabulary,
 * asked for on each call, and fall back to the built-in words. Parsers build their result in
 * locals and store it only once the whole text is accepted. The one thing computed and kept is the
 * squashed scancode list, built when parse_input first needs it.
 */
#include "play/vocab.h"

#include <SDL_keyboard.h>

#include <array>
#include <cctype>

#include "core/game.h"
#include "play/game_tables.h"

// Key names go into controls.ini, so SDL's scancode names are part of the
// file format. Only SDL's two name lookups are used; neither needs SDL_Init.

namespace zolt::play {

// A name's position is its Ctx value: ctx_name indexes by it and match_names casts the index back.
// Moving a word would silently change what saved text means.
const char* const kCtxNames[kCtxCount] = {"all", "play", "alt", "map", "menu", "inspect"};
const char* const kTrigNames[kTrigCount] = {"press", "tap", "hold", "toggle", "doubletap"};
const char* const kPromptNames[kPromptCount] = {"switch",   "xbox",     "playstation", "steam",
                                                "steamdeck", "keyboard", "auto"};
// The position is also the bit number in a pad combination, so left_trigger at 6 stands for 1 << 6
// = 0x40.
const char* const kPadSrcNames[kPadSrcCount] = {
    "south",         "east",           "west",          "north",         "left_shoulder", "right_shoulder",
    "left_trigger",  "right_trigger",  "start",         "back",          "left_stick",    "right_stick",
    "dpad_up",       "dpad_down",      "dpad_left",     "dpad_right",    "right_paddle1", "left_paddle1",
    "right_paddle2", "left_paddle2",   "touchpad",      "touchpad_right",
};
const char* const kCornerNames[kCornerCount] = {"top_left", "top_right", "bottom_left", "bottom_right"};

// Row order decides the order output_text writes terms in, while `bit` is the console's own
// number, so the two need not run alike: DOWN comes before LEFT here although its bit is 15 and
// LEFT's is 12.
const ButtonTerm kButtonTerms[16] = {
    {"A", 0},      {"B", 1},     {"X", 2},    {"Y", 3},     {"L", 6},     {"R", 7},
    {"ZL", 8},     {"ZR", 9},    {"PLUS", 10}, {"MINUS", 11}, {"UP", 13},   {"DOWN", 15},
    {"LEFT", 12},  {"RIGHT", 14}, {"LSTICK", 4}, {"RSTICK", 5},
};
// output_text finds a term as stick * 4 + direction and parse_output pairs the same indices into
// axes, so both depend on this order.
const char* const kStickTerms[8] = {"LS_UP", "LS_DOWN", "LS_LEFT", "LS_RIGHT",
                                    "RS_UP", "RS_DOWN", "RS_LEFT", "RS_RIGHT"};

// Each row must sit at the index equal to its id: act_info looks rows up by position, while
// parse_act hands back the id stored in the row.
const ActInfo kActs[kActCount] = {
    {0, "none", ""},
    {1, "move_forward", "LS_UP"},
    {2, "move_back", "LS_DOWN"},
    {3, "move_left", "LS_LEFT"},
    {4, "move_right", "LS_RIGHT"},
    {5, "look_up", "RS_UP"},
    {6, "look_down", "RS_DOWN"},
    {7, "look_left", "RS_LEFT"},
    {8, "look_right", "RS_RIGHT"},
    {9, "primary", ""},
    {10, "target", ""},
    {11, "secondary", ""},
    {12, "jump", ""},
    {13, "alt_form", ""},
    {14, "look_hold", ""},
    {15, "map", ""},
    {16, "pause", ""},
    {17, "confirm", "A"},
    {18, "back", "B"},
    {19, "dpad_up", "UP"},
    {20, "dpad_down", "DOWN"},
    {21, "dpad_left", "LEFT"},
    {22, "dpad_right", "RIGHT"},
    {23, "set_a_1", ""},
    {24, "set_a_2", ""},
    {25, "set_a_3", ""},
    {26, "set_a_4", ""},
    {27, "set_b_1", ""},
    {28, "set_b_2", ""},
    {29, "set_b_3", ""},
    {30, "set_b_4", ""},
    {31, "set_a_next", ""},
    {32, "set_a_prev", ""},
    {33, "btn_a", "A"},
    {34, "btn_b", "B"},
    {35, "btn_x", "X"},
    {36, "btn_y", "Y"},
    {37, "btn_l", "L"},
    {38, "btn_r", "R"},
    {39, "btn_zl", "ZL"},
    {40, "btn_zr", "ZR"},
    {41, "btn_plus", "PLUS"},
    {42, "btn_minus", "MINUS"},
    {43, "btn_lstick", "LSTICK"},
    {44, "btn_rstick", "RSTICK"},
    {45, "mouse_mode", ""},
};

namespace {

// An extra spelling for an enumerator, with `value` being its number. Several names may share one
// value.
struct Alias {
  const char* name;
  uint8_t value;
};

// Holds the canonical names as well as the aliases, because parse_prompt_style searches this table
// alone. Entries are lower case with underscores to match normalised text, so "Steam-Deck" is
// found as "steam_deck".
constexpr Alias kPromptAliases[] = {
    {"switch", 0},           {"xbox", 1},      {"playstation", 2}, {"ps", 2},       {"ps4", 2},
    {"ps5", 2},              {"dualsense", 2}, {"steam", 3},       {"steamcontroller", 3},
    {"steam_controller", 3}, {"steamdeck", 4}, {"steam_deck", 4},  {"deck", 4},     {"keyboard", 5},
    {"kbm", 5},              {"keyboard_mouse", 5}, {"mouse", 5},  {"auto", 6},
};

// Console button names for the pad sources that carry them by default.
constexpr Alias kPadAliases[] = {
    {"l", 4}, {"r", 5}, {"zl", 6}, {"zr", 7}, {"plus", 8}, {"minus", 9}, {"lstick", 10}, {"rstick", 11},
};

// SDL 2's scancode limit; codes 1 to 511 are looked up, and 0 is SDL_SCANCODE_UNKNOWN.
constexpr int kScancodeCount = 512;

// The cast matters: std::isspace is undefined for negative values, which a plain char above 127
// can be.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
// Changes ASCII letters alone, whatever the locale, so file text reads the same on every system.
char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The result points into the caller's text and must not outlive it. Blank text gives an empty
// view.
std::string_view trim_view(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string lower(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = lower_char(c);
  return s;
}

// Lowers `text` only; `lower_word` must already be lower case or it can never match.
bool iequals(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (lower_char(text[i]) != lower_word[i]) return false;
  return true;
}

// Trimmed, lower-cased, "-" read as "_".
std::string normalise(std::string_view text) {
  std::string s = lower(trim_view(text));
  for (char& c : s)
    if (c == '-') c = '_';
  return s;
}

// Null when no game is registered, when it has no defaults, or when the defaults carry no names.
// Callers then use the built-in tables.
const GameVocab* vocab() {
  const game::GameDefaults* d = game_defaults();
  return d ? d->names : nullptr;
}

const char* const* ctx_names() {
  const GameVocab* v = vocab();
  return (v && v->ctx_names) ? v->ctx_names : kCtxNames;
}

const ActInfo* acts() {
  const GameVocab* v = vocab();
  return (v && v->acts) ? v->acts : kActs;
}

// Compares normalised text with the names as they stand, so a table entry holding upper case or
// "-" could never match. The index of the first match becomes the enumerator.
template <typename E>
bool match_names(std::string_view text, const char* const* names, size_t count, E* out) {
  const std::string key = normalise(text);
  for (size_t i = 0; i < count; ++i) {
    if (key == names[i]) {
      if (out) *out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

// The member pointer says which key to read, so one null check serves all six option keys.
const char* option_key(const char* GameVocab::*field, const char* builtin) {
  const GameVocab* v = vocab();
  return (v && v->*field) ? v->*field : builtin;
}

const char* scancode_name(int code) {
  if (code <= 0 || code >= kScancodeCount) return "";
  const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
  return name ? name : "";
}

// SDL's names squashed, computed once; empty where SDL has no name.
const std::array<std::string, kScancodeCount>& squashed_scancode_names() {
  // The local static is filled on the first call, and C++ makes that initialisation thread-safe.
  // Slot 0 stays empty.
  static const std::array<std::string, kScancodeCount> names = [] {
    std::array<std::string, kScancodeCount> n;
    for (int code = 1; code < kScancodeCount; ++code) n[code] = squash(scancode_name(code));
    return n;
  }();
  return names;
}

}  // namespace

// Asks for the game's info only once one is registered.
const game::GameDefaults* game_defaults() {
  if (!game::registered()) return nullptr;
  return game::info().defaults;
}

const game::GamePlay* game_play() {
  if (!game::registered()) return nullptr;
  return game::info().play;
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

// Inner gaps go too, so "Left Shift" becomes "leftshift". Line breaks and other white space stay.
std::string squash(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t') s.push_back(lower_char(c));
  return s;
}

// These lookups do no range check: the argument must be a real enumerator, since a larger number
// cast to the type would read past the table.
const char* ctx_name(Ctx c) { return ctx_names()[static_cast<size_t>(c)]; }
const char* trig_name(Trig t) { return kTrigNames[static_cast<size_t>(t)]; }
const char* prompt_style_name(PromptStyle p) { return kPromptNames[static_cast<size_t>(p)]; }
const char* pad_src_name(PadSrc p) { return kPadSrcNames[static_cast<size_t>(p)]; }
const char* corner_name(Corner c) { return kCornerNames[static_cast<size_t>(c)]; }
// Takes the row from the game's table if it has one, so the name and default output can differ
// from kActs.
const ActInfo& act_info(Act a) { return acts()[static_cast<size_t>(a)]; }

const char* key_alt_yaw() { return option_key(&GameVocab::key_alt_yaw, "alt_yaw"); }
const char* key_alt_pitch() { return option_key(&GameVocab::key_alt_pitch, "alt_pitch"); }
const char* key_wheel_cycles() { return option_key(&GameVocab::key_wheel_cycles, "wheel_cycles"); }
const char* key_alt_orbit() { return option_key(&GameVocab::key_alt_orbit, "alt_orbit"); }
const char* key_alt_camera() { return option_key(&GameVocab::key_alt_camera, "alt_camera"); }
const char* key_alt_sens() { return option_key(&GameVocab::key_alt_sens, "alt_sensitivity"); }

// Walks the sources in enum order except that 9 comes before 8, so bits 0x300 give "back+start".
// Bits above 21 have no name and are skipped; if nothing is left the text is "none", which
// parse_pad_combo reads as 0.
std::string pad_combo_text(uint32_t bits) {
  static constexpr uint8_t kOrder[kPadSrcCount] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 8, 10,
                                                   11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  std::string text;
  for (uint8_t src : kOrder) {
    if (!(bits & (1u << src))) continue;
    if (!text.empty()) text += '+';
    text += kPadSrcNames[src];
  }
  return text.empty() ? "none" : text;
}

// Writes buttons in table order, then the left stick and the right. Buttons 0x41 with left_y at 1
// give "A+L+LS_UP".
std::string output_text(const Output& out) {
  std::string text;
  auto add = [&text](const char* term) {
    if (!text.empty()) text += '+';
    text += term;
  };
  for (const ButtonTerm& t : kButtonTerms)
    if (out.buttons & (uint64_t{1} << t.bit)) add(t.term);
  const float sticks[2][2] = {{out.left_x, out.left_y}, {out.right_x, out.right_y}};
  for (int s = 0; s < 2; ++s) {
    const float x = sticks[s][0];
    const float y = sticks[s][1];
    // Only the sign is written. A half tilt of 0.5 becomes LS_UP, which parse_output reads back as
    // a full 1.
    if (y > 0) add(kStickTerms[s * 4 + 0]);
    if (y < 0) add(kStickTerms[s * 4 + 1]);
    if (x < 0) add(kStickTerms[s * 4 + 2]);
    if (x > 0) add(kStickTerms[s * 4 + 3]);
  }
  return text.empty() ? "none" : text;
}

// Gives the spelling that parse_input accepts, such as "Mouse3" or "WheelUp". An empty text means
// no input, or a key SDL has no name for.
std::string input_name(const InputId& input) {
  switch (input.kind) {
    case InputId::key:
      return scancode_name(input.code);
    case InputId::mouse:
      return "Mouse" + std::to_string(input.code);
    case InputId::wheel:
      return input.code >= 1 ? "WheelUp" : "WheelDown";
    default:
      return "";
  }
}

// Searches one table, so when a game renames the contexts the built-in words are no longer
// accepted.
bool parse_ctx(std::string_view text, Ctx* out) { return match_names(text, ctx_names(), kCtxCount, out); }

bool parse_trig(std::string_view text, Trig* out) {
  // The table has "doubletap"; this admits "double_tap" and, after normalising, "double-tap".
  if (normalise(text) == "double_tap") {
    if (out) *out = Trig::doubletap;
    return true;
  }
  return match_names(text, kTrigNames, kTrigCount, out);
}

bool parse_prompt_style(std::string_view text, PromptStyle* out) {
  const std::string key = normalise(text);
  for (const Alias& a : kPromptAliases) {
    if (key == a.name) {
      if (out) *out = static_cast<PromptStyle>(a.value);
      return true;
    }
  }
  return false;
}

bool parse_pad_src(std::string_view text, PadSrc* out) { return match_names(text, kPadSrcNames, kPadSrcCount, out); }

bool parse_corner(std::string_view text, Corner* out) { return match_names(text, kCornerNames, kCornerCount, out); }

bool parse_act(std::string_view text, Act* out) {
  const std::string key = normalise(text);
  const ActInfo* table = acts();
  for (size_t i = 0; i < kActCount; ++i) {
    if (key == table[i].name) {
      // Uses the row's id rather than its index, unlike match_names.
      if (out) *out = static_cast<Act>(table[i].id);
      return true;
    }
  }
  return false;
}

// Reads pieces joined by "+" into a bit set: "L+ZR" gives 1 << 4 | 1 << 7 = 0x90. A repeated piece
// changes nothing. One unknown or empty piece, as in "l+", refuses the whole text, and so does
// "none" among other pieces.
bool parse_pad_combo(std::string_view text, uint32_t* out) {
  const std::string_view all = trim_view(text);
  if (all.empty() || iequals(all, "none")) {
    if (out) *out = 0;
    return true;
  }
  uint32_t bits = 0;
  size_t start = 0;
  while (true) {
    const size_t plus = all.find('+', start);
    const std::string_view piece = all.substr(start, plus == std::string_view::npos ? all.size() - start : plus - start);
    PadSrc src;
    if (parse_pad_src(piece, &src)) {
      bits |= 1u << static_cast<uint32_t>(src);
    } else {
      std::string key = normalise(piece);
      // Lets the action-style spelling through: "btn_zl" becomes "zl" and sets bit 6. The prefix
      // is dropped only for the alias search, after the plain source names have failed.
      if (key.rfind("btn_", 0) == 0) key.erase(0, 4);
      bool found = false;
      for (const Alias& a : kPadAliases) {
        if (key == a.name) {
          bits |= 1u << a.value;
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (out) *out = bits;
  return true;
}

// Reads the grammar output_text writes, in any letter case but with "-" not taken for "_". Blank
// text and "none" succeed with an all-zero output. `out` is replaced as a whole, and only after
// the last term has been accepted.
bool parse_output(std::string_view text, Output* out, std::string* error) {
  const std::string_view all = trim_view(text);
  if (all.empty() || iequals(all, "none")) {
    if (out) *out = Output{};
    return true;
  }
  uint64_t buttons = 0;
  // Flags rather than sums, so naming a direction twice still gives a deflection of 1.
  bool dirs[8] = {};
  size_t start = 0;
  while (true) {
    const size_t plus = all.find('+', start);
    const std::string_view piece =
        trim_view(all.substr(start, plus == std::string_view::npos ? all.size() - start : plus - start));
    // Catches a leading, doubled or trailing "+". For the trailing one `start` equals the text's
    // size, which substr accepts and answers with an empty view.
    if (piece.empty()) {
      if (error) *error = "empty term in output '" + std::string(all) + "'";
      return false;
    }
    std::string upper(piece);
    for (char& c : upper) c = upper_char(c);
    bool found = false;
    for (const ButtonTerm& t : kButtonTerms) {
      if (upper == t.term) {
        buttons |= uint64_t{1} << t.bit;
        found = true;
        break;
      }
    }
    for (int i = 0; i < 8 && !found; ++i) {
      if (upper == kStickTerms[i]) {
        dirs[i] = true;
        found = true;
      }
    }
    if (!found) {
      if (error) *error = "unknown output term '" + std::string(piece) + "'";
      return false;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (out) {
    // The arguments are kStickTerms indices: axis(3, 2) is LS_RIGHT minus LS_LEFT. Opposite
    // directions together cancel to 0.
    auto axis = [&dirs](int positive, int negative) {
      return static_cast<float>((dirs[positive] ? 1 : 0) - (dirs[negative] ? 1 : 0));
    };
    out->buttons = buttons;
    out->left_x = axis(3, 2);
    out->left_y = axis(0, 1);
    out->right_x = axis(7, 6);
    out->right_y = axis(4, 5);
  }
  return true;
}

// Tries mouse and wheel words first, then SDL's own key names, then a looser match without spaces.
// Buttons run from 1 to 5; "mouse6" goes on to the key lookups like any other word.
bool parse_input(std::string_view text, InputId* out) {
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return false;
  const std::string low = lower(trimmed);
  InputId id;
  if (low.size() == 6 && low.compare(0, 5, "mouse") == 0 && low[5] >= '1' && low[5] <= '5') {
    id = {InputId::mouse, low[5] - '0'};
  } else if (low == "wheelup") {
    id = {InputId::wheel, 1};
  } else if (low == "wheeldown") {
    id = {InputId::wheel, -1};
  } else if (const SDL_Scancode sc = SDL_GetScancodeFromName(trimmed.c_str()); sc != SDL_SCANCODE_UNKNOWN) {
    id = {InputId::key, static_cast<int32_t>(sc)};
  } else {
    // Accepts key names written without their spaces, such as "leftshift", by squashing both
    // sides. If two SDL names squash alike, the lowest scancode wins.
    const std::string key = squash(trimmed);
    const auto& names = squashed_scancode_names();
    int found = 0;
    for (int code = 1; code < kScancodeCount && !found; ++code)
      if (!names[code].empty() && names[code] == key) found = code;
    if (!found) return false;
    id = {InputId::key, found};
  }
  if (out) *out = id;
  return true;
}

}  // namespace zolt::play
