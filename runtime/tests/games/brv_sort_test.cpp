// The inventory Sort: merging and ordering over slot arrays, and the sort
// of a container in guest memory through the game's own lookups.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "brv_game_tables.h"
#include "games/brv/brv_menu.h"
#include "games/brv/brv_sort.h"
#include "services/hid/input_source.h"

namespace {

namespace brv = zolt::games::brv;
using brvtest::kBase;

// Builds an item word: the id in the low bits, the count from bit 32 up and `extra` ORed in.
// item(10, 40) is 0x000000280000000A. The count is widened before the shift because shifting a
// 32-bit value by 32 is undefined.
uint64_t item(uint32_t id, uint32_t count, uint64_t extra = 0) { return id | uint64_t{count} << 32 | extra; }

TEST(SortStacks, MergesThenOrdersByCategoryAndId) {
  // Ids 10 and 11 have a lower category than 5, so a sort by id alone would fail. Id 99 is not
  // listed and gets 255 from the lambda, the same as 30, so those two are ordered by id.
  const std::map<uint32_t, uint8_t> categories = {{10, 1}, {11, 1}, {20, 3}, {30, 255}, {5, 2}};
  auto category = [&](uint32_t id) {
    auto it = categories.find(id);
    return it == categories.end() ? uint8_t{255} : it->second;
  };
  const uint64_t kOther = uint64_t{1} << 20;  // an item bit outside the count byte
  const uint64_t kHigh = uint64_t{1} << 48;
  const uint64_t E = 0;
  struct Row {
    const char* what;
    std::vector<uint64_t> before;
    uint32_t max_stack;
    // The slot the cursor is on before the sort, or -1 for no cursor, which stays -1 afterwards.
    int cursor;
    std::vector<uint64_t> after;
    int cursor_after;
  };
  // The earlier slot takes from the later ones: 40 and 90 make 99 and 31. Of 95, 97 and 10, the
  // first takes 4 and the second 2, which leaves 4. Where 59 is used up by the 40 in slot 1, the
  // cursor on slot 3 moves to the stack that took it, and that stack then sorts to slot 0.
  const std::vector<Row> rows = {
      {"40 and 90 with a largest stack of 99",
       {E, E, E, item(10, 40), E, E, E, item(10, 90)},
       99, -1,
       {item(10, 99), item(10, 31), E, E, E, E, E, E},
       -1},
      {"words differing outside the count byte stay apart",
       {item(10, 40), item(10, 40, kOther)},
       99, -1,
       {item(10, 40), item(10, 40, kOther)},
       -1},
      {"category 255 last, lower ids first within a category",
       {item(30, 1), item(20, 1), item(11, 1), item(10, 1), item(5, 1), item(99, 1)},
       99, -1,
       {item(10, 1), item(11, 1), item(5, 1), item(20, 1), item(30, 1), item(99, 1)},
       -1},
      {"equal keys keep their slot order",
       {item(10, 5, kHigh), item(20, 1), item(10, 5, kHigh * 2)},
       5, -1,
       {item(10, 5, kHigh), item(10, 5, kHigh * 2), item(20, 1)},
       -1},
      {"a fully merged stack leaves a zero word after the empty slots",
       {item(20, 3), item(10, 40), E, item(10, 59)},
       99, 3,
       {item(10, 99), item(20, 3), E, E},
       0},
      {"the cursor follows an unmerged stack",
       {item(20, 3), item(10, 4)},
       99, 0,
       {item(10, 4), item(20, 3)},
       1},
      {"a count-0 stack becomes a zero word",
       {item(10, 0), E, item(20, 1)},
       99, -1,
       {item(20, 1), E, E},
       -1},
      {"a largest stack under 2 merges nothing",
       {item(10, 1), item(10, 1)},
       1, -1,
       {item(10, 1), item(10, 1)},
       -1},
      {"a stack spread over several takers",
       {item(10, 95), item(10, 97), item(10, 10)},
       99, 2,
       {item(10, 99), item(10, 99), item(10, 4)},
       2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const brv::SortOutcome out = brv::sort_stacks(r.before, r.max_stack, category, r.cursor);
    EXPECT_EQ(out.words, r.after);
    EXPECT_EQ(out.cursor, r.cursor_after);
    // The total must survive even where stacks disappear, such as 95 + 97 + 10 = 202 = 99 + 99 +
    // 4.
    EXPECT_EQ(out.items_before, out.items_after);  // merging loses no item
  }
}

// Host functions that answer for the game's own during a test. They are registered as plain
// functions and have no object, so their answers and counters are static and carry over from test
// to test unless they are set again.
struct SortGuest {
  static inline uint64_t array = 0;
  static inline uint32_t first = 0, count = 0;
  static inline bool found = true;
  static inline int redraws = 0, range_calls = 0;
  // The guest's calling convention returns results in x0.
  static void fn_array(Ctx* ctx) { ctx->x[0] = array; }
  // Returns the range through the pointers in x2 and x3 and writes it even when `found` is false.
  // A caller that ignored x0 would therefore see a usable range.
  static void fn_range(Ctx* ctx) {
    ++range_calls;
    *reinterpret_cast<uint32_t*>(ctx->x[2]) = first;
    *reinterpret_cast<uint32_t*>(ctx->x[3]) = count;
    ctx->x[0] = found ? 1 : 0;
  }
  static void fn_largest(Ctx* ctx) { ctx->x[0] = 0xABCD0063; }  // 99 in the low 16 bits, capped to 255
  static void fn_redraw(Ctx*) { ++redraws; }
};

// A screen whose lookups go to SortGuest, with an item table that knows the ids 10 and 20.
class SortScreen : public brvtest::GameTables {
 protected:
  uint64_t screen = 0, bag = 0, stack = 0;
  std::map<uint64_t, uint64_t> item_rows;

  void SetUp() override {
    GameTables::SetUp();
    m.function(brv::kFnSlotArray, SortGuest::fn_array)
        .function(brv::kFnStorageRange, SortGuest::fn_range)
        .function(brv::kFnLargestStack, SortGuest::fn_largest)
        .function(brv::kFnRedraw, SortGuest::fn_redraw);
    // `array`, `first` and `count` are not reset here; a test that needs them sets them itself.
    SortGuest::redraws = SortGuest::range_calls = 0;
    SortGuest::found = true;
    screen = alloc(512);
    // The guest stack grows down, so the pointer starts 0x3000 bytes into the block, with 0x1000
    // bytes left above it.
    stack = alloc(0x4000) + 0x3000;
    for (uint32_t id : {10u, 20u}) {
      // The category is reached in two steps: the table row points to a record, the record's word
      // at 8 to the data, and the byte at 58 there is the category. It is id / 10, so 10 gets 1
      // and 20 gets 2.
      const uint64_t rec = alloc(16), data = alloc(64);
      heap.put<uint64_t>(rec + 8, data);
      heap.put<uint8_t>(data + 58, static_cast<uint8_t>(id / 10));
      item_rows[id] = rec;
    }
    heap.put<uint64_t>(db + brv::kDbItems + 16, table(item_rows));
  }

  // Each slot is 16 bytes, a tag and then the item word at 8. Slots past the end of `words` get
  // the tag and a zero word, so they are empty but still belong to the array.
  uint64_t slots(uint32_t n, const std::vector<uint64_t>& words, uint64_t tag = 0x7300ABCD0000ull) {
    const uint64_t at = alloc(16ull * n);
    for (uint32_t i = 0; i < n; ++i) {
      heap.put<uint64_t>(at + 16ull * i, tag);
      heap.put<uint64_t>(at + 16ull * i + 8, i < words.size() ? words[i] : 0);
    }
    return at;
  }
  std::vector<uint64_t> words(uint64_t at, uint32_t n) {
    std::vector<uint64_t> out(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = *reinterpret_cast<const uint64_t*>(at + 16ull * i + 8);
    return out;
  }
  // Calls the sort directly, without the screen's frame hook, and returns whether it was done. The
  // context needs a real stack pointer because the sort calls guest functions.
  bool sort(uint8_t kind) {
    Ctx ctx = zolt::test::make_ctx();
    ctx.sp = stack;
    return brv::sort_screen(&ctx, kBase, screen, 0, kind);
  }
};

TEST_F(SortScreen, SortsTheBagAndMovesItsCursor) {
  // The bag gets a region of 32 MB to itself, as its slots and its cursor are reached by fixed
  // offsets from the bag's address and must land in mapped memory.
  zolt::test::GuestWorld bag_world(0x7400000000ull, 0x2000000);
  ASSERT_TRUE(bag_world.ok());
  bag = bag_world.base();
  m.put<uint64_t>(kBase + brv::kBagSlot, bag);
  SortGuest::array = bag + brv::kBagSlots;
  const std::vector<uint64_t> before = {item(20, 3), item(10, 40), 0, item(10, 59)};
  // All kBagSlotCount slots get the same tag, not just the four in use, because a differing tag
  // makes the sort refuse the array.
  for (uint32_t i = 0; i < brv::kBagSlotCount; ++i) {
    bag_world.put<uint64_t>(SortGuest::array + 16ull * i, 0x99);
    bag_world.put<uint64_t>(SortGuest::array + 16ull * i + 8, i < before.size() ? before[i] : 0);
  }
  // The cursor starts on the stack of 59, which merges into the 40 in slot 1. The result of 99
  // sorts ahead of id 20, so the cursor has to end on slot 0.
  bag_world.put<uint16_t>(bag + brv::kBagCursor, 3);
  ASSERT_TRUE(sort(0));
  const auto after = words(SortGuest::array, 4);
  EXPECT_EQ(after, (std::vector<uint64_t>{item(10, 99), item(20, 3), 0, 0}));
  EXPECT_EQ(*reinterpret_cast<const uint16_t*>(bag + brv::kBagCursor), 0);
  EXPECT_EQ(*reinterpret_cast<const uint64_t*>(SortGuest::array), 0x99u);  // tags stay
  EXPECT_EQ(SortGuest::redraws, 1);
  // Kind 0 is sorted without asking for a storage range; the container kinds in the next test
  // depend on it.
  EXPECT_EQ(SortGuest::range_calls, 0);
}

TEST_F(SortScreen, ContainersNeedTheirRangeAndOneTag) {
  struct Row {
    const char* what;
    uint8_t kind;
    uint32_t first, count;
    bool found;
    bool mixed_tags;
    bool sorted;
  };
  // The range of 3 and 4 covers slots 3 to 6 of the seven. 30630 + 4 is 30634, one past the limit
  // of 30633.
  const Row rows[] = {
      {"a store range", 2, 3, 4, true, false, true},
      {"kind 4 never", 4, 3, 4, true, false, false},
      {"kind 9 never", 9, 3, 4, true, false, false},
      {"range not found", 2, 3, 4, false, false, false},
      {"first + count past 30633", 2, 30630, 4, true, false, false},
      {"no slots", 2, 3, 0, true, false, false},
      {"a wrong tag leaves the array", 2, 3, 4, true, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::vector<uint64_t> before = {0, 0, 0, item(20, 1), item(10, 2), 0, item(10, 3)};
    const uint64_t base = slots(7, before);
    // Slot 5 is in the range but empty, so this shows that the tags of empty slots count as well.
    if (r.mixed_tags) heap.put<uint64_t>(base + 16 * 5, 1);
    SortGuest::array = base;
    SortGuest::first = r.first;
    SortGuest::count = r.count;
    SortGuest::found = r.found;
    SortGuest::redraws = 0;
    EXPECT_EQ(sort(r.kind), r.sorted);
    // A refusal must not redraw the screen either.
    EXPECT_EQ(SortGuest::redraws, r.sorted ? 1 : 0);
    // In the range the 2 and 3 of id 10 become 5 and go ahead of id 20. Slots 0 to 2 lie before
    // the range and stay as they are.
    const std::vector<uint64_t> expect =
        r.sorted ? std::vector<uint64_t>{0, 0, 0, item(10, 5), item(20, 1), 0, 0} : before;
    EXPECT_EQ(words(base, 7), expect);
  }
}

}  // namespace

namespace {

// Reports pad 9 as connected with whatever `buttons` holds at the time of the poll. The fixture
// keeps a pointer to it and changes the buttons between frames.
class PadSource : public zolt::hid::InputSource {
 public:
  uint64_t buttons = 0;
  void poll(zolt::hid::InputSnapshot& snap) override {
    snap.pads[9].connected = true;
    snap.pads[9].buttons = buttons;
  }
};

struct ButtonGuest {
  static inline std::vector<uint64_t> set_buttons;
  // Records x2 of each call, the action given to the guide, so a test can check both which button
  // was set and that it was set once.
  static void fn_set_button(Ctx* ctx) { set_buttons.push_back(ctx->x[2]); }
  // The bit above the low byte catches a caller that reads the whole register: it would get player
  // 256.
  static void fn_player(Ctx* ctx) { ctx->x[0] = 0x100; }  // player 0 in the low byte
};

// An inventory screen with its key-guide bar, the game's action table and
// the key guide widgets of the bar's actions.
class SortButtons : public SortScreen {
 protected:
  uint64_t actions = 0, bar = 0, bar_entries = 0, widget92 = 0, part = 0, bar_owner = 0;
  std::map<uint64_t, uint64_t> widgets;
  std::shared_ptr<PadSource> pad = std::make_shared<PadSource>();

  void SetUp() override {
    SortScreen::SetUp();
    // The hooks remember the visit and the chosen button between calls, and that memory outlives a
    // test, so it is cleared before anything is set up.
    brv::detail::sort_reset();
    brv::sort_install(kBase);
    m.function(brv::kFnSetGuideButton, ButtonGuest::fn_set_button).function(brv::kFnPlayerIndex, ButtonGuest::fn_player);
    ButtonGuest::set_buttons.clear();
    m.put<uint8_t>(kBase + brv::kPlayerBlockFlags, 0);
    const uint64_t owner = alloc(0x1000);
    actions = alloc(4 * 200);
    // The table is found through a pair of pointers, its start and its end, 800 bytes apart for
    // 200 records of 4 bytes.
    heap.put<uint64_t>(owner + 0xCD8, actions);
    heap.put<uint64_t>(owner + 0xCE0, actions + 4 * 200);
    m.put<uint64_t>(kBase + brv::kActionOwnerSlot, owner);
    heap.put<uint8_t>(actions + 4 * 151, 4);  // Y
    heap.put<uint8_t>(actions + 4 * 3, 11);   // R
    heap.put<uint8_t>(actions + 4 * 14, 10);  // L
    // Guide actions 40, 41, 42 use the action-table records 151, 3, 14.
    widget92 = alloc(16);
    widgets[92] = widget92;
    // A guide action leads to its button through a widget: the word at 8 points to a 16-bit index
    // into the action table. Action 40 gives index 151, and the record there holds 4, which is Y.
    for (auto [action, index] : std::vector<std::pair<uint16_t, uint16_t>>{{40, 151}, {41, 3}, {42, 14}}) {
      const uint64_t w = alloc(16), at = alloc(16);
      heap.put<uint64_t>(w + 8, at);
      heap.put<uint16_t>(at, index);
      widgets[action] = w;
    }
    heap.put<uint64_t>(db + brv::kDbGuideWidgets, table(widgets));
    heap.put<uint64_t>(screen, kBase + brv::kInventoryScreenClass);
    heap.put<uint8_t>(screen + 352, 1);
    heap.put<uint64_t>(screen + 120, alloc(32));  // the screen's own actions: none
    bar = alloc(256);
    bar_entries = alloc(864 * 6);
    heap.put<uint64_t>(bar + 176, bar_entries);
    part = alloc(128);
    bar_owner = alloc(16);
    heap.put<uint64_t>(part + 56, bar_owner);
    zolt::hid::set_input_source(pad);
    // Id 20 stands before id 10, so a sort changes the order. After the first sort the array is in
    // order, and from then on the redraw count is what shows another one.
    SortGuest::array = slots(120, {item(20, 1), item(10, 2)});
  }
  // The input source belongs to the whole process and would otherwise go on feeding this pad to
  // later tests.
  void TearDown() override { zolt::hid::set_input_source(nullptr); }

  // Each bar entry is 864 bytes with its action id first, and the count is at 184. There is room
  // for six entries, so pass no more ids than that.
  void bar_actions(const std::vector<uint16_t>& ids) {
    heap.put<uint64_t>(bar + 184, ids.size());
    for (size_t i = 0; i < ids.size(); ++i) heap.put<uint16_t>(bar_entries + 864 * i, ids[i]);
  }
  // Moves the clock on by 16 ms, runs the frame hook once and returns the redraws it caused, which
  // is the number of sorts in that frame.
  int frame() {
    brvtest::advance_ms(16);
    Ctx ctx = zolt::test::make_ctx();
    ctx.sp = stack;
    ctx.x[0] = screen;
    const int before = SortGuest::redraws;
    brv::detail::hook_sort_screen_frame(&ctx, 0, nullptr);
    return SortGuest::redraws - before;
  }
  // Runs the hooks in the order of a bar being built: the layout, the fill of the set, then one
  // filled part. The button choice can be read after this, not before.
  void lay_out_and_fill() {
    Ctx ctx = zolt::test::make_ctx();
    ctx.sp = stack;
    ctx.x[0] = bar;
    brv::detail::hook_sort_layout_guides(&ctx, 0, nullptr);
    brv::detail::hook_sort_fill_set(&ctx, 0, nullptr);
    // The last hook gets its inputs from registers of the code it interrupts: the part in x19, the
    // widget in x21, and the bar through the word at 56 of the frame record in x29.
    const uint64_t frame_rec = alloc(64);
    heap.put<uint64_t>(frame_rec + 56, bar);
    ctx.x[19] = part;
    ctx.x[21] = widget92;
    ctx.x[29] = frame_rec;
    brv::detail::hook_sort_part_filled(&ctx, 0, nullptr);
  }
};

TEST_F(SortButtons, TheGuideTakesTheFirstButtonTheBarLeavesFree) {
  struct Row {
    const char* what;
    std::vector<uint16_t> others;
    int choice;
  };
  // Buttons are tried in the order Y, R, L. Actions 40 and 41 take Y and R through their table
  // records, which leaves L, index 2. Action 33 has no widget here and takes nothing.
  const Row rows[] = {
      {"Y free", {33}, 0},
      {"the bar's Y gives R", {40}, 1},
      {"Y and R taken give L", {40, 41}, 2},
      {"all taken: click only", {40, 41, 42}, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The layout replaces the bag action in entry 0 with the sort action, so the ids have to be
    // written afresh for each row.
    std::vector<uint16_t> ids = {brv::kBagGuideAction};
    ids.insert(ids.end(), r.others.begin(), r.others.end());
    bar_actions(ids);
    ButtonGuest::set_buttons.clear();
    frame();  // a visit begins
    lay_out_and_fill();
    EXPECT_EQ(*reinterpret_cast<const uint16_t*>(bar_entries), brv::kSortAction);
    EXPECT_EQ(brv::detail::sort_button_choice(), r.choice);
    if (r.choice >= 0) {
      EXPECT_EQ(ButtonGuest::set_buttons, std::vector<uint64_t>{brv::kSortButtons[r.choice].action});
    } else {
      EXPECT_TRUE(ButtonGuest::set_buttons.empty());
    }
    // The guide is shown even in the row with no free button, because it can still be clicked. Its
    // address is the word at 56 of the part plus 0x1000.
    EXPECT_EQ(brv::detail::menu_state().sort_guide, bar_owner + 0x1000);
    EXPECT_TRUE(brv::sort_click());
    // Uses up the accepted click, so that it is not still waiting when the next row starts.
    frame();
    // A gap of 400 ms without a frame ends the visit, so the next row chooses its button anew.
    brvtest::advance_ms(400);  // the visit ends
  }
  // Outside a visit a click is refused and falls through in the menu layer.
  EXPECT_FALSE(brv::sort_click());
}

TEST_F(SortButtons, OnePressSortsOnceAndAHeldButtonAtOpeningNever) {
  bar_actions({brv::kBagGuideAction});
  frame();
  lay_out_and_fill();
  ASSERT_EQ(brv::detail::sort_button_choice(), 0);
  // Ends the visit in which the bar was filled, so that the next frame opens a new one with Y
  // already down. The button chosen before still applies, although the bar is not laid out again.
  brvtest::advance_ms(400);
  pad->buttons = 1u << 3;  // Y held while the screen opens
  EXPECT_EQ(frame(), 0);
  EXPECT_EQ(frame(), 0);
  // The release has to be seen in a frame before Y counts as pressed again. The five frames then
  // give 0 0 0 1 0: held at opening, still held, released, pressed, held.
  pad->buttons = 0;
  EXPECT_EQ(frame(), 0);
  pad->buttons = 1u << 3;
  EXPECT_EQ(frame(), 1);
  EXPECT_EQ(frame(), 0);
  EXPECT_EQ(words(SortGuest::array, 2), (std::vector<uint64_t>{item(10, 2), item(20, 1)}));
  // The screen's own use of Y takes the button away; clicks still sort.
  const uint64_t list = alloc(32), own = alloc(48);
  // A list with one action: the entries' address at 8, the count at 16, and in the entry the index
  // 151 at 24, whose table record is Y.
  heap.put<uint64_t>(list + 8, own);
  heap.put<uint64_t>(list + 16, 1);
  heap.put<uint16_t>(own + 24, 151);
  heap.put<uint64_t>(screen + 120, list);
  pad->buttons = 0;
  // This frame both notices the screen's own action and sees Y released. The press after it is
  // therefore a new one, and its 0 comes from the lost button and not from a held one.
  frame();
  EXPECT_EQ(brv::detail::sort_button_in_effect(), -1);
  pad->buttons = 1u << 3;
  EXPECT_EQ(frame(), 0);
  ASSERT_TRUE(brv::sort_click());
  // The click is carried out by the next frame, not when it is made. The array is already in
  // order, so a redraw follows even when nothing moves.
  EXPECT_EQ(frame(), 1);
}

TEST_F(SortButtons, OnlineNeitherAddsTheGuideNorSorts) {
  bar_actions({brv::kBagGuideAction});
  // The flag is static and would stay on for later tests, so it is put back at the end.
  brvtest::Guest::online = 1;
  frame();
  lay_out_and_fill();
  // The bar keeps its own action in entry 0. A visit has begun with the frame above, so the
  // refused click is due to being online and not to a closed screen.
  EXPECT_EQ(*reinterpret_cast<const uint16_t*>(bar_entries), brv::kBagGuideAction);
  EXPECT_FALSE(brv::sort_click());
  brvtest::Guest::online = 0;
}

}  // namespace
