// The button prompts: the automatic style, pad and keyboard icon names,
// the icon pack's reader, and the texture hook over a test prompt table.
#include <SDL_scancode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "guest/kit.h"
#include "nvn/texture/tex_override.h"
#include "play/back_end.h"
#include "play/prompts.h"

namespace {

using zolt::play::IconPack;
using zolt::play::PromptStyle;
namespace pl = zolt::play;

// Checks the button prompts from the choice of a style, through the icon names, to the pixels the
// texture hook writes. Pack files are built in memory as little-endian fields, so a case can spoil
// one field by its offset; this helper overwrites four bytes and does not grow the buffer. The
// PromptHook fixture joins the parts: it installs a pack, a game table and settings, update()
// resolves the names for a style, and replace() runs the hook on one texture. Those are shared by
// the whole process, so TearDown takes them out again.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

struct PackIcon {
  std::string name;
  uint8_t fill;  // every byte of its pixels
};

// A pack file of square icons, entries in the order given.
std::vector<uint8_t> pack_bytes(uint32_t w, uint32_t h, const std::vector<PackIcon>& icons) {
  const size_t px = size_t(w) * h * 4;
  // The layout is a 24-byte header, one 48-byte entry per icon, then the pixels. Three 4 by 4
  // icons put the pixels at 24 + 144 = 168 and end the file at 168 + 3 * 64 = 360.
  std::vector<uint8_t> b(24 + 48 * icons.size() + px * icons.size());
  std::memcpy(b.data(), "MPIP", 4);
  put32(b, 4, 1);
  put32(b, 8, uint32_t(icons.size()));
  put32(b, 12, w);
  put32(b, 16, h);
  for (size_t i = 0; i < icons.size(); ++i) {
    const size_t e = 24 + 48 * i;
    // The name field holds 40 bytes and the buffer starts as zeros, so shorter names end in a zero
    // while a 40-byte name has no terminator.
    std::memcpy(&b[e], icons[i].name.data(), std::min<size_t>(icons[i].name.size(), 40));
    const size_t off = 24 + 48 * icons.size() + px * i;
    // The offset counts from the start of the file, not from the end of the directory.
    put32(b, e + 40, uint32_t(off));
    put32(b, e + 44, uint32_t(px));
    std::memset(&b[off], icons[i].fill, px);
  }
  return b;
}

TEST(PromptStyles, AutomaticFollowsTheLastDeviceAndTheHost) {
  // `last` is 0 for no input, 1 for a key and 2 for a pad; `first_kind` is -1 without a pad. A
  // used pad's own kind decides over the first pad's. A key selects the keyboard on a desktop
  // only: on a handheld, last 1 with first kind 2 still gives playstation.
  struct Case {
    const char* name;
    bool handheld;
    uint8_t last;
    int32_t last_kind, first_kind;
    PromptStyle want;
  } cases[] = {
      {"desktop, no input, an Xbox pad", false, 0, 0, 1, PromptStyle::xbox},
      {"desktop, no input, no pad", false, 0, 0, -1, PromptStyle::keyboard},
      {"desktop, a key pressed", false, 1, 2, 2, PromptStyle::keyboard},
      {"desktop, a DualSense button", false, 2, 2, 1, PromptStyle::playstation},
      {"desktop, a Steam pad", false, 2, 4, 4, PromptStyle::steam},
      {"desktop, a Switch pad", false, 2, 3, 3, PromptStyle::switch_},
      {"desktop, another pad", false, 2, 0, 0, PromptStyle::xbox},
      {"handheld, a Steam pad", true, 0, 0, 4, PromptStyle::steamdeck},
      {"handheld, no pad", true, 0, 0, -1, PromptStyle::xbox},
      {"handheld, a key pressed", true, 1, 0, 2, PromptStyle::playstation},
      {"handheld, the Steam pad used", true, 2, 4, 1, PromptStyle::steamdeck},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pl::detail::auto_style_on(c.handheld, c.last, c.last_kind, c.first_kind), c.want) << c.name;
}

TEST(PromptNames, PadButtonsNameTheSourceThatPressesThem) {
  pl::PadSettings pad;
  pl::PadSettings south_b;
  south_b.map[size_t(pl::PadSrc::south)] = 2;  // B
  // `mask` is the game's button and `want` names the host's button that presses it. For A, 0x1,
  // the east source answers by position, which Xbox labels B; with `abxy` set the south one
  // answers, labelled A. A mask without exactly one bit has no name.
  struct Case {
    const char* name;
    PromptStyle style;
    const pl::PadSettings* pad;
    bool abxy;
    uint64_t mask;
    const char* want;
  } cases[] = {
      {"two bits", PromptStyle::xbox, &pad, false, 0x3, ""},
      {"no bit", PromptStyle::xbox, &pad, false, 0, ""},
      {"not a pad style", PromptStyle::keyboard, &pad, false, 0x1, ""},
      {"the Switch's own", PromptStyle::switch_, &pad, false, 0x1, ""},
      {"A by position is the east button", PromptStyle::xbox, &pad, false, 0x1, "xbox/b"},
      {"A by label is the south button", PromptStyle::xbox, &pad, true, 0x1, "xbox/a"},
      {"B with south mapped to B", PromptStyle::xbox, &south_b, false, 0x2, "xbox/a"},
      {"d-pad right on the Deck", PromptStyle::steamdeck, &pad, false, 1u << 14, "steam/dpad_right"},
      {"d-pad up under PlayStation", PromptStyle::playstation, &pad, false, 1u << 13, "ps/dpad_up"},
      {"Plus on the Deck", PromptStyle::steamdeck, &pad, false, 1u << 10, "deck/menu"},
      {"Minus on the Deck", PromptStyle::steamdeck, &pad, false, 1u << 11, "deck/view"},
      {"Plus under Steam", PromptStyle::steam, &pad, false, 1u << 10, "steam/menu"},
      {"Minus under Steam", PromptStyle::steam, &pad, false, 1u << 11, "steam/view"},
      {"ZR under PlayStation", PromptStyle::playstation, &pad, false, 1u << 9, "ps/r2"},
      {"a stick bit", PromptStyle::xbox, &pad, false, 1u << 16, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pl::pad_pack_name(c.style, *c.pad, c.abxy, c.mask), c.want) << c.name;
  pl::PadSettings paddle;
  // Clears the other sources, so only the paddle can answer. Its map value 0x3 is not equal to the
  // mask 0x1 but contains it, and that is enough.
  paddle.map.fill(0);
  paddle.map[size_t(pl::PadSrc::left_paddle1)] = 0x1 | 0x2;  // a paddle pressing A and B
  EXPECT_EQ(pl::pad_pack_name(PromptStyle::steam, paddle, false, 0x1), "steam/lg") << "a source containing the mask";
  EXPECT_EQ(pl::pad_pack_name(PromptStyle::xbox, paddle, false, 0x1), "") << "xbox names no paddles";

  // The fallback drops the direction from a d-pad name. Other names, and the plain d-pad itself,
  // give an empty string, so a chain of fallbacks ends after one step.
  EXPECT_EQ(pl::pad_pack_fallback("xbox/dpad_up"), "xbox/dpad");
  EXPECT_EQ(pl::pad_pack_fallback("steam/dpad_right"), "steam/dpad");
  EXPECT_EQ(pl::pad_pack_fallback("xbox/a"), "");
  EXPECT_EQ(pl::pad_pack_fallback("xbox/dpad"), "");
}

// Confirm sits on E in every context and on F in menus only, so the key found tells which binding
// row was used.
pl::Settings confirm_on_e_and_f() {
  pl::Settings s;
  s.outputs[size_t(pl::Act::confirm)].buttons = 0x1;  // A
  s.bindings.push_back({{pl::InputId::key, SDL_SCANCODE_E}, pl::Ctx::all, pl::Act::confirm});
  s.bindings.push_back({{pl::InputId::key, SDL_SCANCODE_F}, pl::Ctx::menu, pl::Act::confirm});
  return s;
}

TEST(PromptNames, KeyboardIconsNameTheKeyBoundInTheContext) {
  const pl::Settings s = confirm_on_e_and_f();
  pl::InputId id;
  // In the menu both keys confirm, and the menu's own row beats the one for all contexts. In play
  // the F row does not apply directly, so E is named.
  ASSERT_TRUE(pl::input_for_button(s, pl::Ctx::menu, pl::kBtnA, &id));
  EXPECT_EQ(pl::kbm_pack_name(id), "kbm/f");
  ASSERT_TRUE(pl::input_for_button(s, pl::Ctx::play, pl::kBtnA, &id));
  EXPECT_EQ(pl::kbm_pack_name(id), "kbm/e");
  EXPECT_FALSE(pl::input_for_button(s, pl::Ctx::play, pl::kBtnB, &id)) << "nothing presses B";
  EXPECT_FALSE(pl::input_for_button(s, pl::Ctx::play, 11, &id));

  // A row of the context on E takes E over from the action bound in all.
  pl::Settings taken = s;
  // In play E now means back, so it can no longer stand for confirm there. Q belongs to the map
  // alone, which leaves the menu's F.
  taken.outputs[size_t(pl::Act::back)].buttons = 0x2;
  taken.bindings.push_back({{pl::InputId::key, SDL_SCANCODE_E}, pl::Ctx::play, pl::Act::back});
  taken.bindings.push_back({{pl::InputId::key, SDL_SCANCODE_Q}, pl::Ctx::map, pl::Act::confirm});
  ASSERT_TRUE(pl::input_for_button(taken, pl::Ctx::play, pl::kBtnA, &id));
  EXPECT_EQ(pl::kbm_pack_name(id), "kbm/f") << "play falls through to menu";

  // An action that also moves a stick is no candidate.
  pl::Settings stick = s;
  // Confirm still presses A on both keys, but an icon for A would be wrong for a key that also
  // moves the stick.
  stick.outputs[size_t(pl::Act::confirm)].left_x = 1;
  EXPECT_FALSE(pl::input_for_button(stick, pl::Ctx::menu, pl::kBtnA, &id));

  EXPECT_EQ(pl::kbm_pack_name({pl::InputId::mouse, 1}), "kbm/mouse1");
  EXPECT_EQ(pl::kbm_pack_name({}), "");
}

TEST(IconPackFile, TheReaderRefusesBrokenPacksWithTheirReason) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;  // empty: accepted
  };
  // The entries are out of alphabetical order on purpose: lookups must work whatever order the
  // file has.
  const std::vector<uint8_t> good = pack_bytes(4, 4, {{"xbox/b", 2}, {"kbm/any", 1}, {"xbox/a", 3}});
  // Takes the bytes by value, so each case spoils its own copy and `good` stays whole for the
  // checks below.
  auto with = [&](size_t at, uint32_t v, std::vector<uint8_t> b) {
    put32(b, at, v);
    return b;
  };
  std::vector<uint8_t> cut = good;
  // Leaves 120 bytes where the header and three entries need 168.
  cut.resize(24 + 48 * 2);
  std::vector<uint8_t> no_zero = pack_bytes(2, 2, {{std::string(40, 'n'), 7}});
  // One icon of 64 * 64 * 4 = 16384 bytes, in a file of 24 + 48 + 16384 = 16456. A size of 16383
  // is one byte short, and an offset of 16456 - 100 leaves 100 bytes for the pixels.
  const std::vector<uint8_t> big = pack_bytes(64, 64, {{"xbox/a", 1}});
  // Two cases guard against 32-bit sums. The offset 0xFFFFFFFF - 16383 plus 16384 is 2^32, which
  // wraps to 0, and the count 0x40000000 times 48 also wraps to 0. Either would pass a range check
  // done in 32 bits.
  Case cases[] = {
      {"a good pack", good, ""},
      {"no entries", pack_bytes(8, 8, {}), ""},
      {"a forty-byte name", no_zero, ""},
      {"too short for a header", std::vector<uint8_t>(good.begin(), good.begin() + 23), "not an icon pack (bad magic)"},
      {"bad magic", with(0, 0x5049504E, good), "not an icon pack (bad magic)"},
      {"version 2", with(4, 2, good), "unsupported icon pack version"},
      {"width 0", with(12, 0, good), "bad icon size"},
      {"height 257", with(16, 257, good), "bad icon size"},
      {"a cut directory", cut, "directory is cut off"},
      {"64 by 64 with 16383 bytes", with(24 + 44, 16383, big), "entry 'xbox/a' is out of range"},
      {"pixels past the end", with(24 + 40, uint32_t(big.size() - 100), big), "entry 'xbox/a' is out of range"},
      // In 32 bits this offset plus the size wraps to a small number.
      {"an offset that wraps", with(24 + 40, 0xFFFFFFFFu - 16383, big), "entry 'xbox/a' is out of range"},
      {"a count past the directory", with(8, 0x40000000u, good), "directory is cut off"},
  };
  for (Case& c : cases) {
    IconPack p;
    const bool ok = p.load_memory(c.bytes);
    // The reader's result and its error text must agree: accepted exactly when the text is empty.
    EXPECT_EQ(ok, c.error[0] == 0) << c.name;
    EXPECT_EQ(p.error, c.error) << c.name;
  }
  IconPack p;
  ASSERT_TRUE(p.load_memory(good));
  EXPECT_EQ(p.width, 4u);
  const uint8_t* a = p.find("xbox/a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a[0], 3);
  // Byte 63 is the last of 4 * 4 * 4, so the whole icon is in reach and not just its start.
  EXPECT_EQ(a[63], 3);
  EXPECT_EQ(p.find("xbox/b")[0], 2);
  EXPECT_EQ(p.find("kbm/any")[0], 1);
  // A name must match in full; the shared beginning of "xbox/a" is not enough.
  EXPECT_EQ(p.find("xbox"), nullptr);
  EXPECT_EQ(p.find("xbox/c"), nullptr);
  EXPECT_EQ(p.find(""), nullptr);
  IconPack empty;
  ASSERT_TRUE(empty.load_memory(pack_bytes(8, 8, {})));
  EXPECT_EQ(empty.find("xbox/a"), nullptr);
  IconPack forty;
  ASSERT_TRUE(forty.load_memory(no_zero));
  EXPECT_NE(forty.find(std::string(40, 'n')), nullptr);
}

TEST(IconPackFile, TheSearchTakesTheConfiguredFolderAndSkipsRefusedFiles) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "prompts_pack_search";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Capturing starts before the first reload, since the messages are counted from that call on.
  zolt::test::LogCapture log;
  zolt::config_set("prompts", "dir", dir.string().c_str());
  {
    std::ofstream f(dir / "prompt_icons.pak", std::ios::binary);
    // Longer than the 24-byte header, so the file is refused for its magic and not for its length.
    f << "not a pack at all, but long enough";
  }
  // A refused file is logged with its reason and the search goes on. Nothing else turns up, so the
  // second message follows and no pack is returned.
  EXPECT_EQ(pl::detail::prompts_reload_pack(), nullptr);
  EXPECT_EQ(log.count("prompt_icons.pak: not an icon pack (bad magic)"), 1u);
  EXPECT_EQ(log.count("no icon pack (prompt_icons.pak) found: the game's own button icons stay"), 1u);
  const std::vector<uint8_t> good = pack_bytes(8, 8, {{"xbox/a", 9}});
  {
    std::ofstream f(dir / "prompt_icons.pak", std::ios::binary);
    f.write(reinterpret_cast<const char*>(good.data()), std::streamsize(good.size()));
  }
  // Reads the folder again, so the replaced file is picked up in the same process. The block above
  // has closed the stream, which puts the bytes on disk first.
  const IconPack* p = pl::detail::prompts_reload_pack();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(log.count(": 1 icons of 8x8"), 1u);
  EXPECT_EQ(pl::prompts_pack(), p);
  zolt::config_set("prompts", "dir", "");
  std::filesystem::remove_all(dir);
}

// The game's icon textures: 4 by 4, one fill each, and a longer front-end
// copy whose first 48 bytes alone are known.
constexpr uint32_t kSize = 4;
std::vector<uint8_t> texture(uint8_t fill, size_t n = 64) { return std::vector<uint8_t>(n, fill); }

int recognise(const char*, pl::PromptAddFn add, void* state) {
  // These buffers end with the function, so the receiver has to take what it needs during the
  // call.
  const std::vector<uint8_t> a = texture(0xA0), b = texture(0xB0), e = texture(0xE0, 48);
  add(state, 0, a.data(), a.size());
  add(state, 1, b.data(), b.size());
  add(state, 2, e.data(), e.size());
  // The number of textures added; it comes back in the "recognised 3 icon textures" message
  // checked below.
  return 3;
}

pl::PromptTable table() {
  pl::PromptTable t;
  t.icons[0] = {pl::kBtnA, 0, "icon_a"};
  // The 1 marks the pressed variant, which is why this icon takes "xbox/b_pressed" from the pack.
  t.icons[1] = {pl::kBtnB, 1, "icon_b"};
  t.icons[2] = {pl::kBtnX, 0, "icon_x"};
  // The remaining slots get 0xFF and an empty name, so they stand for no button.
  for (int i = 3; i < pl::kPromptIcons; ++i) t.icons[i] = {0xFF, 0, ""};
  t.icon_size = kSize;
  t.recognise = recognise;
  return t;
}

class PromptHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // The texture pipeline's own override, as the runtime's start-up hands it over.
    pl::BackEndCalls back_end;
    back_end.set_texture_override = zolt::gfx::set_texture_override;
    back_end.texture_override_changed = zolt::gfx::texture_override_changed;
    pl::set_back_end_calls(back_end);
    // Clears what an earlier test resolved, counted or installed before this test's table and pack
    // go in.
    pl::detail::prompts_reset();
    table_ = table();
    pl::detail::set_prompt_game(&table_);
    // Rows of the icons: row y filled with 10 * y + the icon's own digit.
    std::vector<uint8_t> bytes = pack_bytes(kSize, kSize, {{"xbox/a", 0}, {"xbox/b_pressed", 0}, {"kbm/any", 0}});
    ASSERT_TRUE(pack_.load_memory(bytes));
    const char* names[] = {"xbox/a", "xbox/b_pressed", "kbm/any"};
    for (int icon = 0; icon < 3; ++icon) {
      // pack_bytes gives an icon a single fill, so the rows are written into the loaded pack
      // instead. Row 2 of icon 1 becomes 21, which tells both the icon and the row order in a
      // result.
      uint8_t* px = const_cast<uint8_t*>(pack_.find(names[icon]));
      for (uint32_t y = 0; y < kSize; ++y) std::memset(px + y * kSize * 4, int(10 * y + uint32_t(icon)), kSize * 4);
    }
    // The prompt code is handed a pointer to the fixture's own pack, so pack_ must live until
    // TearDown withdraws it.
    pl::prompts_install_pack(&pack_);
    settings_ = confirm_on_e_and_f();
    settings_.pad.label_abxy = true;
  }
  void TearDown() override {
    // The override goes first, so no texture reaches the hook while its table and pack are being
    // withdrawn.
    zolt::gfx::set_texture_override(nullptr, nullptr);
    pl::detail::set_prompt_game(nullptr);
    pl::prompts_install_pack(nullptr);
    pl::detail::prompts_reset();
  }
  // The generation stands for the state of settings_: a test that edits the settings must pass a
  // new number, because equal inputs are not resolved again.
  void update(PromptStyle style, uint64_t generation = 1, pl::Ctx ctx = pl::Ctx::menu) {
    pl::PromptInputs in;
    in.style = style;
    in.label_abxy = true;
    in.context = ctx;
    in.settings_generation = generation;
    pl::prompts_update(settings_, in);
  }
  // The hook on one texture; the first byte of each output row, or empty.
  std::vector<uint8_t> replace(const std::vector<uint8_t>& tex, uint32_t w = kSize, uint32_t h = kSize) {
    zolt::gfx::TexOverrideReq req;
    req.width = w;
    req.height = h;
    req.data = tex.data();
    req.size = tex.size();
    std::vector<uint8_t> out(size_t(w) * h * 4);
    // An empty result means that the hook left the texture alone.
    if (!pl::detail::prompts_texture_hook(req, out.data(), nullptr)) return {};
    std::vector<uint8_t> rows;
    for (uint32_t y = 0; y < h; ++y) rows.push_back(out[y * w * 4]);
    return rows;
  }

  pl::PromptTable table_;
  IconPack pack_;
  pl::Settings settings_;
};

TEST_F(PromptHook, WithoutAPromptTableNoHookIsInstalled) {
  pl::detail::set_prompt_game(nullptr);
  // The map's mouse icons still get names under the keyboard style.
  update(PromptStyle::keyboard, 1, pl::Ctx::map);
  EXPECT_FALSE(pl::detail::prompts_hook_installed());
  // Icons 17 and 18 are mouse icons. They need no table, but have names only in the map under the
  // keyboard style, so 18 gives nothing in the menu.
  EXPECT_EQ(pl::resolve_icon({PromptStyle::keyboard, false, pl::Ctx::map, &settings_}, 17), "kbm/mouse1");
  EXPECT_EQ(pl::resolve_icon({PromptStyle::keyboard, false, pl::Ctx::menu, &settings_}, 18), "");
  EXPECT_EQ(pl::resolve_icon({PromptStyle::xbox, true, pl::Ctx::menu, &settings_}, 0), "") << "no table, no button";
}

TEST_F(PromptHook, RecognisedTexturesTakeThePacksIconRowByRow) {
  EXPECT_EQ(pl::icon_asset_name(1), std::string("icon_b"));
  update(PromptStyle::xbox);
  EXPECT_TRUE(pl::detail::prompts_hook_installed());
  EXPECT_EQ(pl::prompts_effective_name(), std::string("xbox"));
  // A by label is xbox/a, icon 0 of the pack, so its rows start with 0, 10, 20 and 30.
  EXPECT_EQ(replace(texture(0xA0)), (std::vector<uint8_t>{0, 10, 20, 30})) << "A is xbox/a by label";
  EXPECT_EQ(replace(texture(0xB0)), (std::vector<uint8_t>{1, 11, 21, 31})) << "a pressed variant";
  // The 200 bytes begin with the 48 known ones, as the longer front-end copy does. X then resolves
  // to a name the pack does not hold, and the texture is kept.
  EXPECT_EQ(replace(texture(0xE0, 200)), std::vector<uint8_t>{}) << "X has no icon in the pack";
  EXPECT_EQ(replace(texture(0x55)), std::vector<uint8_t>{}) << "not a game icon";
  EXPECT_EQ(replace(texture(0xA0), 8, 8), std::vector<uint8_t>{}) << "not the table's size";
  // The hook reads the table through the pointer given in SetUp, so the change takes effect
  // without another update.
  table_.flip = true;
  EXPECT_EQ(replace(texture(0xA0)), (std::vector<uint8_t>{30, 20, 10, 0})) << "rows bottom-up";
}

TEST_F(PromptHook, KeyboardNamesFallBackToTheAnyKeyIconAndASizeMismatchIsLeftAlone) {
  update(PromptStyle::keyboard);
  // kbm/f is not in the pack: kbm/any stands in.
  EXPECT_EQ(replace(texture(0xA0)), (std::vector<uint8_t>{2, 12, 22, 32}));
  pl::PromptTable big = table_;
  // The texture now agrees with the table at 8 by 8, so only the pack's own size stands in the
  // way; icons are not scaled to fit.
  big.icon_size = 8;
  pl::detail::set_prompt_game(&big);
  EXPECT_EQ(replace(texture(0xA0, 256), 8, 8), std::vector<uint8_t>{}) << "the pack's icons are 4 by 4";
}

TEST_F(PromptHook, EqualUpdatesResolveOnceAndTheFirstFortyReplacementsAreLogged) {
  zolt::test::LogCapture log;
  update(PromptStyle::xbox, 7);
  // Style, context and generation are the same as before, so the names are kept and the count
  // stays at 1.
  update(PromptStyle::xbox, 7);
  EXPECT_EQ(pl::detail::prompts_resolves(), 1u);
  update(PromptStyle::xbox, 8);
  EXPECT_EQ(pl::detail::prompts_resolves(), 2u) << "a settings change resolves again";
  update(PromptStyle::xbox, 8, pl::Ctx::play);
  EXPECT_EQ(pl::detail::prompts_resolves(), 3u);
  // Three resolves but one message: the style is logged when it changes, not each time names are
  // resolved.
  EXPECT_EQ(log.count("button prompts: xbox"), 1u);
  // All 45 textures are replaced; the limit of 40 applies to the log lines alone.
  for (int i = 0; i < 45; ++i) ASSERT_FALSE(replace(texture(0xA0)).empty());
  EXPECT_EQ(log.count("icon_a -> xbox/a"), 40u);
  EXPECT_EQ(log.count("recognised 3 icon textures (19 icons, in-game and front end copies)"), 1u);
  // Under the Switch style the installed hook declines each texture, so the game's own icons show
  // without the hook being removed.
  update(PromptStyle::switch_, 9);
  EXPECT_EQ(replace(texture(0xA0)), std::vector<uint8_t>{}) << "the game's own icons: nothing replaced";
  EXPECT_TRUE(pl::detail::prompts_hook_installed()) << "the hook stays";
}

}  // namespace
