// The button prompts on the fake main module: key and mouse names and
// icons, what each slot wants, the sprite and atlas search on pointer
// graphs, text tags through the game's glyph lookup and text writer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "brv_prompts_fixture.h"

namespace brvprompts {

// Step 3 of the sprite lookup, installed by the fixture's SetUp. It answers in x0 the sprite
// record for the button value in x1, or 0 for a value no test has entered, which the callers see
// as "no sprite". The call count is how the frame tick test proves that lookups have stopped.
void fn_step3(Ctx* ctx) {
  ++game().sprite_calls;
  // One-shot: the flag has to drop before the nested tag runs, because that tag may reach step 3
  // again and would otherwise recurse without end.
  if (game().sprite_lays_out_text) {
    // The game lays out a text while it looks up a sprite: the tag hook
    // runs again on this thread.
    game().sprite_lays_out_text = false;
    // The nested hook works on a copy of the registers. It writes its own arguments and answers
    // there, so x1 still holds the outer button value when the map is searched below.
    Ctx inner = *ctx;
    inner.x[1] = 0x30;
    inner.x[2] = kBase + 0x700000;  // the same "7" the outer tag carries
    brv::hook_tag(&inner, 0, nullptr);
  }
  auto it = game().sprite_of.find(static_cast<uint32_t>(ctx->x[1]));
  ctx->x[0] = it == game().sprite_of.end() ? 0 : it->second;
}

namespace {

using zolt::play::Act;
using zolt::play::InputId;

// Key numbers are USB HID usages, as SDL scancodes are; letters start at 4, so 29 is Z, and digits
// run from 30 for "1" to 39 for "0".
TEST(PromptNames, IconsAndLabelsOfKeysAndMouse) {
  // Icon and label are separate answers: an empty icon means the input has no picture and can be
  // shown by its label alone. Left and right modifiers share one icon while their labels keep the
  // side.
  struct Row {
    InputId in;
    const char* icon;
    const char* label;
  };
  const Row rows[] = {
      {{InputId::key, 4}, "keyboard_a", "A"},
      {{InputId::key, 29}, "keyboard_z", "Z"},
      {{InputId::key, 30}, "keyboard_1", "1"},
      {{InputId::key, 39}, "keyboard_0", "0"},
      {{InputId::key, 58}, "keyboard_f1", "F1"},
      {{InputId::key, 67}, "keyboard_f10", "F10"},
      {{InputId::key, 69}, "keyboard_f12", "F12"},
      {{InputId::key, 44}, "keyboard_space", "Space"},
      {{InputId::key, 40}, "keyboard_return", "Return"},
      {{InputId::key, 88}, "keyboard_numpad_enter", "Keypad Enter"},
      {{InputId::key, 225}, "keyboard_shift", "Left Shift"},
      {{InputId::key, 229}, "keyboard_shift", "Right Shift"},
      {{InputId::key, 224}, "keyboard_ctrl", "Left Ctrl"},
      {{InputId::key, 228}, "keyboard_ctrl", "Right Ctrl"},
      {{InputId::key, 226}, "keyboard_alt", "Left Alt"},
      {{InputId::key, 230}, "keyboard_alt", "Right Alt"},
      {{InputId::key, 41}, "keyboard_escape", "Escape"},
      {{InputId::key, 42}, "keyboard_backspace", "Backspace"},
      {{InputId::key, 43}, "keyboard_tab", "Tab"},
      {{InputId::key, 82}, "keyboard_arrow_up", "Up"},
      {{InputId::key, 81}, "keyboard_arrow_down", "Down"},
      {{InputId::key, 80}, "keyboard_arrow_left", "Left"},
      {{InputId::key, 79}, "keyboard_arrow_right", "Right"},
      {{InputId::key, 57}, "keyboard_capslock", "CapsLock"},
      {{InputId::key, 76}, "keyboard_delete", "Delete"},
      {{InputId::key, 77}, "keyboard_end", "End"},
      {{InputId::key, 74}, "keyboard_home", "Home"},
      {{InputId::key, 73}, "keyboard_insert", "Insert"},
      {{InputId::key, 75}, "keyboard_page_up", "PageUp"},
      {{InputId::key, 78}, "keyboard_page_down", "PageDown"},
      {{InputId::key, 45}, "keyboard_minus", "-"},
      {{InputId::key, 46}, "keyboard_equals", "="},
      {{InputId::key, 54}, "keyboard_comma", ","},
      {{InputId::key, 55}, "keyboard_period", "."},
      {{InputId::key, 56}, "keyboard_slash_forward", "/"},
      {{InputId::key, 49}, "keyboard_slash_back", "\\"},
      {{InputId::key, 51}, "keyboard_semicolon", ";"},
      {{InputId::key, 52}, "keyboard_apostrophe", "'"},
      {{InputId::key, 53}, "keyboard_tilde", "`"},
      {{InputId::key, 47}, "keyboard_bracket_open", "["},
      {{InputId::key, 48}, "keyboard_bracket_close", "]"},
      {{InputId::key, 87}, "keyboard_numpad_plus", "Keypad +"},
      {{InputId::key, 70}, "", "PrintScreen"},
      {{InputId::mouse, 1}, "mouse_left", "LMB"},
      {{InputId::mouse, 2}, "mouse_scroll", "MMB"},
      {{InputId::mouse, 3}, "mouse_right", "RMB"},
      {{InputId::mouse, 4}, "", "Mouse4"},
      {{InputId::mouse, 5}, "", "Mouse5"},
      {{InputId::wheel, 1}, "mouse_scroll_up", "Wheel Up"},
      {{InputId::wheel, -1}, "mouse_scroll_down", "Wheel Down"},
  };
  for (const Row& r : rows) {
    // The failure message of either check prints the other column, since the row number is not
    // shown.
    EXPECT_EQ(brv::icon_of(r.in), r.icon) << r.label;
    EXPECT_EQ(brv::label_of(r.in), r.label) << r.icon;
  }
  // The table holds just F1, F10 and F12; this covers the whole run, from 58 + 0 for F1 to 58 + 11
  // = 69 for F12.
  for (int f = 0; f < 12; ++f) EXPECT_EQ(brv::icon_of({InputId::key, 58 + f}), "keyboard_f" + std::to_string(f + 1));
}

class PromptWants : public PromptWorld {
 protected:
  // Hands the test's current settings to the prompts and returns the live state. Tests change
  // settings first and call this again before looking, so that the wants are worked out anew.
  brv::PromptState& wants() {
    brv::kbm_settings_changed(settings);
    return brv::prompts_state();
  }
};

TEST_F(PromptWants, PlayBeatsAllBeatsMenuAndOnlyPressCounts) {
  settings.outputs[static_cast<size_t>(Act::jump)].buttons = 0x8;  // Y
  settings.bindings.push_back({{InputId::key, 10}, zolt::play::Ctx::menu, Act::jump});
  settings.bindings.push_back({{InputId::key, 11}, zolt::play::Ctx::all, Act::jump});
  settings.bindings.push_back({{InputId::key, 12}, zolt::play::Ctx::play, Act::jump, zolt::play::Trig::hold});
  EXPECT_EQ(wants().wants[4].label, "H") << "all beats menu; a hold is never a prompt";
  settings.bindings.push_back({{InputId::key, 13}, zolt::play::Ctx::play, Act::jump});
  EXPECT_EQ(wants().wants[4].label, "J");
  EXPECT_EQ(wants().wants[4].icon, "keyboard_j");
  // Leaves just the first binding, G in the menu context.
  settings.bindings.erase(settings.bindings.begin() + 1, settings.bindings.end());
  EXPECT_EQ(wants().wants[4].label, "G") << "menu as the last resort";
  // An action whose output also moves a stick is not the button's.
  settings.outputs[static_cast<size_t>(Act::jump)].left_x = 1;
  EXPECT_TRUE(wants().wants[4].label.empty());
}

TEST_F(PromptWants, MovementKeysAndTheTitleKey) {
  // Movement actions carry no button bit; they are recognised by the action itself. The order of
  // these calls matters, as the test later swaps the key of bindings[1], which is move_left.
  keyboard_binding(Act::move_forward, 0, 26);
  keyboard_binding(Act::move_left, 0, 4);
  keyboard_binding(Act::move_back, 0, 22);
  keyboard_binding(Act::move_right, 0, 7);
  keyboard_binding(Act::confirm, 0x1, 8);  // E drives A
  // Four one-letter keys are joined in the order forward, left, back, right.
  EXPECT_EQ(wants().wants[16].label, "WASD");
  // The icon is a recipe, not a file name: "@move:" followed by the four key icons in that same
  // order.
  EXPECT_EQ(wants().wants[16].icon, "@move:keyboard_w,keyboard_a,keyboard_s,keyboard_d");
  EXPECT_EQ(wants().wants[17].label, "Mouse");
  EXPECT_EQ(wants().wants[17].icon, "mouse_move");
  EXPECT_EQ(wants().title_want, "keyboard_e");
  settings.bindings[1].input = {InputId::key, 225};
  // "Left Shift" cannot be joined into a word like WASD, so the label falls back to "Move", while
  // the icon recipe still works because Shift has a picture.
  EXPECT_EQ(wants().wants[16].label, "Move");
  EXPECT_EQ(wants().wants[16].icon, "@move:keyboard_w,keyboard_shift,keyboard_s,keyboard_d");
  settings.bindings[1].input = {InputId::key, 70};  // Print Screen has no icon
  // One key without a picture empties the whole recipe; a partial cluster is not offered.
  EXPECT_TRUE(wants().wants[16].icon.empty());
  // Return and Keypad Enter on A take over the title art; other keys do not.
  settings.bindings.push_back({{InputId::key, 9}, zolt::play::Ctx::play, Act::confirm});
  // F is bound in the play context and so beats E, which is bound for all contexts.
  EXPECT_EQ(wants().title_want, "keyboard_f") << "the slot's own key";
  settings.bindings.push_back({{InputId::key, 88}, zolt::play::Ctx::menu, Act::confirm});
  // Keypad Enter wins although it is a menu binding, the lowest rank for an ordinary slot: the
  // title has its own preference.
  EXPECT_EQ(wants().title_want, "keyboard_numpad_enter");
  settings.bindings.insert(settings.bindings.begin(), {{InputId::key, 40}, zolt::play::Ctx::menu, Act::confirm});
  EXPECT_EQ(wants().title_want, "keyboard_return");
}

TEST_F(PromptWants, PadStylesNameThePackAndSwitchWantsNothing) {
  keyboard_binding(Act::confirm, 0x1, 8);
  settings.pad.label_abxy = false;
  zolt::config_set("prompts", "style", "xbox");
  // Console A is the east button unless the faces go by label.
  brv::PromptState& s = wants();
  // Slot 5 is A. With label_abxy off the position counts, and the east button of an Xbox pad is B.
  EXPECT_EQ(s.wants[5].icon, "xbox/b");
  // Pad styles give icons without labels, which is why a tag writes no bracketed text for them.
  EXPECT_TRUE(s.wants[5].label.empty());
  EXPECT_EQ(s.wants[0].icon, "xbox/dpad_left");
  EXPECT_TRUE(s.wants[16].icon.empty());
  EXPECT_EQ(s.title_want, "xbox/b");
  zolt::config_set("prompts", "style", "playstation");
  // By position slot 7 is the south button, cross on a PlayStation pad; going by label moves it to
  // the east one, circle.
  EXPECT_EQ(wants().wants[7].icon, "ps/cross");
  settings.pad.label_abxy = true;
  EXPECT_EQ(wants().wants[7].icon, "ps/circle") << "the face labels trade places";
  zolt::config_set("prompts", "style", "switch");
  for (const brv::Want& w : wants().wants) EXPECT_TRUE(w.icon.empty() && w.label.empty());
  EXPECT_TRUE(wants().title_want.empty());
  zolt::config_set("prompts", "style", "auto");
  EXPECT_EQ(wants().style, 5) << "keyboard until a pad is seen";
}

// The search from a sprite record to its atlas texture.
class PromptSearch : public PromptWorld {};

// The path is sprite, n1, n2, n3, with links back from n1 to the sprite and from n2 to n1. The
// texture object is not linked to but lies inside n3, so the search has to test the words of a
// node as well as follow them.
TEST_F(PromptSearch, TextureThreeLinksAwayThroughACycle) {
  const uint64_t sprite_at = kHeap, n1 = kHeap + 0x1000, n2 = kHeap + 0x2000, n3 = kHeap + 0x3000;
  sprite(sprite_at, "btn_a", 0, 0, 8, 8, 64, 64, n1);
  m.put<uint64_t>(n1, n2);
  m.put<uint64_t>(n1 + 8, sprite_at);  // back to the start
  m.put<uint64_t>(n2, n1);
  m.put<uint64_t>(n2 + 16, n3);
  texture(n3 + 0x40, 64, 64, 1);
  EXPECT_EQ(brv::find_atlas(sprite_at), n3 + 0x40);
  // Offset 0x48 is the object's tag word, 8 bytes into the texture at 0x40. The texture is still
  // registered, so it is the tag that rejects it, and the search must also end despite the cycle.
  m.put<uint32_t>(n3 + 0x48, 0);  // not an NVN object any more
  EXPECT_EQ(brv::find_atlas(sprite_at), 0u);
}

TEST_F(PromptSearch, AtMost256Nodes) {
  // A chain: node k links to node k + 1; the texture sits in node `depth`.
  for (uint64_t depth : {256u, 257u}) {
    // Puts the two chains 0x100000 apart; the longer one spans 257 * 0x200 = 0x20200 bytes, so
    // neither can lead into the other.
    const uint64_t chain = kHeap + 0x100000 * (depth - 255);
    for (uint64_t k = 1; k < depth; ++k) m.put<uint64_t>(chain + k * 0x200, chain + (k + 1) * 0x200);
    texture(chain + depth * 0x200 + 0x40, 64, 64, 1);
    // The search starts at node 1, so node 256 is the last one it may visit and a texture in node
    // 257 stays unfound.
    EXPECT_EQ(brv::find_atlas(chain + 0x200) != 0, depth == 256) << depth;
  }
}

TEST_F(PromptSearch, AtMost512QueuedLinks) {
  // The root links to 16 nodes (the 16th 17 times), each of which links 32
  // times to one empty node. The 16th's words are queued until the queue
  // holds 512: a texture link in its first word is queued, in its last not.
  for (int last : {0, 1}) {
    const uint64_t root = kHeap + 0x400000 + uint64_t(last) * 0x100000;
    const uint64_t empty = root + 0x80000, holder = root + 0x90000;
    // Words 0 to 14 go to nodes 1 to 15, and words 15 to 31 all go to node 16.
    for (int i = 0; i < 32; ++i) m.put<uint64_t>(root + i * 8, root + 0x1000 * uint64_t(std::min(i, 15) + 1));
    for (int c = 1; c <= 16; ++c)
      for (int i = 0; i < 32; ++i) m.put<uint64_t>(root + 0x1000 * uint64_t(c) + i * 8, empty);
    // Replaces one of node 16's 32 words. If a node leaves the queue when visited, the 32 root
    // links grow by 31 per node to 497 after node 15; taking node 16 leaves 496, so 16 more words
    // fit. Word 0 gets in and word 31, at offset 248, does not.
    m.put<uint64_t>(root + 0x1000 * 16 + (last ? 248 : 0), holder);
    texture(holder + 0x20, 64, 64, 1);
    EXPECT_EQ(brv::find_atlas(root) != 0, last == 0) << (last ? "last word" : "first word");
  }
}

// Tags through the game's glyph lookup, sprite steps and text writer.
class PromptTags : public PromptWorld {
 protected:
  // Slot A (code 5) for button value 7, its sprite three links from an
  // atlas of 256 x 256 at (x, 16).
  void game_with_a(uint32_t x) {
    // Value 7 has code 5; the other 63 entries stay 0xFF.
    glyph_table({{7, 5}}, 64);
    const uint64_t sp = kHeap + 0x10000, node = kHeap + 0x11000;
    sprite(sp, "btn_a", x, 16, 24, 24, 256, 256, node);
    texture(node + 0x80, 256, 256, 3);
    game().sprite_of[7] = sp;
    keyboard_binding(Act::confirm, 0x1, 8);  // E
    // Has to follow keyboard_binding, which changes just the fixture's settings.
    brv::kbm_settings_changed(settings);
  }
};

// Five rejected arguments cover both ends of the range, the excluded 255, an empty text and a
// non-number.
TEST_F(PromptTags, OnlyValuesOneTo511ExceptThe255AreLookedUp) {
  game_with_a(32);
  for (const char* v : {"0", "255", "512", "", "x1"}) tag(0x30, v);
  EXPECT_EQ(game().lookups, 0u);
  tag(0x30, "511");
  EXPECT_EQ(game().lookups, 1u);
  tag(0x31, "7");
  EXPECT_EQ(game().lookups, 1u) << "another tag type";
  // Five rejected values plus 511 make six; the tag of type 0x31 is logged but not counted.
  EXPECT_EQ(brv::prompts_state().kbm_tags.load(), 6u);
  EXPECT_EQ(log.count("kbm: text tag type 0x31 first seen, arguments \"7\""), 1u);
}

TEST_F(PromptTags, WithoutAnIconTheWriterGetsTheBracketedKey) {
  game_with_a(32);
  const Ctx c = tag(0x30, "7");
  EXPECT_EQ(game().written, "[E]");
  // x8 carries kTextContinue when the hook has written the text itself; it stays 0 below, where
  // the tag is left to the game.
  EXPECT_EQ(c.x[8], kBase + brv::kTextContinue);
  // The pixels are recovered from the texture coordinates and the atlas size: u0 = 32 / 256 =
  // 0.125, and 0.125 * 256 = 32.
  EXPECT_EQ(log.count("kbm prompt A (code 5): sprite btn_a 24x24 at (32, 16) of texture #"), 1u);
  EXPECT_EQ(brv::prompts_state().kbm_texts.load(), 1u);
  // No kbm_settings_changed follows, so the next tag has to pick up the new style by itself.
  zolt::config_set("prompts", "style", "xbox");
  game().written.clear();
  const Ctx pad = tag(0x30, "7");
  EXPECT_TRUE(game().written.empty()) << "no brackets with a pad style";
  EXPECT_EQ(pad.x[8], 0u);
}

TEST_F(PromptTags, AnUnalignedRectangleIsTextOnly) {
  // 250 is 62 * 4 + 2, in the middle of a BC7 block, and whole 4x4 blocks are the unit of
  // replacement.
  game_with_a(250);
  tag(0x30, "7");
  EXPECT_EQ(log.count(", not 4x4 aligned: text only"), 1u);
  EXPECT_EQ(brv::prompts_state().slots[5].texture, 0u);
  EXPECT_EQ(game().written, "[E]");
}

TEST_F(PromptTags, NoAtlasIsTextOnlyAndOtherSpritesAreLeftAlone) {
  glyph_table({{7, 5}, {9, 40}, {10, 41}}, 64);
  const uint64_t a = kHeap + 0x20000, other = kHeap + 0x21000, ls = kHeap + 0x22000;
  sprite(a, "btn_a", 0, 0, 8, 8, 64, 64, 0);
  sprite(other, "icon_heart", 0, 0, 8, 8, 64, 64, 0);
  sprite(ls, "stick_ls", 0, 0, 8, 8, 64, 64, 0);
  game().sprite_of = {{7, a}, {9, other}, {10, ls}};
  keyboard_binding(Act::confirm, 0x1, 8);
  brv::kbm_settings_changed(settings);
  // One tag resolves the whole glyph table, so codes 40 and 41 are logged too although neither was
  // asked for.
  tag(0x30, "7");
  EXPECT_EQ(log.count("kbm prompt A: sprite btn_a, atlas texture not found"), 1u);
  EXPECT_EQ(log.count("kbm prompt: code 40 is sprite icon_heart (left alone)"), 1u);
  EXPECT_EQ(log.count("kbm prompt LS: sprite stick_ls, atlas texture not found"), 1u);
  EXPECT_EQ(game().written, "[E]");
  // A missing atlas still counts as resolved: the code is matched to its slot and the text can be
  // written.
  EXPECT_TRUE(brv::prompts_state().resolved);
  EXPECT_EQ(brv::prompts_state().codes[40], brv::kCodeNoSlot);
  EXPECT_EQ(brv::prompts_state().codes[41], 16);
}

TEST_F(PromptTags, ASpriteLookupThatLaysOutTextDoesNotDeadlock) {
  game_with_a(32);
  game().sprite_lays_out_text = true;
  // In a child with a time limit: a hook that waits on itself never returns.
  const zolt::test::ChildResult r = zolt::test::run_child(
      [&] {
        tag(0x30, "7");
        // Checked inside the child, whose writes to game() the parent does not see. Exactly one
        // "[E]" is expected, so the nested tag must not add a second.
        if (game().written != "[E]") std::_Exit(3);
      },
      10000);
  EXPECT_FALSE(r.timed_out) << "the tag hook re-entered under its own lock";
  EXPECT_TRUE(r.exited && r.code == 0) << r.err;
}

TEST_F(PromptTags, TheFrameTickStopsAfter400AttemptsWhileTagsStillResolve) {
  glyph_table({{7, 5}}, 64);
  // Both ready words must be set, or the frame tick would have no reason to try.
  m.put<uint64_t>(kBase + brv::kReadyWord1, 1);
  m.put<uint64_t>(kBase + brv::kReadyWord2, 1);
  keyboard_binding(Act::confirm, 0x1, 8);
  brv::kbm_settings_changed(settings);
  // Step 3 finds no sprite: every attempt fails.
  for (int i = 0; i < 30 * 410; ++i) {
    Ctx c = ctx();
    brv::kbm_frame(&c);
  }
  // At one attempt per 30 frames the 12300 frames would give 410, so the limit is what stops the
  // count at 400.
  EXPECT_EQ(brv::prompts_state().attempts, 400u);
  // The table has a single code in use, hence one sprite lookup per attempt.
  EXPECT_EQ(game().sprite_calls, 400u);
  EXPECT_FALSE(brv::prompts_state().resolved);
  const uint64_t sp = kHeap + 0x30000;
  sprite(sp, "btn_a", 0, 0, 8, 8, 64, 64, 0);
  game().sprite_of[7] = sp;
  tag(0x30, "7");
  // The spent limit binds the frame tick alone; a tag resolves the sprite once the game has it.
  EXPECT_EQ(brv::prompts_state().codes[5], 5);
  EXPECT_EQ(game().written, "[E]");
}

TEST_F(PromptTags, StatusAndInstall) {
  std::vector<uint32_t> hooks;
  brv::kbm_install(kBase, &hooks);
  EXPECT_EQ(hooks.size(), 1u);
  EXPECT_EQ(log.count("button prompts on (keyboard icons from "), 1u);
  EXPECT_EQ(log.count("assets/kbm_icons/, pad icons from the prompt icon pack; the style is [prompts] style)"), 1u);
  // Hooks outlive the test object, so they are removed by the ids that install handed back.
  for (uint32_t id : hooks) zolt::hook_remove(id);
  char text[128];
  brv::kbm_status_text(text, sizeof text);
  EXPECT_STREQ(text, " kbm_tags=0 kbm_texts=0 kbm_patches=0");
}

TEST_F(PromptTags, OffByTheKeyTheHookStaysButDoesNothing) {
  game_with_a(32);
  zolt::config_set("brv", "kbm_icons", "0");
  std::vector<uint32_t> hooks;
  brv::kbm_install(kBase, &hooks);
  // Set back before the tag below, which still does nothing: the key is read at install, not per
  // tag.
  zolt::config_set("brv", "kbm_icons", "1");
  EXPECT_EQ(hooks.size(), 1u);
  EXPECT_EQ(log.count("button prompts off ([brv] kbm_icons = 0)"), 1u);
  for (uint32_t id : hooks) zolt::hook_remove(id);
  // This calls the hook function directly, so it runs even though the installed hook has just been
  // removed.
  tag(0x30, "7");
  EXPECT_EQ(game().lookups, 0u);
  EXPECT_TRUE(game().written.empty());
  EXPECT_EQ(brv::prompts_state().kbm_tags.load(), 0u);
}

}  // namespace
}  // namespace brvprompts
