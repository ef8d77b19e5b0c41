// The crafting Search: folding, the recipe filter with its name cache, the
// keyboard round trip through lifted game functions, and set 26's guide.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "brv_game_tables.h"
#include "core/config.h"
#include "guest/kit.h"
#include "games/brv/brv_craft.h"
#include "games/brv/brv_menu.h"

namespace {

namespace brv = zolt::games::brv;
using brvtest::Guest;
using brvtest::kBase;

// A capital moves up by 0x20: U+00C0 (C3 80) becomes U+00E0 (C3 A0). U+00D7 lies inside that range
// but is no letter, so it needs an exception. Full-width A, EF BC A1, becomes EF BD 81: the middle
// byte changes too, so adding to the last byte alone would break the sequence.
TEST(CraftFold, FoldsCapitalsAndDropsMarkup) {
  struct Row {
    const char* what;
    std::string in, out;
  };
  const Row rows[] = {
      {"ascii", "Iron SWORD 2", "iron sword 2"},
      {"latin capitals", "\xC3\x80\xC3\x89\xC3\x9E", "\xC3\xA0\xC3\xA9\xC3\xBE"},
      {"the multiplication sign stays", "\xC3\x97", "\xC3\x97"},
      {"U+00DF stays", "\xC3\x9F", "\xC3\x9F"},
      {"full-width capitals", "\xEF\xBC\xA1\xEF\xBC\xBA", "\xEF\xBD\x81\xEF\xBD\x9A"},
      {"full-width lower case stays", "\xEF\xBD\x81", "\xEF\xBD\x81"},
      {"a colour tag", "<c=red>IRON</c> Pick", "iron pick"},
      {"an unterminated <", "a<B", "a<b"},
      {"a sequence cut at the end", "A\xEF\xBC", "a\xEF\xBC"},
      {"kana byte for byte", "\xE3\x82\xA2\xE3\x82\xA4", "\xE3\x82\xA2\xE3\x82\xA4"},
      {"a four-byte sequence", "\xF0\x9F\x98\x80X", "\xF0\x9F\x98\x80x"},
  };
  for (const Row& r : rows) EXPECT_EQ(brv::fold(r.in), r.out) << r.what;
}

// What the lifted game functions read and record. The members are static because each function
// receives nothing but a Ctx. They outlive a test, so SetUp sets again what the next test relies
// on.
struct CraftGuest {
  static inline std::map<uint64_t, std::string> texts;  // text id -> name
  static inline std::string answer;
  static inline bool answers = true;
  static inline int keyboards = 0, refills = 0, relayouts = 0, details = 0, bar_fills = 0;
  static inline uint64_t heap_next = 0, grid = 0, detail = 0, text_area = 0;
  // Each text id owns a 256-byte slot in text_area, so id 21 is written at offset 5376. SetUp
  // reserves 32 slots: ids must stay below 32 and names below 256 bytes with their terminator. An
  // id with no entry answers kUnmapped, an address the code under test must not read as a name.
  static void fn_text(Ctx* ctx) {
    auto it = texts.find(ctx->x[0]);
    if (it == texts.end()) {
      ctx->x[0] = brvtest::kUnmapped;
      return;
    }
    std::memcpy(reinterpret_cast<void*>(text_area + 256 * ctx->x[0]), it->second.c_str(), it->second.size() + 1);
    ctx->x[0] = text_area + 256 * ctx->x[0];
  }
  // The answer is written even on a cancel, so only the result in x0 tells the two apart. At most
  // 256 bytes are copied: a 300-byte answer fills the buffer with no terminator, and the reader
  // has to stop at 255 by itself.
  static void fn_keyboard(Ctx* ctx) {
    ++keyboards;
    std::memcpy(reinterpret_cast<void*>(ctx->x[1]), answer.c_str(), std::min<size_t>(answer.size() + 1, 256));
    ctx->x[0] = answers ? 1 : 0;
  }
  // Hands out consecutive pieces of the block SetUp reserved, with sizes rounded up to 16: a
  // request for 20 bytes advances by 32. Nothing is given back, so all requests of one test must
  // fit in 0x1000 bytes.
  static void fn_alloc(Ctx* ctx) {
    ctx->x[0] = heap_next;
    heap_next += (ctx->x[2] + 15) & ~uint64_t{15};
  }
  // Two results, as the caller expects: the widget in x0 and a 16-bit value through the pointer in
  // x2. Id 509 selects the grid; any other id gets the detail widget.
  static void fn_widget(Ctx* ctx) {
    const bool grid_asked = ctx->x[1] == 509;
    *reinterpret_cast<uint16_t*>(ctx->x[2]) = grid_asked ? 228 : 229;
    ctx->x[0] = grid_asked ? grid : detail;
  }
  static void fn_refill(Ctx*) { ++refills; }
  static void fn_relayout(Ctx*) { ++relayouts; }
  static void fn_detail(Ctx*) { ++details; }
  static void fn_bar_fill(Ctx*) { ++bar_fills; }
  // Collects the third argument of each call. SetUp does not empty it, so a test clears it just
  // before the calls it wants to look at.
  static inline std::vector<uint64_t> buttons;
  static void fn_set_button(Ctx* ctx) { buttons.push_back(ctx->x[2]); }
};

class Craft : public brvtest::GameTables {
 protected:
  uint64_t screen = 0, bar = 0, stack = 0, set_list = 0, widget158 = 0;

  // The game fills the Search guide's part; answers the label it was given.
  std::vector<std::string> fill_part() {
    // The hook takes its inputs from registers of the function it sits in: the part in x19, the
    // slot in x20, the guide widget in x21, and the bar through the frame record in x29. An empty
    // result means the hook set no label.
    const uint64_t part = alloc(128), frame_rec = alloc(64);
    heap.put<uint64_t>(part + 56, alloc(16));
    heap.put<uint64_t>(frame_rec + 56, bar);
    Guest::texts.clear();
    Ctx ctx = ctx_at();
    ctx.x[19] = part;
    ctx.x[20] = 0xFFFFFFFF00000002ull;  // only the low 32 bits name the slot
    ctx.x[21] = widget158;
    ctx.x[29] = frame_rec;
    brv::detail::hook_craft_part_filled(&ctx, 0, nullptr);
    std::vector<std::string> out;
    for (const auto& t : Guest::texts) {
      EXPECT_EQ(t.part, part);
      EXPECT_EQ(t.slot, 2u);
      out.push_back(t.text);
    }
    return out;
  }

  // The functions must be registered and the old search state dropped before the tables are built.
  // The fill of set 26 comes last because it works on the set list, the widget table and the
  // language prepared above it.
  void SetUp() override {
    GameTables::SetUp();
    m.function(brv::kFnText, CraftGuest::fn_text)
        .function(brv::kFnKeyboard, CraftGuest::fn_keyboard)
        .function(brv::kFnHeapAlloc, CraftGuest::fn_alloc)
        .function(brv::kFnWidget, CraftGuest::fn_widget)
        .function(brv::kFnRefill, CraftGuest::fn_refill)
        .function(brv::kFnRelayout, CraftGuest::fn_relayout)
        .function(brv::kFnDetail, CraftGuest::fn_detail)
        .function(brv::kSiteBarFill, CraftGuest::fn_bar_fill)
        .function(brv::kFnSetGuideButton, CraftGuest::fn_set_button);
    brv::detail::craft_reset();
    brv::craft_install(kBase);
    CraftGuest::keyboards = CraftGuest::refills = CraftGuest::relayouts = CraftGuest::details = 0;
    CraftGuest::bar_fills = 0;
    CraftGuest::answers = true;
    CraftGuest::heap_next = alloc(0x1000);
    CraftGuest::text_area = alloc(256 * 32);
    CraftGuest::grid = alloc(256);
    CraftGuest::detail = alloc(64);
    const uint64_t holder = alloc(16);
    heap.put<uint64_t>(holder, alloc(16));
    m.put<uint64_t>(kBase + brv::kHeapSlot, holder);
    // Recipes 1..4 make items 11..14, named by texts 21..24.
    std::map<uint64_t, uint64_t> recipes, items;
    // Builds the chain a name lookup follows: recipe record, its data, item id at +18, item
    // record, its data, text id at +34. Recipe 3 leads to item 13 and text 23.
    for (uint16_t r = 1; r <= 4; ++r) {
      const uint64_t rrec = alloc(16), rdata = alloc(32), irec = alloc(16), idata = alloc(64);
      heap.put<uint64_t>(rrec + 8, rdata);
      heap.put<uint16_t>(rdata + 18, static_cast<uint16_t>(10 + r));
      heap.put<uint64_t>(irec + 8, idata);
      heap.put<uint16_t>(idata + 34, static_cast<uint16_t>(20 + r));
      recipes[r] = rrec;
      items[10 + r] = irec;
    }
    heap.put<uint64_t>(db + brv::kDbRecipes + 16, table(recipes));
    heap.put<uint64_t>(db + brv::kDbItems + 16, table(items));
    // Text 24 is left out on purpose, which gives recipe 4 an item without a readable name.
    CraftGuest::texts = {{21, "Iron Sword"}, {22, "Wood Plank"}, {23, "<c=red>IRON</c> Pick"}};
    // Set 26's action list and the guide widget of action 158.
    const uint64_t set_rec = alloc(16);
    set_list = alloc(16);
    heap.put<uint64_t>(set_rec + 8, set_list);
    // Six 16-bit places, 12 bytes, with zero marking a free one. The guide needs a free place to
    // go into.
    heap.write(set_list, std::vector<uint16_t>{3, 7, 0, 0, 0, 0}.data(), 12);
    heap.put<uint64_t>(db + brv::kDbGuideSets, table({{26, set_rec}}));
    widget158 = alloc(16);
    heap.put<uint64_t>(db + brv::kDbGuideWidgets, table({{158, widget158}}));
    screen = alloc(256);
    heap.put<uint64_t>(screen, kBase + brv::kCraftScreenClass);
    heap.put<uint8_t>(screen + 168, 1);
    bar = alloc(256);
    heap.put<uint32_t>(bar + 144, 1);
    // Points well inside the block, leaving room below for the record that fill() puts at stack -
    // 0x800 and room above for reads relative to sp.
    stack = alloc(0x4000) + 0x3000;
    heap.put<uint32_t>(language, 1);
    fill_set(bar, 26);
  }

  Ctx ctx_at() {
    Ctx ctx = zolt::test::make_ctx();
    ctx.sp = stack;
    return ctx;
  }
  void fill_set(uint64_t widget, uint32_t set) {
    Ctx ctx = ctx_at();
    ctx.x[0] = widget;
    ctx.x[1] = set;
    brv::detail::hook_craft_fill_set(&ctx, 0, nullptr);
  }
  // The clock moves on before the hook runs, so no two frames share a time.
  void frame() {
    brvtest::advance_ms(16);
    Ctx ctx = ctx_at();
    ctx.x[0] = screen;
    brv::detail::hook_craft_frame(&ctx, 0, nullptr);
  }
  // A click on the guide and the frame that takes it.
  void search(const std::string& answer, bool answered = true) {
    // The answer is set before the click so that it is ready whenever the keyboard opens. A failed
    // ASSERT_TRUE leaves only this helper: the second frame is skipped, but the calling test goes
    // on.
    CraftGuest::answer = answer;
    CraftGuest::answers = answered;
    frame();
    ASSERT_TRUE(brv::craft_click());
    frame();
  }
  // The game fills a recipe list; answers what the list keeps.
  std::vector<uint16_t> fill(const std::vector<uint16_t>& ids) {
    // The list record sits on the guest stack, with the id array at +8 and the count at +16. The
    // two extra bytes keep the allocation from being zero-sized for an empty list.
    const uint64_t rec = stack - 0x800, data = alloc(2 * ids.size() + 2);
    heap.write(data, ids.data(), 2 * ids.size());
    heap.put<uint64_t>(rec + 8, data);
    heap.put<uint64_t>(rec + 16, ids.size());
    Ctx ctx = ctx_at();
    ctx.sp = rec;
    ctx.x[20] = 0x102;
    ctx.x[21] = 0x205;
    brv::detail::hook_recipe_ids(&ctx, 0, nullptr);
    // The hook filters the array in place and lowers the count in the record, so the count is read
    // back instead of taken from ids.
    const auto n = *reinterpret_cast<const uint64_t*>(rec + 16);
    std::vector<uint16_t> out(n);
    std::memcpy(out.data(), reinterpret_cast<const void*>(data), 2 * n);
    return out;
  }
};

TEST_F(Craft, TheKeyboardAnswerFiltersTheNextFill) {
  EXPECT_EQ(fill({1, 2, 3, 0, 4}), (std::vector<uint16_t>{1, 2, 3, 0, 4}));  // no search: as the game made it
  search("  IRON ");
  EXPECT_EQ(CraftGuest::keyboards, 1);
  // Matching uses the trimmed, folded text, while the text as typed is kept for the label. That is
  // why the label below has three spaces after the colon: one of its own and two from the answer.
  EXPECT_EQ(brv::detail::craft_folded_text(), "iron");
  EXPECT_EQ(brv::detail::craft_search_text(), "  IRON ");
  EXPECT_EQ(CraftGuest::refills, 1);
  EXPECT_EQ(CraftGuest::relayouts, 1);
  EXPECT_EQ(CraftGuest::bar_fills, 1);  // the label shows the new search
  CraftGuest::buttons.clear();
  EXPECT_EQ(fill_part(), std::vector<std::string>{"Search:   IRON "});
  EXPECT_EQ(CraftGuest::buttons, std::vector<uint64_t>{151});  // the Y button
  heap.put<uint32_t>(language, 4);
  EXPECT_EQ(fill_part(), std::vector<std::string>{"Suche:   IRON "});
  heap.put<uint32_t>(language, 1);
  // Recipe 4's item has no text: it never matches.
  EXPECT_EQ(fill({1, 2, 3, 0, 4}), (std::vector<uint16_t>{1, 3}));
  // Recipes 1 to 4 each take an entry, including recipe 4, whose missing name is remembered too.
  // The 0 in the list takes none.
  EXPECT_EQ(brv::detail::craft_cache_size(), 4u);
  // A language change empties the cache before the next fill.
  heap.put<uint32_t>(language, 2);
  // Only recipes 2 and 3 are looked up after the change, so a cache size of 2 proves that the four
  // older entries are gone.
  EXPECT_EQ(fill({2, 3}), (std::vector<uint16_t>{3}));
  EXPECT_EQ(brv::detail::craft_cache_size(), 2u);
}

TEST_F(Craft, AnswersCancelsAndReopening) {
  struct Row {
    const char* what;
    std::string answer;
    bool answered;
    std::string folded;
    int refills;
  };
  fill({1});  // a fill was seen: refills can name its list and tab
  const Row rows[] = {
      {"an answer", "iron", true, "iron", 1},
      {"an equal answer does not refill", "IRON", true, "iron", 0},
      {"a cancel refills unfiltered", "iron", false, "", 1},
      {"a second cancel changes nothing", "", false, "", 0},
      {"an empty answer after spaces", "   ", true, "", 0},
      {"300 bytes are cut to 255", std::string(300, 'q'), true, std::string(255, 'q'), 1},
  };
  // The rows share one search state and depend on their order. "IRON" folds to the "iron" already
  // set, so nothing is refilled; the cancel clears it and refills once; the next two rows find it
  // empty and leave it so.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    CraftGuest::refills = 0;
    search(r.answer, r.answered);
    EXPECT_EQ(brv::detail::craft_folded_text(), r.folded);
    EXPECT_EQ(CraftGuest::refills, r.refills);
  }
  // Opening the screen again drops the 255-byte search left by the last row, so recipes 1 and 2
  // both pass.
  Ctx ctx = ctx_at();
  ctx.x[0] = screen;
  brv::detail::hook_craft_open(&ctx, 0, nullptr);
  EXPECT_EQ(brv::detail::craft_folded_text(), "");
  EXPECT_EQ(fill({1, 2}), (std::vector<uint16_t>{1, 2}));
  EXPECT_TRUE(fill_part().empty());  // no search: the game's own label stays
}

TEST_F(Craft, ItsLogLinesNameTheBarsStateAndTheRefilledEntryCount) {
  // SetUp installed without this setting, so reset and install run again with it, and the bar's
  // set is filled once more.
  zolt::config_set("brv", "menu_log", "1");
  brv::detail::craft_reset();
  brv::craft_install(kBase);
  fill_set(bar, 26);
  heap.put<uint32_t>(bar + 144, 2);
  // The grid's list record: three entries, the first of recipe 2, the cursor on the second.
  const uint64_t rec = alloc(24), holder = alloc(16), state = alloc(160), entries = alloc(16), first = alloc(16);
  // The log line is read through this chain: grid +128 to the record, which has the count at +16;
  // +8 to the holder and on to the state, with the cursor at +152 and the entries at +8. Only the
  // first entry is filled in, since only its recipe is logged.
  heap.put<uint64_t>(CraftGuest::grid + 128, rec);
  heap.put<uint64_t>(rec + 8, holder);
  heap.put<uint64_t>(rec + 16, 3);
  heap.put<uint64_t>(holder, state);
  heap.put<uint64_t>(state + 8, entries);
  heap.put<uint32_t>(state + 152, 1);
  heap.put<uint64_t>(entries, first);
  heap.put<uint16_t>(first + 4, 2);
  fill({1, 2, 3});
  zolt::test::LogCapture log;
  search("iron");
  // The bar's address differs between runs, so the expected line is built here. Its "state 2" is
  // the word put at bar + 144 above.
  char widget[128];
  std::snprintf(widget, sizeof widget, "craft search: click, state 1, key guide widget %llx (state 2), online 0",
                static_cast<unsigned long long>(bar));
  EXPECT_EQ(log.count(widget), 1u);
  EXPECT_EQ(log.count("craft search: list filled again, 3 entries, first recipe 2, cursor 1"), 1u);
  // The configuration is shared by the whole process; left set, menu_log would carry over into
  // later tests.
  zolt::config_clear();
}

TEST_F(Craft, TheGuideComesAndGoesWithOnlinePlay) {
  std::vector<uint16_t> places(6);
  std::memcpy(places.data(), reinterpret_cast<const void*>(set_list), 12);
  // SetUp's fill put action 158 into the first free place, behind 3 and 7.
  EXPECT_EQ(places, (std::vector<uint16_t>{3, 7, 158, 0, 0, 0}));
  // Going online takes effect on the list at the next fill, which takes 158 out again and leaves
  // the game's own entries as they were.
  Guest::online = 1;
  fill_set(bar, 26);
  std::memcpy(places.data(), reinterpret_cast<const void*>(set_list), 12);
  EXPECT_EQ(places, (std::vector<uint16_t>{3, 7, 0, 0, 0, 0}));
  frame();
  EXPECT_FALSE(brv::craft_click());
  // Back offline, so the refused click below can only come from the bar now holding set 27.
  Guest::online = 0;
  // Another set filled into the bar widget forgets it: no click.
  fill_set(bar, 27);
  frame();
  EXPECT_FALSE(brv::craft_click());
}

}  // namespace
