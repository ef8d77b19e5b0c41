// The title-screen quit entry and the key-guide access under it, on the
// fake main module with synthetic data tables whose lookups are lifted
// functions of the fake image.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "brv_game_tables.h"
#include "games/brv/brv_keyguide.h"
#include "games/brv/brv_menu.h"
#include "games/brv/brv_title.h"
#include "services/hid/input_source.h"

namespace {

namespace brv = zolt::games::brv;
using brvtest::Guest;
using brvtest::kBase;
using brvtest::kUnmapped;
using zolt::test::FakeMain;

// Tests the title screen's quit entry against synthetic game tables that the base fixture builds
// in fake memory. Filling guide set 152 puts guide 267 into the set's first empty slot and
// remembers the set object; title_up, the label hook and the Plus button then depend on that
// object, so their cases start with fill(). Labels and lookups call lifted guest functions, whose
// arguments and call count are kept in Guest. The module remembers things across calls, so SetUp
// resets it before installing. The last two cases check the table, language and online lookups by
// themselves, including with bad pointers.
class QuitHost : public brvtest::FakeHost {
 public:
  int quits = 0;
  void request_quit_prompt() override { ++quits; }
};

class Title : public brvtest::GameTables {
 protected:
  // Address of the set's six 16-bit guide ids, where 0 marks an empty slot; 12 of the 16 bytes are
  // used.
  uint64_t ids = 0;
  uint64_t set_object = 0;

  // The base SetUp comes first because the database used here belongs to it. Guide set 152 leads
  // through its row's pointer at +8 to the ids, and guide 267 has a row whose address later
  // identifies the quit entry.
  void SetUp() override {
    GameTables::SetUp();
    const uint64_t set_row = alloc(16), guide_row = alloc(16);
    ids = alloc(16);
    heap.put<uint64_t>(set_row + 8, ids);
    heap.put<uint64_t>(db + brv::kDbGuideSetsTitle, table({{152, set_row}}));
    heap.put<uint64_t>(db + brv::kDbGuidesTitle, table({{267, guide_row}}));
    // The local variable hides the member of the same name; without this-> the member would stay 0
    // and the label case would look for the wrong row.
    this->guide_row = guide_row;
    set_object = alloc(0x100);
    heap.put<uint8_t>(set_object + brv::kSetObjectId, 152);
    heap.put<uint32_t>(set_object + brv::kSetObjectShown, 1);
    // The quit guide is inserted once per process, so what an earlier case left behind has to be
    // dropped first.
    brv::detail::title_reset();
    brv::title_install(kBase, &host);
  }

  // Calls the hook body directly with the set object in x0 and the set number in the low byte of
  // w1: 0xAB98 means set 152. The hook must answer 0.
  void fill(uint64_t object, uint32_t set) {
    Ctx ctx = zolt::test::make_ctx();
    ctx.x[0] = object;
    ctx.x[1] = 0xAB00 | set;  // only the low byte names the set
    EXPECT_EQ(brv::detail::hook_fill_set(&ctx, 0, nullptr), 0);
  }
  std::vector<uint16_t> slots() {
    std::vector<uint16_t> out(6);
    std::memcpy(out.data(), reinterpret_cast<const void*>(ids), 12);
    return out;
  }

  uint64_t guide_row = 0;
  QuitHost host;
};

// An empty slot is filled even ahead of used ones, a guide already present isn't added twice, and
// a full set stays as it is.
TEST_F(Title, QuitGuideGoesIntoTheFirstEmptySlotOnce) {
  struct Row {
    std::vector<uint16_t> before, after;
  };
  const Row rows[] = {
      {{5, 9, 0, 0, 0, 0}, {5, 9, 267, 0, 0, 0}},
      {{0, 9, 0, 0, 0, 0}, {267, 9, 0, 0, 0, 0}},
      {{5, 267, 0, 0, 0, 0}, {5, 267, 0, 0, 0, 0}},
      {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
  };
  for (const Row& r : rows) {
    brv::detail::title_reset();
    heap.write(ids, r.before.data(), 12);
    fill(set_object, 152);
    EXPECT_EQ(slots(), r.after);
    // The title counts as up even when the full set had no room for the guide.
    EXPECT_TRUE(brv::title_up());
  }
  // Once per process: a second fill leaves a cleared slot alone.
  const std::vector<uint16_t> cleared = {5, 9, 0, 0, 0, 0};
  // The last row placed nothing because its set was full, yet that attempt counts as the one
  // insertion, so the empty slots here stay empty.
  heap.write(ids, cleared.data(), 12);
  fill(set_object, 152);
  EXPECT_EQ(slots(), cleared);
}

// Each check reads the object anew: shown values 1 and 2 both count as up, and the id byte must
// still be 152.
TEST_F(Title, TitleIsUpOnlyWhileItsSetIsShown) {
  EXPECT_FALSE(brv::title_up());
  fill(set_object, 152);
  EXPECT_TRUE(brv::title_up());
  heap.put<uint32_t>(set_object + brv::kSetObjectShown, 2);
  EXPECT_TRUE(brv::title_up());
  heap.put<uint32_t>(set_object + brv::kSetObjectShown, 0);
  EXPECT_FALSE(brv::title_up());
  heap.put<uint32_t>(set_object + brv::kSetObjectShown, 1);
  heap.put<uint8_t>(set_object + brv::kSetObjectId, 40);  // the object now shows another set
  EXPECT_FALSE(brv::title_up());
  // The memory now says title again, so the false after the next fill can only come from the
  // object having been forgotten.
  heap.put<uint8_t>(set_object + brv::kSetObjectId, 152);
  fill(set_object, 40);  // another set filled into it: forgotten
  EXPECT_FALSE(brv::title_up());
  fill(kUnmapped, 152);  // a set object that vanished
  EXPECT_FALSE(brv::title_up());
}

// The hook gets the part in x19, its slot in x20, the guide row in x21 and the bar in x29. It acts
// when the row is the quit guide's and the bar points at +56 to the remembered set object, hence
// the fill() first. Language 12 falls back to the label of language 1.
TEST_F(Title, LabelInTheGameLanguageAndTheLayoutToTheMenuLayer) {
  heap.write(ids, std::vector<uint16_t>{5, 9, 0, 0, 0, 0}.data(), 12);
  fill(set_object, 152);
  const uint64_t part = alloc(0x100), bar = alloc(0x100), owner = alloc(16);
  heap.put<uint64_t>(part + 0x38, owner);
  heap.put<uint64_t>(bar + 56, set_object);
  struct Row {
    uint32_t language;
    const char* label;
  };
  const Row rows[] = {{1, "Quit Game"}, {2, "Quitter le jeu"}, {4, "Spiel beenden"}, {12, "Quit Game"},
                      {0, "\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0\xE3\x82\x92\xE3\x82\x84\xE3\x82\x81\xE3\x82\x8B"}};
  // The stack pointer starts in the middle of the block, since the hook works below it and needs
  // mapped memory there.
  const uint64_t stack = alloc(0x10000) + 0x8000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.language);
    heap.put<uint32_t>(language, r.language);
    Guest::texts.clear();
    // Cleared for each row so that the layout checked below must have been set by this call.
    brv::menu_set_quit_guide(0);
    Ctx ctx = zolt::test::make_ctx();
    ctx.sp = stack;
    ctx.x[19] = part;
    ctx.x[20] = 3;
    ctx.x[21] = guide_row;
    ctx.x[29] = bar;
    const Ctx before = ctx;
    brv::detail::hook_part_filled(&ctx, 0, nullptr);
    ASSERT_EQ(Guest::texts.size(), 1u);
    EXPECT_EQ(Guest::texts[0].part, part);
    EXPECT_EQ(Guest::texts[0].slot, 3u);
    EXPECT_EQ(Guest::texts[0].size, 168u);
    EXPECT_EQ(Guest::texts[0].text, r.label);
    // The label lies on the guest stack and the call must run below it, or the callee could
    // overwrite the text: for "Quit Game" that is more than 9 + 64 bytes down. AArch64 also wants
    // sp aligned to 16.
    EXPECT_LT(Guest::texts[0].sp, stack - std::strlen(r.label) - 64);
    EXPECT_EQ(Guest::texts[0].sp % 16, 0u);
    EXPECT_EQ(brv::detail::menu_state().quit_guide, owner + 0x1000);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);  // the game's registers as they were
  }
  // Another guide's part, or a part of another bar, is left to the game.
  Guest::texts.clear();
  Ctx ctx = zolt::test::make_ctx();
  ctx.sp = stack;
  ctx.x[19] = part;
  ctx.x[21] = guide_row + 16;
  ctx.x[29] = bar;
  brv::detail::hook_part_filled(&ctx, 0, nullptr);
  ctx.x[21] = guide_row;
  ctx.x[29] = kUnmapped;
  brv::detail::hook_part_filled(&ctx, 0, nullptr);
  EXPECT_TRUE(Guest::texts.empty());
}

TEST_F(Title, PlusOnTheTitleAsksForTheQuitPromptOncePerPress) {
  fill(set_object, 152);
  // A request needs Plus (0x400) to go from up to down: the second and last samples count, while
  // holding it or adding another button (0x8) does not.
  const uint64_t sequence[] = {0, 0x400, 0x400, 0x400 | 0x8, 0, 0x400};
  for (uint64_t b : sequence) {
    zolt::hid::set_sampled_buttons(b);
    brv::title_frame();
  }
  EXPECT_EQ(host.quits, 2);
  // Off the title nothing happens.
  heap.put<uint32_t>(set_object + brv::kSetObjectShown, 0);
  // Plus is released first so that the next sample is a new press; otherwise the count would stay
  // at 2 merely because the button was still held.
  zolt::hid::set_sampled_buttons(0);
  brv::title_frame();
  zolt::hid::set_sampled_buttons(0x400);
  brv::title_frame();
  EXPECT_EQ(host.quits, 2);
}

TEST_F(Title, LookupsRefuseUnreadableOrLowPointersWithoutCallingTheGame) {
  heap.put<uint64_t>(db + brv::kDbGuideWidgets, table({{33, alloc(16)}}));
  Ctx ctx = zolt::test::make_ctx();
  // A lookup that works with good data shows that the zeros below come from the bad pointers.
  ASSERT_NE(brv::key_guide_widget(&ctx, kBase, 33), 0u);
  EXPECT_EQ(brv::key_guide_widget(&ctx, kBase, 34), 0u);

  struct Row {
    const char* what;
    uint64_t db_value;
  };
  const Row rows[] = {{"null", 0}, {"low", 0x1000}, {"at the low bound", 0xFFFFFFFFFull}, {"unmapped", kUnmapped}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    m.put<uint64_t>(kBase + brv::kUiDatabaseSlot, r.db_value);
    Guest::calls = 0;
    EXPECT_EQ(brv::table_rec(&ctx, kBase, brv::kDbItems, 200, 5), 0u);
    EXPECT_EQ(brv::key_guide_widget(&ctx, kBase, 33), 0u);
    EXPECT_EQ(brv::key_guide_set_list(&ctx, kBase, 26), 0u);
    EXPECT_EQ(Guest::calls, 0);
    // The fill hook looks tables up as well, so it too has to give up before calling into the
    // game.
    fill(set_object, 152);
    EXPECT_EQ(Guest::calls, 0);
  }
  m.put<uint64_t>(kBase + brv::kUiDatabaseSlot, db);
  // A table whose virtual table is gone, and a part whose owner is low.
  const uint64_t broken = alloc(16);
  // The table itself can be read but its first word points nowhere, so both levels must be checked
  // before a virtual call.
  heap.put<uint64_t>(broken, kUnmapped);
  heap.put<uint64_t>(db + brv::kDbGuideWidgets, broken);
  const uint64_t part = alloc(64);
  heap.put<uint64_t>(part + 56, 0);
  Guest::calls = 0;
  EXPECT_EQ(brv::key_guide_widget(&ctx, kBase, 33), 0u);
  EXPECT_EQ(brv::guide_part_layout(&ctx, kBase, part), 0u);
  EXPECT_EQ(brv::guide_part_layout(&ctx, kBase, kUnmapped), 0u);
  EXPECT_FALSE(brv::set_guide_button(&ctx, kBase, kUnmapped, 4));
  EXPECT_EQ(Guest::calls, 0);
}

TEST_F(Title, TableRecordsAndTheLanguageWord) {
  Ctx ctx = zolt::test::make_ctx();
  const uint64_t item_rec = alloc(16), default_rec = alloc(16);
  heap.put<uint64_t>(item_rec + 8, 0x7300AA0000ull);
  heap.put<uint64_t>(default_rec + 8, 0x7300BB0000ull);
  // Two tables hold a record 5 with different values at +8, so the result tells which table was
  // used.
  heap.put<uint64_t>(db + brv::kDbItems + 16, table({{5, item_rec}}));
  heap.put<uint64_t>(db + brv::kDbDefaultTable, table({{5, default_rec}}));
  struct Row {
    uint32_t switch_value, limit;
    uint64_t expect;
  };
  const Row rows[] = {{600, 200, 0x7300AA0000ull}, {199, 200, 0x7300BB0000ull}, {200, 200, 0x7300AA0000ull},
                      {102, 103, 0x7300BB0000ull}};
  // The item table is used once the loaded value reaches the limit: 200 with limit 200 takes it,
  // 199 takes the default table.
  for (const Row& r : rows) {
    heap.put<uint32_t>(db + brv::kDbLoaded, r.switch_value);
    EXPECT_EQ(brv::table_rec(&ctx, kBase, brv::kDbItems, r.limit, 5), r.expect) << r.switch_value;
  }
  EXPECT_EQ(brv::table_rec(&ctx, kBase, brv::kDbItems, 200, 6), 0u);  // no such record

  // Language words up to 8 pass through; 9 and 12 become 1, and so does a language pointer that
  // can't be read.
  for (auto [word, expect] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {8, 8}, {9, 1}, {12, 1}}) {
    heap.put<uint32_t>(language, word);
    EXPECT_EQ(brv::game_language(kBase), expect) << word;
  }
  m.put<uint64_t>(kBase + brv::kLanguageSlot, kUnmapped);
  EXPECT_EQ(brv::game_language(kBase), 1u);

  Guest::online = 3;
  EXPECT_TRUE(brv::game_online(&ctx, kBase));
  // 2 is nonzero and still means offline, so a plain nonzero test would be wrong.
  Guest::online = 2;
  EXPECT_FALSE(brv::game_online(&ctx, kBase));
}

}  // namespace
