// This game's state probe over a guest world laid out as the game keeps
// it, and the forwarders' answers for a game without probes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/game.h"
#include "guest/world.h"
#include "tt/probes.h"

namespace {

namespace tt = zolt::tt;
using zolt::test::GuestWorld;

constexpr uint64_t kBase = 0x7100000000ull;
// The objects lie far enough apart not to overlap. The highest world offset written, 0x13D373C,
// ends at kBase + 0x23D3740, still below the two root pointers near kBase + 0x3561928.
constexpr uint64_t kHolder = kBase + 0x100000;
constexpr uint64_t kPlayer = kBase + 0x200000;
constexpr uint64_t kStateHolder = kBase + 0x300000;
constexpr uint64_t kWorld = kBase + 0x1000000;

// Three floats without padding, so one put writes three neighbouring guest floats.
struct Pos {
  float x, y, z;
};

// The player at (1, 2, 3) heading 0.5 in state 9, two in-game hours, 12.5 s
// of play, area 4 and three progress flags; the world's own position is
// (10, 20, 30) heading 1.5.
void lay_out(GuestWorld& w) {
  // Two root pointers start everything. One leads through the holder to the player at +0x30, and
  // from the player at +0x18B8 to the object with the 16-bit state; the other leads straight to
  // the world.
  w.put<uint64_t>(kBase + 0x3561928, kHolder);
  w.put<uint64_t>(kBase + 0x3561930, kWorld);
  w.put<uint64_t>(kHolder + 0x30, kPlayer);
  w.put<uint64_t>(kPlayer, kBase + 0x400000);  // its virtual table
  // The first of two selectors. While it is 1 the probe takes the player's own position and
  // heading; with both at 0 it takes the world's.
  w.put<uint32_t>(kPlayer + 0x5A34, 1);
  w.put<uint8_t>(kPlayer + 0x5A39, 0);
  w.put(kPlayer + 0x20C0, Pos{1, 2, 3});
  w.put<float>(kPlayer + 0x2404, 0.5f);
  w.put<uint64_t>(kPlayer + 0x18B8, kStateHolder);
  w.put<uint16_t>(kStateHolder + 0x984, 9);
  w.put(kWorld + 0x7419F0, Pos{10, 20, 30});
  w.put<float>(kWorld + 0x741A10, 1.5f);
  // Stored in seconds and reported in hours: 7200 / 3600 = 2.
  w.put<float>(kWorld + 0x13D373C, 7200.0f);
  w.put<double>(kWorld + 0x4A5418, 12.5);
  w.put<uint8_t>(kWorld + 0xC91F20, 4);
  uint8_t flags[1024] = {};
  // 0x05 has two bits set and 0x80 one, so the count is 3. Byte 1000 shows that the count reaches
  // far into the array.
  flags[0] = 0x05;
  flags[1000] = 0x80;
  w.write(kWorld + 0x6D7CEC, flags, sizeof flags);
}

// The defaults are the answers for the untouched layout, so a row changes only the fields its own
// edit affects. Keep them in step with lay_out.
struct Want {
  bool ok = true;
  bool has_pos = true;
  Pos pos{1, 2, 3};
  float yaw = 0.5f;
  uint32_t state = 9;
  bool has_tod = true;
  float tod = 2.0f;
  bool has_igt = true;
  double igt = 12.5;
  bool has_region = true;
  uint8_t area = 4;
  bool has_prog = true;
  int32_t prog = 3;
};

TEST(GameProbe, ReadsThePlayerAndTheWorldAsTheGameKeepsThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    std::function<void(GuestWorld&)> change;
    std::function<void(Want&)> want;
  } rows[] = {
      {"as laid out", [](GuestWorld&) {}, [](Want&) {}},
      {"holder 0: the world still answers", [](GuestWorld& w) { w.put<uint64_t>(kBase + 0x3561928, 0); },
       [](Want& x) {
         // Without a player the position is not taken from the world, though the world is there.
         // That happens only through the selectors of a player that can be read.
         x.has_pos = false;
         x.pos = {0, 0, 0};
         x.yaw = 0;
         x.state = 0;
       }},
      {"both selectors 0: the world's position",
       [](GuestWorld& w) { w.put<uint32_t>(kPlayer + 0x5A34, 0); },
       [](Want& x) {
         // Only position and heading change their source. The state is still the player's 9.
         x.pos = {10, 20, 30};
         x.yaw = 1.5f;
       }},
      {"time of day 172800 s", [](GuestWorld& w) { w.put<float>(kWorld + 0x13D373C, 172800.0f); },
       [](Want& x) {
         // 172,800 s would be 48 hours. A refused value clears the flag and leaves 0, never the
         // raw number.
         x.has_tod = false;
         x.tod = 0;
       }},
      {"time of day negative", [](GuestWorld& w) { w.put<float>(kWorld + 0x13D373C, -1.0f); },
       [](Want& x) {
         x.has_tod = false;
         x.tod = 0;
       }},
      {"in-game time -0.0", [](GuestWorld& w) { w.put<double>(kWorld + 0x4A5418, -0.0); },
       [](Want& x) { x.igt = -0.0; }},
      {"in-game time NaN", [nan](GuestWorld& w) { w.put<double>(kWorld + 0x4A5418, nan); },
       [](Want& x) {
         // NaN is refused like a negative time, while the -0.0 of the row before is accepted, as
         // it does not compare below zero.
         x.has_igt = false;
         x.igt = 0;
       }},
      {"in-game time -1", [](GuestWorld& w) { w.put<double>(kWorld + 0x4A5418, -1.0); },
       [](Want& x) {
         x.has_igt = false;
         x.igt = 0;
       }},
      {"every progress bit",
       [](GuestWorld& w) {
         uint8_t all[1024];
         std::memset(all, 0xFF, sizeof all);
         // 1024 bytes of eight bits give 8192.
         w.write(kWorld + 0x6D7CEC, all, sizeof all);
       },
       [](Want& x) { x.prog = 8192; }},
      {"player page inaccessible: no fault", [](GuestWorld& w) { w.no_access(kPlayer, 0x6000); },
       [](Want& x) {
         // The closed 0x6000 bytes cover every player offset used, the highest being 0x5A39. The
         // state object stays readable, but its address is stored in the player, so the state is
         // lost too.
         x.has_pos = false;
         x.pos = {0, 0, 0};
         x.yaw = 0;
         x.state = 0;
       }},
      {"no world object", [](GuestWorld& w) { w.put<uint64_t>(kBase + 0x3561930, 0); },
       [](Want& x) {
         // The player still answers here, so the read as a whole succeeds. In the next row neither
         // root does, and only then is the result false.
         x.has_tod = x.has_igt = x.has_region = x.has_prog = false;
         x.tod = 0;
         x.igt = 0;
         x.area = 0;
         x.prog = 0;
       }},
      {"nothing at all", [](GuestWorld& w) {
         w.put<uint64_t>(kBase + 0x3561928, 0);
         w.put<uint64_t>(kBase + 0x3561930, 0);
       },
       [](Want& x) {
         x = Want{};
         x.ok = x.has_pos = x.has_tod = x.has_igt = x.has_region = x.has_prog = false;
         x.pos = {0, 0, 0};
         x.yaw = 0;
         x.state = 0;
         x.tod = 0;
         x.igt = 0;
         x.area = 0;
         x.prog = 0;
       }},
  };
  const zolt::game::GameProbes* probes = tt::brv::brv_game_probes();
  ASSERT_NE(probes->read_state, nullptr);
  EXPECT_EQ(probes->install_hooks, nullptr);
  for (const auto& row : rows) {
    // A new world for each row, so no edit reaches the next one. The layout must come before the
    // change, which overwrites parts of it or closes pages.
    GuestWorld world;
    ASSERT_TRUE(world.ok()) << row.name;
    lay_out(world);
    row.change(world);
    Want want;
    row.want(want);
    tt::GameState g{};
    const bool ok = probes->read_state(&g);
    EXPECT_EQ(ok, want.ok) << row.name;
    EXPECT_EQ(g.has_pos, want.has_pos) << row.name;
    EXPECT_EQ(g.pos[0], want.pos.x) << row.name;
    EXPECT_EQ(g.pos[1], want.pos.y) << row.name;
    EXPECT_EQ(g.pos[2], want.pos.z) << row.name;
    EXPECT_EQ(g.yaw, want.yaw) << row.name;
    EXPECT_EQ(g.state, want.state) << row.name;
    EXPECT_EQ(g.has_tod, want.has_tod) << row.name;
    EXPECT_EQ(g.tod, want.tod) << row.name;
    EXPECT_EQ(g.has_igt, want.has_igt) << row.name;
    EXPECT_EQ(g.igt, want.igt) << row.name;
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign.
    EXPECT_EQ(std::signbit(g.igt), std::signbit(want.igt)) << row.name;
    EXPECT_EQ(g.has_region, want.has_region) << row.name;
    EXPECT_EQ(g.area[0], want.area) << row.name;
    EXPECT_EQ(g.has_prog, want.has_prog) << row.name;
    EXPECT_EQ(g.prog, want.prog) << row.name;
    // What this game never reports.
    EXPECT_EQ(g.has_hp + g.has_phys + g.has_cam + g.has_cam_angles + g.has_extra, 0) << row.name;
    // For these fields -1 means "not reported", since 0 could be a real value. The frame hash
    // expects the same -1 for a state that was not read.
    EXPECT_EQ(g.cam, -1) << row.name;
    EXPECT_EQ(g.extra[2], -1) << row.name;
  }
}

// Each forwarder must give a plain answer when the descriptor has no probes: false, 0, or for
// set_call_context the context it was given. The two calls that take an error string must also
// fill it.
TEST(GameProbe, GameWithoutProbesGetsTheDefaultAnswers) {
  zolt::game::GameDescriptor d{};
  d.short_name = "bare";
  zolt::game::set_current(&d);
  tt::GameState g{};
  EXPECT_FALSE(tt::read_state(&g));
  Ctx ctx{};
  EXPECT_EQ(tt::set_call_context(&ctx), &ctx);
  EXPECT_EQ(tt::detail::loader_state(nullptr), 0);
  std::string error;
  uint64_t out = 0;
  EXPECT_FALSE(tt::detail::call_guest(&ctx, 0, "", &out, &error));
  EXPECT_EQ(error, "the game has no probes for this step");
  // Emptied so that the next check cannot pass on the message of the call before.
  error.clear();
  EXPECT_FALSE(tt::detail::cast_rays(&ctx, "a", "b", &error));
  EXPECT_EQ(error, "the game has no probes for this step");
  EXPECT_FALSE(tt::detail::warp(&ctx, nullptr, nullptr));
  // The descriptor is a local, so it has to be unset before it goes out of scope and leaves a
  // dangling pointer for later tests.
  zolt::game::set_current(nullptr);
}

// The first read starts one byte below 0x10000 and must leave the buffer as it was. The second
// uses the guest base, where this test has built no world, and must return false without a fault.
TEST(GameProbe, GuestReadsBelowTheFirstPagesFailUntouched) {
  uint8_t out[4] = {1, 2, 3, 4};
  EXPECT_FALSE(tt::detail::read_mem(0xFFFF, out, sizeof out));
  EXPECT_EQ(out[0], 1);
  EXPECT_FALSE(tt::detail::read_mem(0x7100000000ull, out, sizeof out)) << "nothing is mapped there";
}

}  // namespace
