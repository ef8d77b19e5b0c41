// Play mode's words: every name reads back as itself, the aliases and
// spellings players type read as the intended value, failures leave the
// out value alone, and the key names stored in controls.ini keep their
// scancodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/game.h"
#include "play/game_tables.h"
#include "play/play.h"
#include "play/vocab.h"

namespace {

using namespace zolt::play;

// Checks that the text forms of contexts, actions, triggers, inputs, outputs and pad combinations
// agree in both directions: a value is turned into its name, parsed, and compared with the start.
// Tables then cover accepted spellings and refused ones, with the out value seeded beforehand so
// that an unwanted write shows. Two tests touch state shared by the whole process, the registered
// game and the configuration. Both clear it at the end, because the other tests expect the
// built-in words.
TEST(PlayVocab, EveryEnumeratorReadsBackFromItsName) {
  for (size_t i = 0; i < kCtxCount; ++i) {
    Ctx c{};
    ASSERT_TRUE(parse_ctx(ctx_name(static_cast<Ctx>(i)), &c)) << i;
    EXPECT_EQ(static_cast<size_t>(c), i);
  }
  for (size_t i = 0; i < kTrigCount; ++i) {
    Trig t{};
    ASSERT_TRUE(parse_trig(trig_name(static_cast<Trig>(i)), &t)) << i;
    EXPECT_EQ(static_cast<size_t>(t), i);
  }
  for (size_t i = 0; i < kPromptCount; ++i) {
    PromptStyle p{};
    ASSERT_TRUE(parse_prompt_style(prompt_style_name(static_cast<PromptStyle>(i)), &p)) << i;
    EXPECT_EQ(static_cast<size_t>(p), i);
  }
  for (size_t i = 0; i < kCornerCount; ++i) {
    Corner c{};
    ASSERT_TRUE(parse_corner(corner_name(static_cast<Corner>(i)), &c)) << i;
    EXPECT_EQ(static_cast<size_t>(c), i);
  }
  for (size_t i = 0; i < kPadSrcCount; ++i) {
    PadSrc p{};
    ASSERT_TRUE(parse_pad_src(pad_src_name(static_cast<PadSrc>(i)), &p)) << i;
    EXPECT_EQ(static_cast<size_t>(p), i);
  }
  for (size_t i = 0; i < kActCount; ++i) {
    const ActInfo& row = act_info(static_cast<Act>(i));
    // The table is indexed by the enumerator, so its rows must stand in the enumerator's order.
    EXPECT_EQ(row.id, i);
    Act a{};
    ASSERT_TRUE(parse_act(row.name, &a)) << row.name;
    EXPECT_EQ(static_cast<size_t>(a), i);
  }
}

TEST(PlayVocab, EveryDefaultOutputParsesAndWritesBackTheSame) {
  for (const ActInfo& row : kActs) {
    Output o;
    ASSERT_TRUE(parse_output(row.output, &o, nullptr)) << row.name;
    // The text must come back unchanged, so a default in the table has to be spelled and ordered
    // the way output_text writes it. An action with an empty default is written as "none".
    EXPECT_EQ(output_text(o), row.output[0] ? row.output : "none") << row.name;
  }
}

// Each of the 24 terms alone and with every other: the text reads back as
// the same output (naming both ends of an axis centres it, so those pairs
// are compared after the round trip).
TEST(PlayVocab, OutputsOfTermsAndPairsRoundTrip) {
  std::vector<std::string> terms;
  for (const ButtonTerm& t : kButtonTerms) terms.push_back(t.term);
  for (const char* t : kStickTerms) terms.push_back(t);
  ASSERT_EQ(terms.size(), 24u);
  // The 24 single terms plus 24 * 23 / 2 = 276 pairs make 300 texts. Starting j at i + 1 leaves
  // out doubled terms and the same pair in reverse.
  std::vector<std::string> texts = terms;
  for (size_t i = 0; i < terms.size(); ++i)
    for (size_t j = i + 1; j < terms.size(); ++j) texts.push_back(terms[i] + "+" + terms[j]);
  for (const std::string& text : texts) {
    Output first;
    ASSERT_TRUE(parse_output(text, &first, nullptr)) << text;
    Output again;
    ASSERT_TRUE(parse_output(output_text(first), &again, nullptr)) << text;
    // Outputs are compared and not texts, since the writer uses its own order and drops an axis
    // whose two ends cancel.
    EXPECT_EQ(again, first) << text << " wrote " << output_text(first);
  }
  for (const ButtonTerm& t : kButtonTerms) {
    Output o;
    ASSERT_TRUE(parse_output(t.term, &o, nullptr));
    // The shifted one is 64 bits wide like the button mask, so a bit number above 31 would still
    // be valid.
    EXPECT_EQ(o.buttons, uint64_t{1} << t.bit) << t.term;
  }
}

TEST(PlayVocab, PadCombinationsOfUpToThreeSourcesRoundTrip) {
  // Letting b equal a and c equal b brings in single sources and pairs: a = b = c sets one bit.
  // The shifts need kPadSrcCount to stay within 32.
  for (uint32_t a = 0; a < kPadSrcCount; ++a)
    for (uint32_t b = a; b < kPadSrcCount; ++b)
      for (uint32_t c = b; c < kPadSrcCount; ++c) {
        const uint32_t bits = (1u << a) | (1u << b) | (1u << c);
        uint32_t back = 0;
        ASSERT_TRUE(parse_pad_combo(pad_combo_text(bits), &back)) << pad_combo_text(bits);
        ASSERT_EQ(back, bits) << pad_combo_text(bits);
      }
  EXPECT_EQ(pad_combo_text(0), "none");
  // Seeded with 7 so that reading "none" has to write the zero.
  uint32_t zero = 7;
  ASSERT_TRUE(parse_pad_combo(pad_combo_text(0), &zero));
  EXPECT_EQ(zero, 0u);
}

TEST(PlayVocab, InputsRoundTripThroughTheirNames) {
  std::vector<InputId> inputs;
  for (int b = 1; b <= 5; ++b) inputs.push_back({InputId::mouse, b});
  inputs.push_back({InputId::wheel, 1});
  inputs.push_back({InputId::wheel, -1});
  int named = 0;
  for (int code = 1; code < 512; ++code) {
    const InputId key{InputId::key, code};
    // Many scancodes have no name. They cannot be stored as text, so there is nothing to read
    // back.
    if (input_name(key).empty()) continue;
    inputs.push_back(key);
    ++named;
  }
  // Guards the loop below: if key names stopped working, every key would be skipped and the rest
  // would still pass.
  EXPECT_GT(named, 100);
  // SDL gives two scancodes one name ("Return"); the name reads as the
  // first, which writes the same text.
  int shared = 0;
  for (const InputId& in : inputs) {
    InputId back{};
    ASSERT_TRUE(parse_input(input_name(in), &back)) << input_name(in);
    EXPECT_EQ(input_name(back), input_name(in));
    // Only inputs whose name belongs to an earlier code get past this line; they must be keys, and
    // at most one may exist.
    if (back == in) continue;
    ++shared;
    EXPECT_EQ(back.kind, InputId::key) << input_name(in);
    EXPECT_LT(back.code, in.code) << input_name(in);
  }
  EXPECT_LE(shared, 1);
}

// Names the factory controls text and the defaults use, with the scancode
// each must keep: a renamed key in another SDL would drop bindings silently.
TEST(PlayVocab, KeyNamesStoredInControlsFilesKeepTheirScancodes) {
  struct Pin {
    std::string name;
    int code;
  };
  std::vector<Pin> pins = {
      {"Return", 40},       {"Escape", 41},     {"Backspace", 42},  {"Tab", 43}, {"Space", 44},
      {"F2", 59},           {"Right", 79},      {"Left", 80},       {"Down", 81}, {"Up", 82},
      {"Keypad Enter", 88}, {"Left Ctrl", 224}, {"Left Shift", 225},
  };
  for (char c = 'A'; c <= 'Z'; ++c) pins.push_back({std::string(1, c), 4 + (c - 'A')});
  // The digit codes run from 1 to 9 as 30 to 38, and 0 follows the 9 with 39, so it cannot be part
  // of this loop. The letters are contiguous, from A at 4 to Z at 29.
  for (char c = '1'; c <= '9'; ++c) pins.push_back({std::string(1, c), 30 + (c - '1')});
  pins.push_back({"0", 39});
  for (const Pin& p : pins) {
    EXPECT_EQ(input_name({InputId::key, p.code}), p.name) << p.code;
    InputId in{};
    ASSERT_TRUE(parse_input(p.name, &in)) << p.name;
    EXPECT_EQ(in, (InputId{InputId::key, p.code})) << p.name;
  }
}

// Blanks and tabs may be missing, added or swapped for each other, inside the name as well as
// around it: "KEYPAD   ENTER" and "  keypadenter " both give 88.
TEST(PlayVocab, KeyNamesDifferingOnlyInCaseSpacesOrTabsStillRead) {
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"leftshift", 225}, {"LEFTSHIFT", 225}, {"left shift", 225}, {"Left\tShift", 225},
      {"  keypadenter ", 88}, {"KEYPAD   ENTER", 88}, {"return", 40}, {"f2", 59},
  };
  for (const Case& c : cases) {
    InputId in{};
    ASSERT_TRUE(parse_input(c.text, &in)) << c.text;
    EXPECT_EQ(in, (InputId{InputId::key, c.code})) << c.text;
  }
}

// The spellings players write, each with the value it must read as (or a
// failure that leaves the out value as it was).
TEST(PlayVocab, SpellingsReadAsIntendedAndFailuresLeaveTheOutValue) {
  // The first field picks the parser and the second is its input. Hyphens and underscores are
  // interchangeable in "double_tap", but an inner space is not accepted. In the combination rows
  // 0x300 is bits 8 and 9, which back+start and minus+plus both name; an empty term, as in
  // "back++start", fails the whole text.
  struct Case {
    const char* what;
    const char* text;
    bool ok;
    int want;  // the enumerator or bit set
  } cases[] = {
      {"trig", "Double-Tap", true, 4},
      {"trig", " double_tap ", true, 4},
      {"trig", "double tap", false, 0},
      {"trig", "TOGGLE", true, 3},
      {"prompt", "PS5", true, 2},
      {"prompt", "steam-deck", true, 4},
      {"prompt", "keyboard_mouse", true, 5},
      {"prompt", "gamecube", false, 0},
      {"combo", "", true, 0},
      {"combo", "NONE", true, 0},
      {"combo", "back+start", true, 0x300},
      {"combo", "minus+plus", true, 0x300},
      {"combo", "btn_minus + BTN_PLUS", true, 0x300},
      {"combo", "back++start", false, 0},
      {"combo", "south+", false, 0},
      {"combo", "btn_south", false, 0},
      {"combo", "L+ZR+lstick", true, (1 << 4) | (1 << 7) | (1 << 10)},
      {"act", "Move-Forward", true, 1},
      {"act", "jump ", true, 12},
      {"act", "teleport", false, 0},
      {"ctx", " MAP", true, 3},
      {"ctx", "world", false, 0},
      {"corner", "Bottom-Right", true, 3},
      {"pad", "Left-Trigger", true, 6},
      {"pad", "zl", false, 0},
  };
  for (const Case& c : cases) {
    const std::string what = c.what;
    // 0x55 is 85, a value that no row expects, so an out value written by a failed parse cannot go
    // unnoticed.
    constexpr int kUntouched = 0x55;
    int got = kUntouched;
    bool ok = false;
    // A family without a branch here would leave ok false and got at 85, the same result as a
    // failed parse, so a new family needs its own branch.
    if (what == "trig") {
      Trig v = static_cast<Trig>(kUntouched);
      ok = parse_trig(c.text, &v);
      got = static_cast<int>(v);
    } else if (what == "prompt") {
      PromptStyle v = static_cast<PromptStyle>(kUntouched);
      ok = parse_prompt_style(c.text, &v);
      got = static_cast<int>(v);
    } else if (what == "combo") {
      uint32_t v = kUntouched;
      ok = parse_pad_combo(c.text, &v);
      got = static_cast<int>(v);
    } else if (what == "act") {
      Act v = static_cast<Act>(kUntouched);
      ok = parse_act(c.text, &v);
      got = static_cast<int>(v);
    } else if (what == "ctx") {
      Ctx v = static_cast<Ctx>(kUntouched);
      ok = parse_ctx(c.text, &v);
      got = static_cast<int>(v);
    } else if (what == "corner") {
      Corner v = static_cast<Corner>(kUntouched);
      ok = parse_corner(c.text, &v);
      got = static_cast<int>(v);
    } else if (what == "pad") {
      PadSrc v = static_cast<PadSrc>(kUntouched);
      ok = parse_pad_src(c.text, &v);
      got = static_cast<int>(v);
    }
    EXPECT_EQ(ok, c.ok) << c.what << " '" << c.text << "'";
    EXPECT_EQ(got, c.ok ? c.want : kUntouched) << c.what << " '" << c.text << "'";
  }
  // Both spellings are read, but only one is written: the aliases come back as back+start.
  uint32_t bits = 0;
  ASSERT_TRUE(parse_pad_combo("minus+plus", &bits));
  EXPECT_EQ(pad_combo_text(bits), "back+start");
}

TEST(PlayVocab, OutputGrammarEdges) {
  struct Case {
    const char* text;
    bool ok;
    // Written terms follow a fixed order whatever the input's: "ZR+A+A" becomes "A+ZR", with the
    // repeated A folded into one bit. Errors quote the text without its outer blanks.
    const char* written;  // output_text of the result, or the error text
  } cases[] = {
      {"A+LS_UP+LS_DOWN", true, "A"},
      {"a + zr", true, "A+ZR"},
      {"  none ", true, "none"},
      {"", true, "none"},
      {"ZR+A+A", true, "A+ZR"},
      {"rs_left+LS_RIGHT", true, "LS_RIGHT+RS_LEFT"},
      {"A+", false, "empty term in output 'A+'"},
      {" +B ", false, "empty term in output '+B'"},
      {"A+Jump", false, "unknown output term 'Jump'"},
      {"A+ Jump  ", false, "unknown output term 'Jump'"},
  };
  for (const Case& c : cases) {
    Output o;
    // Serves both outcomes: a success must replace these bits, or they would appear in the written
    // text, and a failure must leave them alone.
    o.buttons = 0xDEAD;
    std::string error = "unset";
    const bool ok = parse_output(c.text, &o, &error);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(output_text(o), c.written) << c.text;
      EXPECT_EQ(error, "unset") << c.text;
    } else {
      EXPECT_EQ(error, c.written) << c.text;
      EXPECT_EQ(o.buttons, 0xDEADu) << c.text;
    }
  }
  Output centred;
  ASSERT_TRUE(parse_output("A+LS_UP+LS_DOWN", &centred, nullptr));
  // A is bit 0, so the mask is 1, and the two opposite stick terms leave the axis at zero.
  EXPECT_EQ(centred.buttons, 1u);
  EXPECT_EQ(centred.left_y, 0.0f);
  Output slanted;
  // The text has no amounts, only directions: 0.3 and -0.5 are written as plain LS_RIGHT and
  // LS_DOWN, so a partial deflection does not survive being written.
  slanted.left_x = 0.3f;
  slanted.left_y = -0.5f;
  EXPECT_EQ(output_text(slanted), "LS_DOWN+LS_RIGHT");
  // Both pointers may be null, also when the text is refused.
  EXPECT_FALSE(parse_output("A+", nullptr, nullptr));
}

TEST(PlayVocab, InputNameEdges) {
  struct Case {
    const char* text;
    bool ok;
    InputId want;
  } cases[] = {
      {"Mouse6", false, {}},
      {"MOUSE3", true, {InputId::mouse, 3}},
      {" mouse1 ", true, {InputId::mouse, 1}},
      {"Mouse0", false, {}},
      {"WheelDown", true, {InputId::wheel, -1}},
      {"wheelup", true, {InputId::wheel, 1}},
      {"", false, {}},
      {"   ", false, {}},
      {"NoSuchKey", false, {}},
  };
  for (const Case& c : cases) {
    // Mouse button 77 cannot come from any row, so it shows whether a refused name left the value
    // untouched.
    InputId in{InputId::mouse, 77};
    EXPECT_EQ(parse_input(c.text, &in), c.ok) << c.text;
    EXPECT_EQ(in, (c.ok ? c.want : InputId{InputId::mouse, 77})) << c.text;
  }
  // Only the sign of a wheel code counts: above zero is up, and zero falls to down. An input of
  // kind none, or a key code with no name, gives an empty text.
  EXPECT_EQ(input_name({InputId::wheel, 0}), "WheelDown");
  EXPECT_EQ(input_name({InputId::wheel, 3}), "WheelUp");
  EXPECT_EQ(input_name({InputId::none, 5}), "");
  EXPECT_EQ(input_name({InputId::key, 0}), "");
  EXPECT_EQ(input_name({InputId::key, 100000}), "");
  // The order goes by kind first, so key 5 comes before mouse 1 despite its larger code; within
  // one kind the code decides.
  EXPECT_TRUE(InputId({InputId::key, 5}) < InputId({InputId::mouse, 1}));
  EXPECT_TRUE(InputId({InputId::wheel, -1}) < InputId({InputId::wheel, 1}));
}

// A game that renames contexts, actions and option keys is read and written
// under its own names; whatever it leaves null stays built in.
TEST(PlayVocab, ARegisteredGameRenamesItsVocabulary) {
  // The rows hold bare pointers into act_names, and the vocabulary points to the rows. They are
  // static so that all of it outlives the registration.
  static ActInfo acts[kActCount];
  static std::vector<std::string> act_names;
  // Static data survives a repeated run of the test; without this the names would be appended a
  // second time.
  act_names.clear();
  for (size_t i = 0; i < kActCount; ++i) act_names.push_back(std::string("g_") + kActs[i].name);
  // A separate loop, because push_back may move the strings and leave pointers taken earlier
  // dangling. By now the vector no longer grows.
  for (size_t i = 0; i < kActCount; ++i) acts[i] = {kActs[i].id, act_names[i].c_str(), kActs[i].output};
  // The position is the context's number: "atlas" stands at 3 and so renames Ctx::map.
  static const char* const ctx[kCtxCount] = {"all", "field", "alt", "atlas", "menu", "inspect"};
  static const GameVocab vocab = {acts, ctx, {nullptr, nullptr}, "spin", nullptr, nullptr, nullptr, nullptr, "sens"};
  static const zolt::game::GameDefaults defaults = {.names = &vocab};
  static const zolt::game::GamePlay play = {.frame_update_site = 0x1234};
  zolt::game::GameDescriptor d{};
  d.short_name = "test";
  d.defaults = &defaults;
  d.play = &play;

  // Holds only if no game is registered when the test starts, so a test that registers one must
  // take it away again.
  EXPECT_EQ(game_defaults(), nullptr);
  EXPECT_EQ(game_play(), nullptr);
  zolt::game::set_current(&d);
  EXPECT_EQ(game_defaults(), &defaults);
  ASSERT_EQ(game_play(), &play);
  EXPECT_EQ(game_play()->frame_update_site, 0x1234u);

  EXPECT_STREQ(ctx_name(Ctx::map), "atlas");
  Ctx c = Ctx::all;
  EXPECT_TRUE(parse_ctx("Atlas", &c));
  EXPECT_EQ(c, Ctx::map);
  // The game's word replaces the built-in one and is no alias: "map" is refused while "atlas" is
  // in force.
  EXPECT_FALSE(parse_ctx("map", &c));
  EXPECT_STREQ(act_info(Act::jump).name, "g_jump");
  Act a = Act::none;
  EXPECT_FALSE(parse_act("jump", &a));
  // The game's names get the same lenient reading as the built-in ones, so "G-Jump" matches
  // g_jump.
  EXPECT_TRUE(parse_act("G-Jump", &a));
  EXPECT_EQ(a, Act::jump);
  EXPECT_STREQ(key_alt_yaw(), "spin");
  EXPECT_STREQ(key_alt_sens(), "sens");
  // The vocabulary leaves this key null, so the built-in word is returned.
  EXPECT_STREQ(key_alt_pitch(), "alt_pitch");
  EXPECT_STREQ(key_wheel_cycles(), "wheel_cycles");
  // Words the game does not own are not renamed.
  EXPECT_STREQ(trig_name(Trig::hold), "hold");

  // With the game gone, the built-in words must be back at once, including those it had replaced.
  zolt::game::set_current(nullptr);
  EXPECT_STREQ(ctx_name(Ctx::map), "map");
  EXPECT_STREQ(act_info(Act::jump).name, "jump");
  EXPECT_STREQ(key_alt_yaw(), "alt_yaw");
  EXPECT_STREQ(key_alt_orbit(), "alt_orbit");
  EXPECT_STREQ(key_alt_camera(), "alt_camera");
  EXPECT_STREQ(key_alt_sens(), "alt_sensitivity");

  // A game with defaults but no vocabulary keeps the built-in words.
  static const zolt::game::GameDefaults plain = {nullptr};
  d.defaults = &plain;
  zolt::game::set_current(&d);
  EXPECT_STREQ(ctx_name(Ctx::play), "play");
  EXPECT_TRUE(parse_act("jump", &a));
  // The descriptor is a local variable, so it must not stay registered after the test returns.
  zolt::game::set_current(nullptr);
}

TEST(PlayVocab, TrimAndSquash) {
  EXPECT_EQ(trim(" \t\r\n\v\fa b\f \n"), "a b");
  EXPECT_EQ(trim("  "), "");
  // squash lowers the case and removes spaces and tabs wherever they stand, but keeps the line
  // break, which trim would strip from the ends.
  EXPECT_EQ(squash(" Left\t Shift \n"), "leftshift\n");
}

// The software keyboard's prompt is one key read two ways: "force", or a
// boolean that defaults to on.
TEST(PlayVocab, TheKeyboardPromptSettingIsForceOrABooleanOnByDefault) {
  struct Case {
    const char* text;  // null: the key is missing
    SwkbdPrompt want;
  };
  // A text that is neither "force" nor a boolean counts as on, as do an empty one and a missing
  // key; blanks and case do not matter.
  const Case cases[] = {
      {nullptr, SwkbdPrompt::on}, {"force", SwkbdPrompt::force}, {" FoRce ", SwkbdPrompt::force},
      {"true", SwkbdPrompt::on},  {"false", SwkbdPrompt::off},   {"0", SwkbdPrompt::off},
      {" Off ", SwkbdPrompt::off}, {"maybe", SwkbdPrompt::on},    {"", SwkbdPrompt::on},
  };
  for (const Case& c : cases) {
    // Clearing first keeps one row's value from reaching the next and makes the key really absent
    // for the null row.
    zolt::config_clear();
    if (c.text) zolt::config_set("applet", "swkbd_prompt", c.text);
    EXPECT_EQ(swkbd_prompt_setting(), c.want) << (c.text ? c.text : "(missing)");
  }
  zolt::config_clear();
}

}  // namespace
