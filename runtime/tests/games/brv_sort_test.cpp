// The inventory Sort: merging and ordering over slot arrays, and the sort
// of a container in guest memory through the game's own lookups.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "brv_game_tables.h"
#include "games/brv/brv_sort.h"

namespace {

namespace brv = zolt::games::brv;
using brvtest::kBase;

uint64_t item(uint32_t id, uint32_t count, uint64_t extra = 0) { return id | uint64_t{count} << 32 | extra; }

TEST(SortStacks, MergesThenOrdersByCategoryAndId) {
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
    int cursor;
    std::vector<uint64_t> after;
    int cursor_after;
  };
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
    EXPECT_EQ(out.items_before, out.items_after);  // merging loses no item
  }
}

struct SortGuest {
  static inline uint64_t array = 0;
  static inline uint32_t first = 0, count = 0;
  static inline bool found = true;
  static inline int redraws = 0, range_calls = 0;
  static void fn_array(Ctx* ctx) { ctx->x[0] = array; }
  static void fn_range(Ctx* ctx) {
    ++range_calls;
    *reinterpret_cast<uint32_t*>(ctx->x[2]) = first;
    *reinterpret_cast<uint32_t*>(ctx->x[3]) = count;
    ctx->x[0] = found ? 1 : 0;
  }
  static void fn_largest(Ctx* ctx) { ctx->x[0] = 0xABCD0063; }  // 99 in the low 16 bits, capped to 255
  static void fn_redraw(Ctx*) { ++redraws; }
};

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
    SortGuest::redraws = SortGuest::range_calls = 0;
    SortGuest::found = true;
    screen = alloc(512);
    stack = alloc(0x4000) + 0x3000;
    for (uint32_t id : {10u, 20u}) {
      const uint64_t rec = alloc(16), data = alloc(64);
      heap.put<uint64_t>(rec + 8, data);
      heap.put<uint8_t>(data + 58, static_cast<uint8_t>(id / 10));
      item_rows[id] = rec;
    }
    heap.put<uint64_t>(db + brv::kDbItems + 16, table(item_rows));
  }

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
  bool sort(uint8_t kind) {
    Ctx ctx = zolt::test::make_ctx();
    ctx.sp = stack;
    return brv::sort_screen(&ctx, kBase, screen, 0, kind);
  }
};

TEST_F(SortScreen, SortsTheBagAndMovesItsCursor) {
  zolt::test::GuestWorld bag_world(0x7400000000ull, 0x2000000);
  ASSERT_TRUE(bag_world.ok());
  bag = bag_world.base();
  m.put<uint64_t>(kBase + brv::kBagSlot, bag);
  SortGuest::array = bag + brv::kBagSlots;
  const std::vector<uint64_t> before = {item(20, 3), item(10, 40), 0, item(10, 59)};
  for (uint32_t i = 0; i < brv::kBagSlotCount; ++i) {
    bag_world.put<uint64_t>(SortGuest::array + 16ull * i, 0x99);
    bag_world.put<uint64_t>(SortGuest::array + 16ull * i + 8, i < before.size() ? before[i] : 0);
  }
  bag_world.put<uint16_t>(bag + brv::kBagCursor, 3);
  ASSERT_TRUE(sort(0));
  const auto after = words(SortGuest::array, 4);
  EXPECT_EQ(after, (std::vector<uint64_t>{item(10, 99), item(20, 3), 0, 0}));
  EXPECT_EQ(*reinterpret_cast<const uint16_t*>(bag + brv::kBagCursor), 0);
  EXPECT_EQ(*reinterpret_cast<const uint64_t*>(SortGuest::array), 0x99u);  // tags stay
  EXPECT_EQ(SortGuest::redraws, 1);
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
    if (r.mixed_tags) heap.put<uint64_t>(base + 16 * 5, 1);
    SortGuest::array = base;
    SortGuest::first = r.first;
    SortGuest::count = r.count;
    SortGuest::found = r.found;
    SortGuest::redraws = 0;
    EXPECT_EQ(sort(r.kind), r.sorted);
    EXPECT_EQ(SortGuest::redraws, r.sorted ? 1 : 0);
    const std::vector<uint64_t> expect =
        r.sorted ? std::vector<uint64_t>{0, 0, 0, item(10, 5), item(20, 1), 0, 0} : before;
    EXPECT_EQ(words(base, 7), expect);
  }
}

}  // namespace
