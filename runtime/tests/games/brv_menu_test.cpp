// The menu mouse layer: the pick over synthetic pane lists, the in-game
// hysteresis and the click routing over a synthetic UI manager, and the
// scan with the pane-draw hooks, also racing it on four threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brv_fixture.h"
#include "brv_menu_ui.h"
#include "core/config.h"
#include "games/brv/brv_menu.h"
#include "play/menu_pointer.h"
#include "play/vocab.h"

namespace {

namespace brv = zolt::games::brv;
using brvtest::kForced;
using brvtest::kOff;
using brvtest::kShown;
using brvtest::PaneSpec;
using zolt::play::Act;
using zolt::test::FakeMain;

// Offsets such as kUiManagerSlot are added to this base, so the tests poke the same slot that the
// menu code reads after menu_install(kBase).
constexpr uint64_t kBase = zolt::test::kMainBase;

// Order matters here: menu_remove goes first because the ids of the installed hooks live in the
// state that the next line replaces. The drawn tables, the peers and the pointer source are held
// apart from that state, so they are reset one by one; a peer table or pointer feed left behind
// would reach into the next test.
void fresh_state() {
  brv::menu_remove();
  brv::detail::menu_state() = brv::State{};
  brv::detail::reset_drawn_tables();
  brv::detail::set_menu_peers(nullptr);
  brv::detail::set_pointer_source(nullptr);
}

// Makes the hooks live without recording anything: a draw of an unmapped
// pane still counts as a draw.
void make_live() {
  Ctx ctx = zolt::test::make_ctx();
  // The tests below use this address again wherever they need a pointer that leads nowhere.
  ctx.x[0] = 0x7380000000ull;
  brv::detail::hook_pane_draw(&ctx, 0, nullptr);
}

// Calls the hook body directly with the pane in x0, so a test can record draws without
// menu_install. The last test goes through the installed sites instead.
void draw(uint64_t pane) {
  Ctx ctx = zolt::test::make_ctx();
  ctx.x[0] = pane;
  brv::detail::hook_pane_draw(&ctx, 0, nullptr);
}

// Turns an index that pick left in the state into a name, with "-" for a negative index, meaning
// nothing was chosen. That lets the table below state its results as text.
std::string name_of(int index) {
  const auto& s = brv::detail::menu_state();
  return index < 0 ? "-" : s.panes[static_cast<size_t>(index)].name;
}

// ---- pick ----

struct P {
  // An index into PickCase::layout_ids, not a layout id; the loop looks the id up through it.
  int layout;
  const char* name;
  // Pixels of a 1920 by 1080 picture with y growing downwards, so y1 is the bottom edge.
  float x0, y0, x1, y1;
  char kind;  // 'e' entry, 'c' cursor, 's' slider
};

// One input for pick with its expected result. The last five fields are what pick must leave
// behind, given as pane names with "-" for none.
struct PickCase {
  const char* what;
  // One id per layout. Repeating an id, as in 700, 700, 700, makes separate instances of the same
  // layout, which is what the sibling cases are about.
  std::vector<uint32_t> layout_ids;
  std::vector<P> panes;
  bool live;
  // Keys of layouts whose cursors must be passed over: the layout id in the upper 32 bits, so id
  // 10 is written as 10 << 32.
  std::vector<uint64_t> ignore;
  bool pointer;
  float px, py;
  const char* entry;
  const char* cursor;
  int mode;
  const char* hover;
  const char* slider;
};

// Fills the pane list by hand and calls pick alone, with no scan and no guest memory, so geometry
// and naming are checked apart from reading.
TEST(MenuPick, ChoosesEntryCursorModeAndHover) {
  // Distances run from the cursor's aim point to the entry's box. A cursor centred at x 275 is 175
  // from an entry ending at 100 and selects nothing; at 250 it is 150 away and selects. The arrow
  // spanning y 100 to 140 aims at 120 and hits row0, but with 180 in its name it aims at 140 + 40
  // / 4 = 150 and hits row1. For the list cases e0 covers 5000 square pixels: list0 with 8400
  // takes over, tiny0 with 200 does not.
  const std::vector<PickCase> cases = {
      {"equal scores: the smaller area wins",
       {10},
       {{0, "big", 0, 0, 200, 200, 'e'}, {0, "small", 50, 50, 150, 150, 'e'}, {0, "far", 1000, 0, 1100, 100, 'e'},
        {0, "cursor", 95, 95, 105, 105, 'c'}},
       false, {}, false, 0, 0, "small", "cursor", 0, "-", "-"},
      {"equal scores and areas: the first stays",
       {10},
       {{0, "first", 50, 50, 150, 150, 'e'}, {0, "second", 50, 50, 150, 150, 'e'},
        {0, "cursor", 95, 95, 105, 105, 'c'}},
       false, {}, false, 0, 0, "first", "cursor", 0, "-", "-"},
      {"a cursor 175 away selects nothing",
       {10},
       {{0, "e0", 0, 0, 100, 100, 'e'}, {0, "e1", 0, 200, 100, 300, 'e'}, {0, "cursor", 270, 45, 280, 55, 'c'}},
       false, {}, false, 0, 0, "-", "-", 0, "-", "-"},
      {"a cursor 150 away selects",
       {10},
       {{0, "e0", 0, 0, 100, 100, 'e'}, {0, "e1", 0, 200, 100, 300, 'e'}, {0, "cursor", 245, 45, 255, 55, 'c'}},
       false, {}, false, 0, 0, "e0", "cursor", 0, "-", "-"},
      {"an arrow named 180 aims a quarter below its bottom",
       {10},
       {{0, "row0", 0, 100, 100, 140, 'e'}, {0, "row1", 0, 145, 100, 200, 'e'}, {0, "row2", 0, 600, 100, 700, 'e'},
        {0, "cursor_triangle_180", 40, 100, 60, 140, 'c'}},
       false, {}, false, 0, 0, "row1", "cursor_triangle_180", 0, "-", "-"},
      {"an arrow without 180 aims at its centre",
       {10},
       {{0, "row0", 0, 100, 100, 140, 'e'}, {0, "row1", 0, 145, 100, 200, 'e'}, {0, "row2", 0, 600, 100, 700, 'e'},
        {0, "cursor_triangle", 40, 100, 60, 140, 'c'}},
       false, {}, false, 0, 0, "row0", "cursor_triangle", 0, "-", "-"},
      {"an arrow needs three entries",
       {10},
       {{0, "row0", 0, 100, 100, 140, 'e'}, {0, "row1", 0, 145, 100, 200, 'e'},
        {0, "cursor_triangle", 40, 100, 60, 140, 'c'}},
       false, {}, false, 0, 0, "-", "-", 0, "-", "-"},
      {"list entry: a larger entry of another layout holds it",
       {10, 11},
       {{0, "e0", 100, 100, 200, 150, 'e'}, {0, "e1", 100, 300, 200, 350, 'e'}, {0, "cursor", 145, 120, 155, 130, 'c'},
        {1, "list0", 90, 90, 210, 160, 'e'}, {1, "list1", 90, 500, 210, 560, 'e'}},
       false, {}, false, 0, 0, "list0", "cursor", 1, "-", "-"},
      {"list entry: one under two thirds of the area does not take over",
       {10, 11},
       {{0, "e0", 100, 100, 200, 150, 'e'}, {0, "e1", 100, 300, 200, 350, 'e'}, {0, "cursor", 145, 120, 155, 130, 'c'},
        {1, "tiny0", 140, 120, 160, 130, 'e'}, {1, "tiny1", 90, 500, 210, 560, 'e'}},
       false, {}, false, 0, 0, "e0", "cursor", 0, "-", "-"},
      {"siblings: the instance showing a cursor part",
       {700, 700, 700},
       {{0, "btn_0", 100, 100, 200, 150, 'e'}, {1, "btn_1", 300, 100, 400, 150, 'e'},
        {2, "btn_2", 500, 100, 600, 150, 'e'}, {1, "cursor_part", 340, 120, 360, 130, 'c'}},
       true, {}, true, 550, 125, "btn_1", "cursor_part", 2, "btn_2", "-"},
      {"siblings need live hooks",
       {700, 700, 700},
       {{0, "btn_0", 100, 100, 200, 150, 'e'}, {1, "btn_1", 300, 100, 400, 150, 'e'},
        {2, "btn_2", 500, 100, 600, 150, 'e'}, {1, "cursor_part", 340, 120, 360, 130, 'c'}},
       false, {}, true, 550, 125, "-", "-", 0, "btn_2", "-"},
      {"an ignored layout gives no cursor",
       {10},
       {{0, "e0", 0, 0, 100, 100, 'e'}, {0, "e1", 0, 200, 100, 300, 'e'}, {0, "cursor", 45, 45, 55, 55, 'c'}},
       false, {uint64_t{10} << 32}, false, 0, 0, "-", "-", 0, "-", "-"},
      {"an ignored layout's entries serve another cursor",
       {10, 11},
       {{0, "e0", 0, 0, 100, 100, 'e'}, {0, "e1", 0, 200, 100, 300, 'e'}, {0, "cursor_a", 45, 45, 55, 55, 'c'},
        {1, "cursor_b", 45, 245, 55, 255, 'c'}},
       true, {uint64_t{10} << 32}, false, 0, 0, "e1", "cursor_b", 0, "-", "-"},
      {"hover inside another entry of the same layout, and the slider",
       {10},
       {{0, "e0", 0, 0, 100, 100, 'e'}, {0, "e1", 0, 200, 100, 300, 'e'}, {0, "vol", 0, 200, 100, 300, 's'},
        {0, "cursor", 45, 45, 55, 55, 'c'}},
       false, {}, true, 50, 250, "e0", "cursor", 0, "e1", "vol"},
      {"hover on the edge counts",
       {10},
       {{0, "e0", 0, 0, 100, 100, 'e'}, {0, "e1", 0, 200, 100, 300, 'e'}, {0, "cursor", 45, 45, 55, 55, 'c'}},
       false, {}, true, 100, 300, "e0", "cursor", 0, "e1", "-"},
      {"no hover outside every pane",
       {10},
       {{0, "e0", 0, 0, 100, 100, 'e'}, {0, "e1", 0, 200, 100, 300, 'e'}, {0, "cursor", 45, 45, 55, 55, 'c'}},
       false, {}, true, 500, 500, "e0", "cursor", 0, "-", "-"},
      {"no hover without the pointer",
       {10},
       {{0, "e0", 0, 0, 100, 100, 'e'}, {0, "e1", 0, 200, 100, 300, 'e'}, {0, "cursor", 45, 45, 55, 55, 'c'}},
       false, {}, false, 50, 250, "e0", "cursor", 0, "-", "-"},
      {"a pane over half the screen takes no part",
       {10},
       {{0, "huge", 0, 0, 1920, 1080, 'e'}, {0, "e1", 0, 200, 100, 300, 'e'}, {0, "e2", 300, 200, 400, 300, 'e'},
        {0, "cursor", 45, 45, 55, 55, 'c'}},
       false, {}, true, 50, 50, "e1", "cursor", 0, "-", "-"},
  };
  // The case "siblings need live hooks" comes straight after one that made them live, so the table
  // relies on fresh_state to end that. For the same reason make_live has to come after the reset.
  for (const PickCase& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state();
    if (c.live) make_live();
    brv::State& s = brv::detail::menu_state();
    // The size is read before the push, so the addresses step by 0x100 from the first layout on.
    // Layouts that share an id therefore still differ in address.
    for (uint32_t id : c.layout_ids) s.layouts.push_back({0x7300001000ull + 0x100 * s.layouts.size(), id, 0, 1, 1});
    for (const P& p : c.panes) {
      brv::Pane q;
      q.layout = p.layout;
      q.id = c.layout_ids[static_cast<size_t>(p.layout)];
      q.x0 = p.x0;
      q.y0 = p.y0;
      q.x1 = p.x1;
      q.y1 = p.y1;
      // The three flags are set from the kind and not from the name, so "row0" or "vol" can play a
      // part here without passing the name rules that a scan applies.
      q.entry = p.kind == 'e';
      q.cursor = p.kind == 'c';
      q.slider = p.kind == 's';
      std::snprintf(q.name, sizeof q.name, "%s", p.name);
      s.panes.push_back(q);
    }
    for (uint64_t k : c.ignore) s.ignore.insert(k);
    // Pick reads the panes, layouts and ignore set filled in above and leaves its answers in the
    // same state as indexes into panes.
    brv::detail::pick(c.px, c.py, c.pointer);
    EXPECT_EQ(name_of(s.entry), c.entry);
    EXPECT_EQ(name_of(s.cursor), c.cursor);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(name_of(s.hover), c.hover);
    EXPECT_EQ(name_of(s.slider), c.slider);
  }
}

// ---- the synthetic UI ----

class MenuUi : public ::testing::Test {
 protected:
  FakeMain m;
  // Declared after m because it is built on it; members are destroyed in reverse, so it also goes
  // away first.
  brvtest::UiWorld ui{m};

  // The asserts stop a test before its body if guest memory could not be set up. GoogleTest still
  // calls TearDown in that case.
  void SetUp() override {
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(ui.heap.ok());
    brvtest::install_env();
    zolt::config_set("brv", "menu_log", "1");
    fresh_state();
  }
  // Runs before m and ui are destroyed, so the hooks come out while the synthetic program is still
  // there.
  void TearDown() override { fresh_state(); }

  // A two-entry menu with its cursor on the first entry.
  brvtest::UiWorld::Built menu() {
    // The cursor box has its centre at 115, 125, inside btn_a0, which makes btn_a0 the selected
    // entry in the tests that use this menu.
    return ui.layout({{"btn_a0", 100, 100, 300, 150}, {"btn_a1", 100, 200, 300, 250}, {"N_Cursor", 110, 120, 120, 130}});
  }

  // A set drops repeats, so a test that cares about how often a pane is listed, or about panes
  // sharing a name, has to look at the pane vector itself.
  static std::set<std::string> listed() {
    std::set<std::string> out;
    for (const brv::Pane& p : brv::detail::menu_state().panes) out.insert(p.name);
    return out;
  }
  // Gives the first pane listed under the name, or null. The pointer leads into the pane vector of
  // the current state, so use it before the next scan refills that vector.
  static const brv::Pane* find(const std::string& name) {
    for (const brv::Pane& p : brv::detail::menu_state().panes)
      if (name == p.name) return &p;
    return nullptr;
  }
};

// Drives the open and close counters by polling alone. Writing 0 to the UI manager slot makes the
// menu vanish, and writing ui.ui brings it back, without touching the layouts.
TEST_F(MenuUi, InGameMenuOpensOnTwoDetectionsAndClosesOnTenMisses) {
  const auto l = menu();
  ui.pool_b({{l.placeable, 100, 1}});
  brv::menu_install(kBase);
  const uint64_t slot = kBase + brv::kUiManagerSlot;

  // Down: five polls in six answer at once; the 6th and the 12th scan.
  for (int i = 1; i <= 11; ++i) ASSERT_FALSE(brv::menu_in_game(true)) << "poll " << i;
  ASSERT_TRUE(brv::menu_in_game(true));
  // The id and sub given to pool B above: the state remembers which layout opened the menu.
  EXPECT_EQ(brv::detail::menu_state().up_id, 100u);
  EXPECT_EQ(brv::detail::menu_state().up_sub, 1u);

  // Flickers of up to nine polls keep it up.
  for (int round = 0; round < 2; ++round) {
    // While the menu is up a miss counts on every poll. Two rounds of nine misses make eighteen,
    // more than the ten that close it, so the test holds only if the single hit between them
    // clears the count.
    m.put<uint64_t>(slot, 0);
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(brv::menu_in_game(true)) << "round " << round << " miss " << i;
    m.put<uint64_t>(slot, ui.ui);
    ASSERT_TRUE(brv::menu_in_game(true));
  }
  m.put<uint64_t>(slot, 0);
  // The same nine misses as before, now with no hit after them; the tenth poll closes the menu.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(brv::menu_in_game(true));
  EXPECT_FALSE(brv::menu_in_game(true));

  // One detection alone never opens it.
  m.put<uint64_t>(slot, ui.ui);
  // One poll in six scans while the menu is down, so six in a row hold exactly one scan wherever
  // the cycle stands, and thus one detection. The 40 polls after it scan at least six times and
  // find nothing.
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(brv::menu_in_game(true));
  m.put<uint64_t>(slot, 0);
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(brv::menu_in_game(true));

  // Leaving play closes an open menu at once.
  m.put<uint64_t>(slot, ui.ui);
  // Twelve polls hold two scans at whatever point of the cycle they start, which is enough to open
  // the menu again.
  for (int i = 0; i < 12; ++i) brv::menu_in_game(true);
  ASSERT_TRUE(brv::detail::menu_state().up);
  // A false argument means the game is not in play. It closes the menu on this very call, although
  // the UI manager is back and the ten misses have not been counted.
  EXPECT_FALSE(brv::menu_in_game(false));
  EXPECT_FALSE(brv::detail::menu_state().up);
}

// Stands in for the other parts of the menu code that a click may be handed to. The table holds
// plain function pointers, so its lambdas cannot capture, and everything they read or count has to
// be static. Static values outlive a row, which is why the click test sets them anew in each one.
struct Peers {
  static inline bool title = false, sort_ok = false, craft_ok = false;
  static inline int sort_calls = 0, craft_calls = 0;
  static constexpr brv::detail::MenuPeers table = {
      [] { return title; },
      [] {
        ++sort_calls;
        return sort_ok;
      },
      [] {
        ++craft_calls;
        return craft_ok;
      },
  };
};

// A pointer source whose input the test writes directly. It is static because the source is passed
// as a plain function.
struct PointerFeed {
  static inline brv::detail::PointerInput in{};
  static bool source(bool menu_context, brv::detail::PointerInput* out) {
    *out = in;
    // A pointer outside the menu context reports itself as disabled, whatever the test has set.
    // The click outside the context at the end of the test depends on this.
    out->enabled = in.enabled && menu_context;
    return true;
  }
};

// Clicks one of four places per row and checks both the resulting action and which peers were
// asked on the way, so the order of the routing is pinned as well as its outcome.
TEST_F(MenuUi, ClicksGoToQuitSortSearchKeyGuidesOrA) {
  const auto menu_l = menu();
  const auto guide = ui.layout({{"btn_guide", 1600, 1000, 1800, 1050}});
  const auto quit = ui.layout({{"btn_quit", 1400, 1000, 1500, 1050}});
  const auto sort = ui.layout({{"btn_sort", 1200, 1000, 1300, 1050}});
  // The ids 200 and 300 are the keys by which the guide maps in the rows name the quit and sort
  // layouts.
  ui.pool_b({{menu_l.placeable, 100, 0}, {guide.placeable, 881468973, 0}, {quit.placeable, 200, 0},
             {sort.placeable, 300, 0}});
  // The values index points below, so both must keep the same order.
  enum Target { kMenuSecond, kGuide, kQuit, kSort };
  struct Row {
    const char* what;
    // The key guide map as configured: pairs of layout id and action name joined by '=' and
    // separated by spaces.
    const char* guides;
    bool title, sort_ok, craft_ok;
    // Whether the quit and sort guides are registered, and whether the craft guide is put on the
    // sort layout. Sharing one layout lets a single click run into the sort peer first and the
    // craft peer after it.
    bool quit_set, sort_set, craft_on_sort;
    Target at;
    // False reports the pointer as outside the picture while its coordinates still lie on the
    // guide, so the flag has to win over the position.
    bool inside;
    Act expect;
    // How often each peer must have been asked. A taken sort expects 1 and 0: the craft peer is
    // not tried after it.
    int sort_calls, craft_calls;
  };
  // Together the rows fix this order: the quit guide if the title is up, then the sort peer, then
  // the craft peer, then the map by layout id, then btn_a. For example, a click on sort with both
  // peers refusing and "300=btn_y" in the map asks each peer once and ends as btn_y; without that
  // pair, and with no craft guide, it ends as btn_a. An empty map sends even the quit guide to
  // btn_a.
  const Row rows[] = {
      {"quit with the title up", "881468973=btn_minus", true, false, false, true, false, false, kQuit, true,
       Act::btn_plus, 0, 0},
      {"quit without the title falls to the map", "881468973=btn_minus 200=btn_b", false, false, false, true, false,
       false, kQuit, true, Act::btn_b, 0, 0},
      {"a refused sort goes on to the search guide", "881468973=btn_minus", false, false, true, false, true, true,
       kSort, true, Act::none, 1, 1},
      {"a refused sort and search go on to the map", "300=btn_y", false, false, false, false, true, true, kSort, true,
       Act::btn_y, 1, 1},
      {"a refused sort with nothing else confirms", "881468973=btn_minus", false, false, false, false, true, false,
       kSort, true, Act::btn_a, 1, 0},
      {"a taken sort ends the click", "881468973=btn_minus", false, true, true, false, true, true, kSort, true,
       Act::none, 1, 0},
      {"an empty map sends the quit guide to A", "", true, true, true, true, true, true, kQuit, true, Act::btn_a, 0,
       0},
      {"outside the picture goes to A", "881468973=btn_minus", false, false, false, false, false, false, kGuide, false,
       Act::btn_a, 0, 0},
      {"the default guide gives btn_minus", "881468973=btn_minus", false, false, false, false, false, false, kGuide,
       true, Act::btn_minus, 0, 0},
      {"a later pair for the same layout wins", "881468973=btn_minus 881468973=btn_x", false, false, false, false,
       false, false, kGuide, true, Act::btn_x, 0, 0},
      {"an unknown action is dropped", "881468973=no_such_action", false, false, false, false, false, false, kGuide,
       true, Act::btn_a, 0, 0},
      {"a hover elsewhere still confirms the selection", "881468973=btn_minus", false, false, false, false, false,
       false, kMenuSecond, true, Act::btn_a, 0, 0},
  };
  // The centres of btn_a1, btn_guide, btn_quit and btn_sort, in the order of Target.
  const float points[4][2] = {{200, 225}, {1700, 1025}, {1450, 1025}, {1250, 1025}};
  brv::detail::set_menu_peers(&Peers::table);
  brv::detail::set_pointer_source(PointerFeed::source);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The map is set before menu_install is called again, so the row's clicks are routed by its
    // own guides.
    zolt::config_set("brv", "menu_key_guides", r.guides);
    brv::menu_install(kBase);
    Peers::title = r.title;
    Peers::sort_ok = r.sort_ok;
    Peers::craft_ok = r.craft_ok;
    Peers::sort_calls = Peers::craft_calls = 0;
    // The guides are registered by layout address, not by layout id, and 0 registers none. The
    // call is made on every row so that a guide from the row before does not stay.
    brv::menu_set_quit_guide(r.quit_set ? quit.layout : 0);
    brv::menu_set_sort_guide(r.sort_set ? sort.layout : 0);
    brv::menu_set_craft_guide(r.craft_on_sort ? sort.layout : 0);
    const float ux = points[r.at][0], uy = points[r.at][1];
    // The pointer runs from -1 to 1 on both axes with y upwards, while panes are in pixels with y
    // downwards. The quit centre 1450, 1025 becomes about 0.510, -0.898.
    PointerFeed::in = {true, true, r.inside, true, ux / 960 - 1, 1 - uy / 540};
    EXPECT_EQ(brv::menu_frame(true, zolt::play::mm::Geometry{}), r.expect);
    EXPECT_EQ(Peers::sort_calls, r.sort_calls);
    EXPECT_EQ(Peers::craft_calls, r.craft_calls);
    // The layer stays active and btn_a0 stays selected wherever the click went. In the last row
    // the pointer is over btn_a1 and the click still confirms btn_a0, since a hover does not move
    // the selection.
    EXPECT_TRUE(brv::menu_active());
    EXPECT_STREQ(brv::detail::menu_state().selected_name, "btn_a0");
  }
  // Without a click nothing is pulsed; outside the menu context the layer
  // is not active and lists nothing.
  PointerFeed::in.click = false;
  EXPECT_EQ(brv::menu_frame(true, zolt::play::mm::Geometry{}), Act::none);
  PointerFeed::in.click = true;
  EXPECT_EQ(brv::menu_frame(false, zolt::play::mm::Geometry{}), Act::none);
  EXPECT_FALSE(brv::menu_active());
  EXPECT_TRUE(brv::detail::menu_state().panes.empty());

  char status[512];
  // Taken after the frame outside the menu context: the pane list is empty by then, but the last
  // selected name is still reported.
  brv::menu_status_text(status, sizeof status);
  EXPECT_NE(std::strstr(status, "selected='btn_a0'"), nullptr) << status;
  // One click for each of the twelve rows. Installing again did not clear the count, and the click
  // made outside the menu context was not added.
  EXPECT_NE(std::strstr(status, "clicks=12"), nullptr) << status;
}

TEST_F(MenuUi, ScanSkipsFreeRingInstancesAndListsPoolB) {
  const auto in_use = ui.layout({{"btn_in_use", 100, 100, 200, 200}});
  const auto freed = ui.layout({{"btn_freed", 300, 100, 400, 200}});
  const auto listed_l = ui.layout({{"btn_listed", 500, 100, 600, 200}});
  // The freed instance stands among the entry's instances and also in its free list; only the
  // second fact keeps it out of the scan.
  ui.pool_a({{50, 2, {in_use.placeable, freed.placeable}, {freed.placeable}}});
  ui.pool_b({{listed_l.placeable, 60, 3}, {in_use.placeable, 50, 2}});
  brv::scan();
  const auto& s = brv::detail::menu_state();
  ASSERT_EQ(s.layouts.size(), 2u);  // the pool B copy of in_use is not listed twice
  // Pool A is walked before pool B, so in_use comes first and keeps the id and sub of its pool A
  // entry.
  EXPECT_EQ(s.layouts[0].layout, in_use.layout);
  EXPECT_EQ(s.layouts[0].id, 50u);
  EXPECT_EQ(s.layouts[0].sub, 2u);
  EXPECT_EQ(s.layouts[1].id, 60u);
  EXPECT_EQ(listed(), (std::set<std::string>{"btn_in_use", "btn_listed"}));
  const brv::Pane* p = find("btn_listed");
  ASSERT_NE(p, nullptr);
  // The rectangle is worked out again from the size and matrix that the synthetic layout wrote, so
  // this checks the placing of a pane from end to end.
  EXPECT_FLOAT_EQ(p->x0, 500);
  EXPECT_FLOAT_EQ(p->y0, 100);
  EXPECT_FLOAT_EQ(p->x1, 600);
  EXPECT_FLOAT_EQ(p->y1, 200);
  // The index into the state's layouts, here the second one, not an id.
  EXPECT_EQ(p->layout, 1);
}

// Each spec has one reason to be dropped, apart from the two that must stay. No hook has run, so
// the flags in the pane records decide.
TEST_F(MenuUi, ScanKeepsOnlyShownOnScreenPanes) {
  // After the rectangle come flags, alpha, the index of the parent and, in later tests, a second
  // name. A shown pane needs both 0x100 and 0x20. The forced pane stays although its root is off,
  // but alpha 0 drops even a forced pane. The four panes beside the picture lie wholly outside it,
  // while btn_edge from x -10 to 10 still overlaps and is kept.
  std::vector<PaneSpec> specs = {
      {"root_off", 0, 0, 1920, 1080, kShown | kOff},
      {"btn_child_of_off", 100, 100, 200, 200, kShown, 255, 0},
      {"btn_forced", 300, 100, 400, 200, kForced | 0x20, 255, 0},
      {"btn_alpha0", 500, 100, 600, 200, kShown, 0},
      {"btn_forced_alpha0", 500, 300, 600, 400, kForced | 0x20, 0},
      {"btn_no100", 700, 100, 800, 200, 0x20},
      {"btn_no20", 900, 100, 1000, 200, 0x100},
      {"btn_left", -200, 100, -10, 200},
      {"btn_above", 100, -300, 200, -1},
      {"btn_right", 1930, 100, 2000, 200},
      {"btn_below", 100, 1090, 200, 1100},
      {"btn_edge", -10, 500, 10, 600},
  };
  const auto l = ui.layout(specs);
  ui.pool_b({{l.placeable, 1, 0}});
  brv::scan();
  EXPECT_EQ(listed(), (std::set<std::string>{"btn_forced", "btn_edge"}));
  ASSERT_EQ(brv::detail::menu_state().layouts.size(), 1u);
  // Counts the panes walked, all twelve, while visible counts the two that were listed. The
  // difference tells a pane that was rejected from one that was not reached.
  EXPECT_EQ(brv::detail::menu_state().layouts[0].panes, static_cast<int>(specs.size()));
  EXPECT_EQ(brv::detail::menu_state().layouts[0].visible, 2);
}

// A pane whose record or matrix cannot be read, or that cannot be placed,
// is walked but not listed, wherever it lies in a long list.
TEST_F(MenuUi, ScanSkipsPanesItCannotReadOrPlace) {
  const uint64_t page = zolt::test::host_page();
  const uint64_t edge = ui.alloc_page();  // a record whose last bytes lie on `gone`
  const uint64_t gone = ui.alloc_page();
  // The record that crosses a page only works if the two allocations are neighbours, so this is
  // checked before the second page is made unreadable.
  ASSERT_EQ(gone, edge + page);
  ASSERT_TRUE(ui.heap.no_access(gone, page));
  struct Fault {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture and get the pages as
    // arguments. One that needs the list to lead to another record writes that address to
    // listed_as; the others change the pane in place.
    void (*make)(brvtest::UiWorld& w, uint64_t pane, uint64_t gone, uint64_t edge, uint64_t* listed_as);
  };
  const Fault faults[] = {
      {"record unmapped", [](brvtest::UiWorld&, uint64_t, uint64_t gone, uint64_t, uint64_t* as) { *as = gone + 64; }},
      {"record crossing into an unmapped page",
       [](brvtest::UiWorld& w, uint64_t pane, uint64_t, uint64_t edge, uint64_t* as) {
         *as = edge + zolt::test::host_page() - (brv::kPaneBytes - 8);
         // All but the last eight bytes of the record. Those eight would fall on the unreadable
         // page, so only this much can be copied.
         uint8_t bytes[brv::kPaneBytes - 8];
         std::memcpy(bytes, reinterpret_cast<const void*>(pane), sizeof bytes);
         w.heap.write(*as, bytes, sizeof bytes);
       }},
      {"matrix unmapped",
       [](brvtest::UiWorld& w, uint64_t pane, uint64_t gone, uint64_t, uint64_t*) {
         w.heap.put<uint64_t>(pane + brv::kPaneMatrix, gone);
       }},
      {"matrix not finite",
       [](brvtest::UiWorld& w, uint64_t pane, uint64_t, uint64_t, uint64_t*) {
         // The record holds a pointer to its matrix, so the pointer is read first and the sixth
         // float behind it is then overwritten.
         uint64_t m = 0;
         std::memcpy(&m, reinterpret_cast<const void*>(pane + brv::kPaneMatrix), 8);
         w.heap.put<float>(m + 4 * 5, std::numeric_limits<float>::infinity());
       }},
      {"no width", [](brvtest::UiWorld& w, uint64_t pane, uint64_t, uint64_t, uint64_t*) {
         // Width and height share one 32-bit word, width in the low half. 40 << 16 is therefore a
         // height of 40 with a width of 0.
         w.heap.put<uint32_t>(pane + brv::kPaneSize, 40u << 16);
       }},
  };
  // Beyond the first dozen too: the walk asks about records ahead of them.
  std::vector<PaneSpec> specs;
  for (int i = 0; i < 40; ++i) {
    // The last pane runs from 1765 to 1805, so all forty are on screen and only the planted
    // conditions can drop one.
    const float x = 10.0f + 45.0f * static_cast<float>(i);
    specs.push_back({"btn_" + std::to_string(i), x, 100, x + 40, 140});
  }
  const auto l = ui.layout(specs);
  std::set<std::string> expected;
  for (size_t i = 0; i < specs.size(); ++i) expected.insert(specs[i].name);
  for (size_t f = 0; f < std::size(faults); ++f) {
    // For the five conditions this gives positions 2 to 6 and 14, 19, 24, 29, 34. No two coincide,
    // so ten panes are changed and thirty stay expected.
    for (const size_t at : {2 + f, 14 + 5 * f}) {
      uint64_t listed_as = l.panes[at];
      faults[f].make(ui, l.panes[at], gone, edge, &listed_as);
      // The pane pointer lies 16 bytes into a list node. Only that is replaced and the links stay
      // whole, so the walk still reaches the panes behind and counts forty.
      ui.heap.put<uint64_t>(l.nodes[at] + 16, listed_as);
      expected.erase(specs[at].name);
    }
  }
  ui.pool_b({{l.placeable, 1, 0}});
  brv::scan();
  EXPECT_EQ(listed(), expected);
  ASSERT_EQ(brv::detail::menu_state().layouts.size(), 1u);
  EXPECT_EQ(brv::detail::menu_state().layouts[0].panes, 40);
  EXPECT_EQ(brv::detail::menu_state().layouts[0].visible, static_cast<int>(expected.size()));
}

// Reads that start on an unreadable page and end in memory the scan has
// found mapped are refused.
TEST_F(MenuUi, ScanRefusesReadsStartingJustBelowMemoryItFoundMapped) {
  constexpr uint64_t kRun = brv::PageCache::kRunBytes;
  // Rounded down to a run boundary, this still lies more than one run above the next free address,
  // so the page just below it has not been handed out yet.
  const uint64_t run = (ui.next + 2 * kRun) & ~(kRun - 1);
  ASSERT_TRUE(ui.heap.commit(run, kRun));
  ASSERT_TRUE(ui.heap.no_access(run - 4096, 4096));
  // Moves the allocator into the run. The scan then reads this memory for the layout itself and
  // finds the run mapped before it meets the two pointers that start just below it.
  ui.next = run + 4096;  // the layout, its panes and the pool inside the run
  const auto l = ui.layout({{"btn_ok", 100, 100, 200, 200},
                            {"btn_record_below", 300, 100, 400, 200},
                            {"btn_name_below", 500, 100, 600, 200}});
  // Both addresses have their first eight bytes on the unreadable page and the rest inside the
  // run, so looking only at where the read ends would accept them. A refused record drops its
  // pane, whereas a refused name leaves the pane listed.
  ui.heap.put<uint64_t>(l.nodes[1] + 16, run - 8);
  ui.heap.put<uint64_t>(l.panes[2] + brv::kPaneName, run - 8);
  ui.pool_b({{l.placeable, 1, 0}});
  brv::scan();
  EXPECT_EQ(listed(), (std::set<std::string>{"btn_ok", ""}));
}

// A pane is hidden by an off ancestor only within its first 63 ancestors,
// however the walk up is shared between panes and layouts, and only by what
// the guest holds at this scan.
TEST_F(MenuUi, ScanHidesPanesUnderAnOffAncestorOnlyWithinTheWalkDepth) {
  std::vector<PaneSpec> specs;
  for (int i = 0; i < 72; ++i) {
    const float x = 10.0f + 25.0f * static_cast<float>(i);
    // The parent is the pane before, and pane 0 gets -1 for none. The last two get a parent here
    // as well, which the writes below replace.
    specs.push_back({"btn_" + std::to_string(i), x, 100, x + 20, 120, kShown, 255, i - 1});
  }
  specs[5].flags = kShown | kOff;  // a chain 0 <- 1 <- ... <- 69, off at 5
  const auto chain = ui.layout(specs);
  // 70 and 71 each other's parent: no end, nothing off.
  ui.heap.put<uint64_t>(chain.panes[70] + brv::kPaneParent, chain.panes[71]);
  // Without a limit on the walk up, these two would keep it going for ever. The limit ends it with
  // nothing off found, so both are expected in the list.
  ui.heap.put<uint64_t>(chain.panes[71] + brv::kPaneParent, chain.panes[70]);
  // A second layout under the first one's panes.
  const auto under = ui.layout({{"btn_under_a", 100, 500, 200, 600}, {"btn_under_b", 300, 500, 400, 600}});
  // Pane 2 lies above the off pane 5, so under_a is shown. Pane 67 is 62 steps below pane 5, which
  // puts under_b at 63, the last step at which it is still hidden.
  ui.heap.put<uint64_t>(under.panes[0] + brv::kPaneParent, chain.panes[2]);
  ui.heap.put<uint64_t>(under.panes[1] + brv::kPaneParent, chain.panes[67]);
  ui.pool_b({{chain.placeable, 1, 0}, {under.placeable, 2, 0}});

  // 68 and under_b are 63 panes below the off one, 69 is 64.
  const std::set<std::string> expected = {"btn_0",  "btn_1",  "btn_2",  "btn_3",      "btn_4",
                                          "btn_69", "btn_70", "btn_71", "btn_under_a"};
  brv::scan();
  EXPECT_EQ(listed(), expected);
  // Answers shared between panes during the first scan must not change those of the second, so the
  // same list is expected twice.
  brv::scan();
  EXPECT_EQ(listed(), expected);

  // Switched on and off between scans: each scan walks what is there.
  ui.heap.put<uint32_t>(chain.panes[5] + brv::kPaneFlags, kShown);
  // With pane 1 off instead of 5 the reach ends at 1 + 63 = 64, so 65 to 69 appear. under_a now
  // has an off ancestor two steps up and goes, while under_b is 67 steps away and comes back.
  ui.heap.put<uint32_t>(chain.panes[1] + brv::kPaneFlags, kShown | kOff);
  brv::scan();
  EXPECT_EQ(listed(), (std::set<std::string>{"btn_0", "btn_65", "btn_66", "btn_67", "btn_68", "btn_69", "btn_70",
                                             "btn_71", "btn_under_b"}));
}

// Panes come in runs under one parent; each pane is still answered by its
// own parent, whichever the pane before it had.
TEST_F(MenuUi, ScanAnswersPanesInRunsUnderOneParentByTheirOwnParent) {
  // The parents are given by index: 1 is off_a and 4 is on_b. btn_a3 returns to off_a after two
  // panes under on_b, so an answer kept from the pane before it would show it wrongly.
  const auto l = ui.layout({{"root", 0, 0, 1920, 1080},
                            {"off_a", 10, 10, 20, 20, kShown | kOff, 255, 0},
                            {"btn_a1", 30, 10, 40, 20, kShown, 255, 1},
                            {"btn_a2", 50, 10, 60, 20, kShown, 255, 1},
                            {"on_b", 70, 10, 80, 20, kShown, 255, 0},
                            {"btn_b1", 90, 10, 100, 20, kShown, 255, 4},
                            {"btn_b2", 110, 10, 120, 20, kShown, 255, 4},
                            {"btn_a3", 130, 10, 140, 20, kShown, 255, 1}});
  ui.pool_b({{l.placeable, 1, 0}});
  brv::scan();
  EXPECT_EQ(listed(), (std::set<std::string>{"root", "on_b", "btn_b1", "btn_b2"}));
  // Swapping which parent is off turns both groups round. A result remembered from the first scan
  // would show up here.
  ui.heap.put<uint32_t>(l.panes[1] + brv::kPaneFlags, kShown);
  ui.heap.put<uint32_t>(l.panes[4] + brv::kPaneFlags, kShown | kOff);
  brv::scan();
  EXPECT_EQ(listed(), (std::set<std::string>{"root", "off_a", "btn_a1", "btn_a2", "btn_a3"}));
}

TEST_F(MenuUi, ScanClassifiesPanesByTheirNames) {
  struct Row {
    const char* name;
    const char* name2;
    bool entry, cursor, slider;
  };
  // The words are found in either name and in either case. An entry word is not enough by itself:
  // Item_00 is an entry but item_text is not, and List_01 as the second name makes an entry where
  // list_bg does not. The mouse cursor names are not cursors. Entry and slider do not exclude each
  // other, as btn_slide_bar shows.
  const Row rows[] = {
      {"N_Cursor_00", "", false, true, false},     {"cursor_mouse", "", false, false, false},
      {"MouseCursor", "", false, false, false},    {"btn_select", "", true, false, false},
      {"item_text", "", false, false, false},      {"Item_00", "", true, false, false},
      {"cell_icon", "", false, false, false},      {"pane", "List_01", true, false, false},
      {"pane", "list_bg", false, false, false},    {"slider_vol", "", false, false, true},
      {"btn_slide_bar", "", true, false, true},    {"tab_shadow", "", false, false, false},
      {"menu_eff_glow", "", false, false, false},  {"choice", "", true, false, false},
      {"chip_frame", "", false, false, false},     {"slot_3", "", true, false, false},
      {"plain", "", false, false, false},          {"Button_Base", "", false, false, false},
  };
  std::vector<PaneSpec> specs;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const float x = 10.0f + 60.0f * static_cast<float>(i);
    specs.push_back({rows[i].name + std::string("#") + std::to_string(i), x, 100, x + 50, 150, kShown, 255, -1,
                     rows[i].name2});
  }
  // Names carry a '#n' suffix to be told apart; none of the words holds '#'.
  const auto l = ui.layout(specs);
  ui.pool_b({{l.placeable, 1, 0}});
  brv::scan();
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    // Looked up by the name with its suffix, which is how the scan lists it. The assert keeps a
    // missing pane from being dereferenced below.
    const brv::Pane* p = find(specs[i].name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->entry != 0, rows[i].entry);
    EXPECT_EQ(p->cursor != 0, rows[i].cursor);
    EXPECT_EQ(p->slider != 0, rows[i].slider);
  }
}

// Panes in a row that share a name, or the bytes of one, are each listed
// by their own text and classified by both of their own names: the text
// ends at the name's given length or its first zero.
TEST_F(MenuUi, ScanNamesAndClassifiesEachPaneOfARunByItsOwnNames) {
  struct Row {
    std::string name;
    int length;  // the given length, -1 the name's own
    const char* name2;
    const char* listed_as;
    bool entry, cursor;
  };
  // A given length of 0 means none, and the text then runs to its zero. btn_itemtxt cut to 8 is
  // btn_item, an entry; with length 0 it is read whole and is none. btn_text cut to 3 is an entry
  // too, so bytes past the end take no part in the classification. The strings with a zero inside
  // are built with an explicit size, since the literal alone would stop at that zero.
  const Row rows[] = {
      {"pane", -1, "list_01", "pane", true, false},
      {"pane", -1, "list_bg", "pane", false, false},
      {"pane", -1, "list_bg", "pane", false, false},
      {"pane", -1, "", "pane", false, false},
      {"btn_a", -1, "", "btn_a", true, false},
      {"btn_a", -1, "text", "btn_a", false, false},
      {"BTN_A", -1, "", "BTN_A", true, false},
      {"btn_item_00", -1, "", "btn_item_00", true, false},
      {"btn_itemtxt", -1, "", "btn_itemtxt", false, false},
      {"btn_itemtxt", -1, "", "btn_itemtxt", false, false},
      {"btn_itemtxt", 8, "", "btn_item", true, false},
      {"btn_itemtxt", 0, "", "btn_itemtxt", false, false},
      {"btn_a", 0, "", "btn_a", true, false},
      {"btn_ab", 0, "", "btn_ab", true, false},
      {std::string("btn\0txt", 7), 7, "", "btn", true, false},
      {std::string("btn\0txt", 7), 0, "", "btn", true, false},
      {"btn_text", 3, "", "btn", true, false},
      {"btn_text", -1, "", "btn_text", false, false},
      {"cursor", -1, "", "cursor", false, true},
      {"cursor", -1, "mouse", "cursor", false, false},
      {"cursor", -1, "", "cursor", false, true},
  };
  std::vector<PaneSpec> specs;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const float x = 10.0f + 60.0f * static_cast<float>(i % 30);
    specs.push_back({rows[i].name, x, 100, x + 50, 150, kShown, 255, -1, rows[i].name2});
  }
  const auto l = ui.layout(specs);
  // Written after the layout is built, because building it fills in lengths of its own; -1 leaves
  // those in place.
  for (size_t i = 0; i < std::size(rows); ++i)
    if (rows[i].length >= 0) ui.heap.put<uint16_t>(l.panes[i] + brv::kPaneNameLen, static_cast<uint16_t>(rows[i].length));
  ui.pool_b({{l.placeable, 1, 0}});
  brv::scan();
  const auto& panes = brv::detail::menu_state().panes;
  // The rows are compared by position, as their names repeat and find would return the first of
  // them. Hence the count has to match before the loop indexes the list.
  ASSERT_EQ(panes.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + rows[i].listed_as + "|" + rows[i].name2);
    EXPECT_EQ(panes[i].pane, l.panes[i]);
    EXPECT_STREQ(panes[i].name, rows[i].listed_as);
    EXPECT_EQ(panes[i].entry != 0, rows[i].entry);
    EXPECT_EQ(panes[i].cursor != 0, rows[i].cursor);
  }
}

// More names of one length than the classification keeps in memory, each
// an entry or not by its word, classified alike on a first and a second scan.
TEST_F(MenuUi, ScanClassifiesManyNamesOfOneLengthEachByItsOwnWords) {
  std::vector<PaneSpec> specs;
  for (int i = 0; i < 300; ++i) {
    char name[16];
    // Seven characters in each case. Number 37, for example, is odd and becomes txt_037, no entry,
    // in column 17 and row 1 at 1540, 70.
    std::snprintf(name, sizeof name, "%s_%03d", i % 2 ? "txt" : "btn", i);
    const float x = 10.0f + 90.0f * static_cast<float>(i % 20), y = 10.0f + 60.0f * static_cast<float>(i / 20);
    specs.push_back({name, x, y, x + 80, y + 50, kShown, 255, -1, ""});
  }
  const auto l = ui.layout(specs);
  ui.pool_b({{l.placeable, 1, 0}});
  // The second pass meets whatever the first one left remembered, so a name answered with
  // another's result would show in one of the two.
  for (int pass = 0; pass < 2; ++pass) {
    brv::scan();
    for (int i = 0; i < 300; ++i) {
      const brv::Pane* p = find(specs[static_cast<size_t>(i)].name);
      ASSERT_NE(p, nullptr) << i;
      EXPECT_EQ(p->entry != 0, i % 2 == 0) << "pass " << pass << " " << p->name;
    }
  }
}

TEST_F(MenuUi, ScanCutsLongNamesAndMasksBytes) {
  const std::string long_name(80, 'x');
  // A listed name holds at most 47 characters. Masking goes by bytes, not characters: the accented
  // letter is two bytes in UTF-8 and becomes two question marks.
  const auto l = ui.layout({{long_name, 100, 100, 200, 200}, {"caf\xC3\xA9_btn", 300, 100, 400, 200}});
  ui.pool_b({{l.placeable, 1, 0}});
  brv::scan();
  EXPECT_EQ(listed(), (std::set<std::string>{std::string(47, 'x'), "caf??_btn"}));
}

TEST_F(MenuUi, ScanMasksEdgeBytesAndEndsNamesAtTheirLengthOrZero) {
  // Bytes from 0x20 to 0x7E are kept and the others become '?', so the space and '~' survive while
  // 0x1F and 0x7F beside them do not. The name of 46 is one below the longest that fits and must
  // come through uncut.
  const auto l = ui.layout({{"\x01\x1F \x7E\x7F\x80\xC1\xFF@[`{", 100, 100, 200, 200},
                            {std::string("btn_ab\0cd", 9), 300, 100, 400, 200},
                            {"btn_cut_here", 500, 100, 600, 200},
                            {std::string(46, 'y'), 700, 100, 800, 200}});
  ui.heap.put<uint16_t>(l.panes[2] + brv::kPaneNameLen, 7);
  ui.pool_b({{l.placeable, 1, 0}});
  brv::scan();
  EXPECT_EQ(listed(), (std::set<std::string>{"?? ~????@[`{", "btn_ab", "btn_cut", std::string(46, 'y')}));
}

TEST_F(MenuUi, ScanReadsNamesThatEndJustBeforeAnUnreadablePage) {
  // Each name's last byte is its page's last: the 48 bytes a name is read
  // by cross into the page after, which cannot be read.
  const uint64_t page = ui.alloc_page(), bytes = zolt::test::host_page();
  ASSERT_TRUE(ui.heap.no_access(ui.alloc_page(), bytes));
  // The first name starts 8 bytes before the end of the page and the second 17, so a read of 48
  // bytes from either one runs into the next page.
  const uint64_t given = page + bytes - 8, zero_ended = page + bytes - 9 - 8;
  ui.heap.write(given, "btn_edge", 8);               // its length given, no zero
  ui.heap.write(zero_ended, "btn_zero\0", 9);       // no length, a zero
  const auto l = ui.layout({{"x", 100, 100, 200, 200}, {"y", 300, 100, 400, 200}});
  ui.heap.put<uint64_t>(l.panes[0] + brv::kPaneName, given);
  ui.heap.put<uint16_t>(l.panes[0] + brv::kPaneNameLen, 8);
  ui.heap.put<uint64_t>(l.panes[1] + brv::kPaneName, zero_ended);
  ui.heap.put<uint16_t>(l.panes[1] + brv::kPaneNameLen, 0);
  ui.pool_b({{l.placeable, 1, 0}});
  brv::scan();
  EXPECT_EQ(listed(), (std::set<std::string>{"btn_edge", "btn_zero"}));
  // The names are also classified, not merely listed, when they had to be read in a shorter piece.
  for (const brv::Pane& p : brv::detail::menu_state().panes) EXPECT_TRUE(p.entry) << p.name;
}

TEST_F(MenuUi, ScanListsEachOfMoreLayoutsThanItsTableOnce) {
  // 1,200 layouts in pool A, the last 400 (those listed once the table is
  // full) listed again in pool B.
  std::vector<brvtest::UiWorld::Pooled> pooled;
  std::vector<brvtest::UiWorld::Listed> again;
  for (uint32_t e = 0; e < 20; ++e) {
    // Twenty entries of sixty instances each. The free list stays empty, so every instance is in
    // use.
    brvtest::UiWorld::Pooled entry{e + 1, 0, {}, {}};
    for (int k = 0; k < 60; ++k) {
      const auto l = ui.layout({{"btn", 100, 100, 200, 200}});
      entry.instances.push_back(l.placeable);
      // e * 60 + k is the running number of the layout. 800 is reached at entry 13, instance 20,
      // which leaves the last 400 for pool B under the id they have in pool A.
      if (e * 60 + k >= 800) again.push_back({l.placeable, e + 1, 0});
    }
    pooled.push_back(entry);
  }
  ui.pool_a(pooled);
  ui.pool_b(again);
  brv::scan();
  const auto& s = brv::detail::menu_state();
  EXPECT_EQ(s.layouts.size(), 1200u);
  EXPECT_EQ(s.panes.size(), 1200u);
  std::set<uint64_t> distinct;
  for (const brv::Layout& l : s.layouts) distinct.insert(l.layout);
  // The total and the number of distinct addresses are both 1200, so no layout is missing and none
  // is listed twice.
  EXPECT_EQ(distinct.size(), 1200u);
}

TEST_F(MenuUi, ScanEndsABranchAtAnUnreadableNode) {
  // The second argument chooses where each list node is placed. Node 1 gets a page to itself, so
  // taking that page away leaves the other nodes readable.
  const auto broken = ui.layout({{"btn_0", 100, 100, 200, 200}, {"btn_1", 300, 100, 400, 200},
                                 {"btn_2", 500, 100, 600, 200}},
                                [](brvtest::UiWorld& w, size_t i) { return i == 1 ? w.alloc_page() : w.alloc(24); });
  const auto after = ui.layout({{"btn_after", 100, 500, 200, 600}});
  ASSERT_TRUE(ui.heap.no_access(broken.nodes[1], zolt::test::host_page()));
  ui.pool_b({{broken.placeable, 1, 0}, {after.placeable, 2, 0}});
  brv::scan();
  // btn_2 is intact but can only be reached through the unreadable node, so it is lost with btn_1.
  // The walk then goes on with the next layout.
  EXPECT_EQ(listed(), (std::set<std::string>{"btn_0", "btn_after"}));
  // A UI manager pointer that leads nowhere lists nothing.
  m.put<uint64_t>(kBase + brv::kUiManagerSlot, 0x7380000000ull);
  brv::scan();
  EXPECT_TRUE(brv::detail::menu_state().layouts.empty());
}

TEST_F(MenuUi, DrawnRecordsDecideWhatIsListedOnceHooksAreLive) {
  // Drawn panes need not carry 0x20 once the hooks are live.
  const uint32_t drawn_flags = 0x100;
  const auto fresh = ui.layout({{"btn_f0", 100, 100, 200, 200, drawn_flags},
                                {"btn_f1", 300, 100, 400, 200, drawn_flags},
                                {"btn_f2", 500, 100, 600, 200, drawn_flags}});
  const auto fallback = ui.layout({{"btn_g0", 100, 500, 200, 600, drawn_flags},
                                   {"btn_g1", 300, 500, 400, 600, drawn_flags},
                                   {"btn_g2", 500, 500, 600, 600, drawn_flags}});
  const auto never = ui.layout({{"btn_never", 100, 800, 200, 900}});
  ui.pool_b({{fresh.placeable, 1, 0}, {fallback.placeable, 2, 0}, {never.placeable, 3, 0}});

  // Two drawn panes out of three are enough for the first layout to be judged pane by pane, so
  // btn_f2 drops out. One out of three is not, and the second layout is listed whole. The third
  // was not drawn and does not appear.
  draw(fresh.panes[0]);
  draw(fresh.panes[1]);
  draw(fallback.panes[0]);
  // The game moves btn_f0 after drawing it: the drawn place counts.
  uint32_t size = 0;
  // Only the matrix pointer is replaced. The new size can be ignored because both rectangles are
  // 100 by 100.
  ui.heap.put<uint64_t>(fresh.panes[0] + brv::kPaneMatrix, ui.matrix_for(1000, 100, 1100, 200, &size));

  brv::scan();
  EXPECT_EQ(listed(), (std::set<std::string>{"btn_f0", "btn_f1", "btn_g0", "btn_g1", "btn_g2"}));
  const brv::Pane* f0 = find("btn_f0");
  ASSERT_NE(f0, nullptr);
  EXPECT_FLOAT_EQ(f0->x0, 100);
  // On the layout-level fallback every pane keeps its current matrix.
  EXPECT_FLOAT_EQ(find("btn_g2")->x0, 500);

  // Three frames old is still drawn; four is not.
  for (int i = 0; i < 3; ++i) brv::detail::advance_menu_frame();
  brv::scan();
  EXPECT_EQ(brv::detail::menu_state().layouts.size(), 2u);
  brv::detail::advance_menu_frame();
  brv::scan();
  EXPECT_TRUE(brv::detail::menu_state().layouts.empty());
  // Counts layouts, not panes: the two whose records became too old and the one that was not
  // drawn.
  EXPECT_EQ(brv::detail::menu_state().stats.not_drawn, 3);
}

TEST_F(MenuUi, HookSkipsHiddenUnreadableAndMatrixlessPanes) {
  // The panes carry 0x100 without 0x20, and the forced one has only kForced, so none could be
  // listed by the flags that count before the hooks are live.
  const auto l = ui.layout({
      {"root_off", 0, 0, 1920, 1080, 0x100 | kOff},
      {"btn_under_off", 100, 100, 200, 200, 0x100, 255, 0},
      {"btn_forced", 300, 100, 400, 200, kForced, 255, 0},
      {"btn_no_matrix", 500, 100, 600, 200, 0x100},
      {"btn_lost_parent", 700, 100, 800, 200, 0x100},
      {"btn_ok", 900, 100, 1000, 200, 0x100},
  });
  ui.heap.put<uint64_t>(l.panes[3] + brv::kPaneMatrix, 0);
  // The pane itself stays readable but its chain of parents cannot be followed, so whether it is
  // hidden cannot be told, and it is not recorded.
  ui.heap.put<uint64_t>(l.panes[4] + brv::kPaneParent, 0x7380000000ull);
  ui.pool_b({{l.placeable, 1, 0}});
  for (uint64_t p : l.panes) draw(p);
  draw(0x7380000000ull);  // unmapped
  draw(0x1000);           // below the guest range
  brv::scan();
  // Only the forced pane and the plain one were recorded; the others are
  // hidden, unreadable or lost their parent.
  EXPECT_EQ(listed(), (std::set<std::string>{"btn_forced", "btn_ok"}));
  EXPECT_EQ(brv::detail::menu_state().stats.fresh, 2);
  // Six panes and two bad addresses. A draw is counted even when nothing is recorded for it.
  EXPECT_EQ(brv::detail::pane_draws(), 8u);
}

TEST_F(MenuUi, HookOnFourThreadsWhileScanning) {
  std::vector<PaneSpec> specs;
  for (int i = 0; i < 40; ++i) {
    const float x = 20.0f + 45.0f * static_cast<float>(i % 40);
    specs.push_back({"btn_" + std::to_string(i), x, 100, x + 40, 140, 0x100});
  }
  const auto l = ui.layout(specs);
  const auto broken = ui.layout({{"btn_nullm", 100, 500, 200, 600, 0x100}});
  ui.heap.put<uint64_t>(broken.panes[0] + brv::kPaneMatrix, 0);
  ui.pool_b({{l.placeable, 1, 0}, {broken.placeable, 2, 0}});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      Ctx ctx = zolt::test::make_ctx();
      for (int round = 0; round < 200000 && !stop.load(); ++round) {
        // Forty listed panes, one without a matrix at 40 and one unmapped address at 41. The
        // threads start seven places apart, at 0, 7, 14 and 21, so they mix recording with
        // rejected draws at different moments.
        const int k = (round + t * 7) % 42;
        ctx.x[0] = k < 40 ? l.panes[static_cast<size_t>(k)] : k == 40 ? broken.panes[0] : 0x7380000000ull;
        brv::detail::hook_pane_draw(&ctx, 0, nullptr);
      }
    });
  // Scans on this thread while the others record. Nothing is asserted here: an early return would
  // destroy threads that are still joinable and end the program. The number of rounds bounds the
  // work of the threads as well, should this loop be slow.
  for (int i = 0; i < 300; ++i) {
    brv::detail::advance_menu_frame();
    brv::scan();
  }
  stop = true;
  // The threads use the layouts and the flag by reference, so they have to end before those go out
  // of scope.
  for (auto& t : threads) t.join();
  // How recent the records are depends on when the threads stopped. Drawing each pane once more in
  // the current frame makes the final list independent of that.
  for (uint64_t p : l.panes) draw(p);
  brv::scan();
  EXPECT_EQ(brv::detail::menu_state().panes.size(), 40u);
  EXPECT_EQ(find("btn_nullm"), nullptr);
}

// Unlike the tests that call the hook directly, this one runs code at two of the hooked sites, and
// so checks that the installed hooks find the pane in the register each site uses.
TEST_F(MenuUi, InstallAddsTheTwelveHooksAndTheSitesReachThem) {
  brv::menu_install(kBase);
  EXPECT_EQ(brv::detail::menu_state().hook_ids.size(), 12u);
  const auto l = ui.layout({{"btn_0", 100, 100, 200, 200, 0x100}, {"btn_1", 100, 300, 200, 400, 0x100}});
  ui.pool_b({{l.placeable, 1, 0}});
  // The site at 0x1F78030 holds the pane in x21.
  m.function(0x10, zolt::test::lifted_mid_site<0x1F78030>);
  // This site holds the pane in x0, as the next calls show.
  m.function(0x20, zolt::test::lifted_mid_site<0x1F5AC6C>);
  Ctx ctx = zolt::test::make_ctx();
  ctx.x[21] = l.panes[0];
  m.call(ctx, 0x10);
  // The hook must not swallow the call: the code at the site still has to run on with the same
  // context.
  EXPECT_TRUE(FakeMain::ran_on(ctx));
  ctx.x[0] = l.panes[1];
  m.call(ctx, 0x20);
  EXPECT_TRUE(FakeMain::ran_on(ctx));
  EXPECT_EQ(ctx.x[21], l.panes[0]);  // the game's registers are left alone
  brv::scan();
  // Neither pane has 0x20, so both are listed only because the two sites recorded them.
  EXPECT_EQ(listed(), (std::set<std::string>{"btn_0", "btn_1"}));
  brv::menu_remove();
  EXPECT_TRUE(brv::detail::menu_state().hook_ids.empty());
}

}  // namespace
