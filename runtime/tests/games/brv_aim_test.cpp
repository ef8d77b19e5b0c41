// Camera aim, the graphics heap and jump momentum on the fake main module
// with a synthetic block world, and one table of guards over the hooks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "brv_fixture.h"
#include "core/config.h"
#include "games/brv/aim.h"
#include "games/brv/gfx_heap.h"
#include "games/brv/jump.h"
#include "games/brv/play_patches.h"

namespace {

namespace brv = zolt::games::brv;
using zolt::test::FakeMain;
using zolt::test::GuestWorld;
using zolt::test::lifted_entry_site;
using zolt::test::lifted_mid_site;
using zolt::test::make_ctx;

constexpr uint64_t kBase = zolt::test::kMainBase;
constexpr uint64_t kMiB = 1ull << 20;

// The game's data outside the main image.
constexpr uint64_t kHeap = 0x7300000000ull;
// The records below share these 256 MiB at fixed offsets, so a new one must keep clear of the
// rest. Block data may grow for 96 MiB, from 0x8000000 up to kOwner. The tests also put guest
// stacks at 0xE800000 and 0xE900000, and the world object's heading field lies well above its
// base, at 0xE700000 + 0x741A10 = 0xEE41A10.
constexpr uint64_t kHeapSize = 0x10000000ull;
constexpr uint64_t kWorld = kHeap;
constexpr uint64_t kChunkTable = kHeap + 0x7000000;
constexpr uint64_t kBlockData = kHeap + 0x8000000;
constexpr uint64_t kOwner = kHeap + 0xE000000;
constexpr uint64_t kPlayer = kHeap + 0xE100000;
constexpr uint64_t kCamMgr = kHeap + 0xE200000;
constexpr uint64_t kFrame = kHeap + 0xE300000;
constexpr uint64_t kMovement = kHeap + 0xE400000;
constexpr uint64_t kStep = kHeap + 0xE500000;
constexpr uint64_t kHeadingRec = kHeap + 0xE600000;
constexpr uint64_t kWorldObj = kHeap + 0xE700000;
constexpr uint64_t kUnmapped = 0x7380000000ull;  // outside every reservation

// Cell 1000 in x and z, row 10.
constexpr int32_t kPc = 1000;
// Cells are 100 units wide and the world is 2048 cells across, with its middle at 0: cell 1023 is
// centred on -50, cell 1024 on 50, and cell 1000 on -2350.
float centre(int32_t c) { return static_cast<float>(c) * 100.0f - 102350.0f; }

// Holds a fake main module and a guest heap with an empty block world, one player and one camera.
// No hook is installed here. Each test installs the features it needs, so it can change the
// settings or count the hooks first.
class Aim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(heap.ok());
    brvtest::install_env();
    // The ray finds the world through pointers: the slot in main gives the world record, and that
    // record gives the block data and the chunk table. A test can break the chain at any link.
    m.put<uint64_t>(kBase + brv::kBlockWorldSlot, kWorld);
    heap.put<uint64_t>(kWorld + brv::kWorldBlockData, kBlockData);
    heap.put<uint64_t>(kWorld + brv::kWorldChunkTable, kChunkTable);
    // One 16-bit entry for each of the 64 x 64 chunk columns. 0xFFFF stands for no chunk, so the
    // world is empty until block() replaces an entry.
    std::vector<uint16_t> none(64 * 64, 0xFFFF);
    heap.write(kChunkTable, none.data(), none.size() * 2);
    // Two bytes of flags for each block type, with bit 0 meaning solid. The ray stops at type 1
    // and passes type 2.
    m.commit(kBase + brv::kBlockFlags, 4096);
    m.put<uint16_t>(kBase + brv::kBlockFlags + 2 * 1, 1);  // type 1 solid
    m.put<uint16_t>(kBase + brv::kBlockFlags + 2 * 2, 0);  // type 2 not
    // The player and the main camera.
    m.put<uint64_t>(kBase + brv::kMouseOwnerSlot, kOwner);
    // Hooks recognise the player by following the owner slot to this pointer and comparing it with
    // the actor in a register.
    heap.put<uint64_t>(kOwner + 0x30, kPlayer);
    // Covers the highest player field the tests use, 0xAA84. The snapshot in
    // UnmappedRecordsLeaveRegistersAndMemoryAlone copies exactly this many bytes, so the two sizes
    // must change together.
    heap.commit(kPlayer, 0xB000);
    // Height 1000 is the floor of row 10, since rows are 100 units high. A block in row 9 is
    // therefore the ground under the player's feet.
    const float pos[3] = {centre(kPc), 1000.0f, centre(kPc)};
    heap.put(kPlayer + 0x20C0, pos);
    // With this byte at 0 the camera decides where the player aims. Tests set it to 1 to enter the
    // game's mouse mode.
    heap.put<uint8_t>(kPlayer + 0xAA81, 0);
    m.put<uint64_t>(kBase + brv::kCameraManagerSlot, kCamMgr);
    heap.commit(kCamMgr, 4096);
    heap.put<int8_t>(kCamMgr + 0xCC8, 0);
    // The manager points at a camera record inside itself, at +0x10. camera() writes to that same
    // address, so the two have to agree.
    heap.put<uint64_t>(kCamMgr + 0xC58, kCamMgr + 0x10);
    // Gives each hook site a function in the fake main, so that m.call(c, site) passes through the
    // hook once it is installed. The jump's two sites are hooked at function entry, the others in
    // the middle of a function, and the two kinds need different lifted functions.
    m.function(brv::kSiteSwingPreview, lifted_mid_site<brv::kSiteSwingPreview>)
        .function(brv::kSiteSwingLive, lifted_mid_site<brv::kSiteSwingLive>)
        .function(brv::kSiteActionStart, lifted_mid_site<brv::kSiteActionStart>)
        .function(brv::kSiteHeading, lifted_mid_site<brv::kSiteHeading>)
        .function(brv::kSitePitch, lifted_mid_site<brv::kSitePitch>)
        .function(brv::kSiteQueryBase, lifted_mid_site<brv::kSiteQueryBase>)
        .function(brv::kSiteSwingPreviewPos, lifted_mid_site<brv::kSiteSwingPreviewPos>)
        .function(brv::kSiteSwingLivePos, lifted_mid_site<brv::kSiteSwingLivePos>)
        .function(brv::kSitePassConfig, lifted_mid_site<brv::kSitePassConfig>)
        .function(brv::kSiteArenaConfig, lifted_mid_site<brv::kSiteArenaConfig>)
        .function(brv::kSiteSetStep, lifted_entry_site<brv::kSiteSetStep>)
        .function(brv::kSiteAirAdd, lifted_entry_site<brv::kSiteAirAdd>)
        .function(brv::kSiteCamStick, lifted_mid_site<brv::kSiteCamStick>)
        .function(brv::kSiteMmStart, lifted_mid_site<brv::kSiteMmStart>)
        .function(brv::kSiteTweenStep[1], lifted_mid_site<brv::kSiteTweenStep[1]>);
  }
  // The play environment is set through a free function and would outlive this fixture if it were
  // not cleared here.
  void TearDown() override { brv::detail::set_play_env(nullptr); }

  // Writes one cell and creates its chunk on first use. For (1000, 10, 1002) the column is 31 * 64
  // + 31 = 2015, and the cell within the chunk is 8 + 32 * 10 + 1024 * 10 = 10568, so the type
  // goes 31704 bytes in. Coordinates must not be negative, because / and % would then give a wrong
  // column and cell.
  void block(int32_t x, int32_t y, int32_t z, uint16_t type = 1) {
    const int32_t column = (z / 32) * 64 + x / 32;
    auto it = chunks.find(column);
    if (it == chunks.end()) {
      // Chunks are numbered in the order they are first used, whatever their column, which keeps
      // the committed block data small and contiguous.
      it = chunks.emplace(column, static_cast<uint16_t>(chunks.size())).first;
      heap.commit(kBlockData + uint64_t{it->second} * brv::kChunkBytes, brv::kChunkBytes);
    }
    // Written on each call and not just for a new chunk, so another block() in the column also
    // repairs an entry that a test has overwritten.
    heap.put<uint16_t>(kChunkTable + 2 * column, it->second);
    const uint64_t at = kBlockData + uint64_t{it->second} * brv::kChunkBytes +
                        3 * uint64_t((x % 32) + 32 * (z % 32) + 1024 * y);
    heap.write(at, &type, 2);  // unaligned on purpose: 3 bytes a cell
  }
  // The camera record stores two points and no direction: the look point at +0x50 and the position
  // at +0x60. The direction need not have length 1, since it is just scaled by 100 to place the
  // look point.
  void camera(const float pos[3], const float dir[3]) {
    const float look[3] = {pos[0] + dir[0] * 100, pos[1] + dir[1] * 100, pos[2] + dir[2] * 100};
    heap.put(kCamMgr + 0x10 + 0x50, look);
    heap.write(kCamMgr + 0x10 + 0x60, pos, 12);
  }
  // Calls camera_ray directly with the player fixed at cell 1000, row 10. It needs no installed
  // hook and does not use the position stored in the player's record.
  bool ray(int reach, const float cam[3], const float dir[3], brv::RayHit* hit) {
    const float player[3] = {centre(kPc), 1000.0f, centre(kPc)};
    return brv::camera_ray(kBase, reach, player, cam, dir, hit);
  }

  FakeMain m;
  // Guest addresses in this heap are valid host addresses too, which is why the tests can read
  // results back through a plain reinterpret_cast.
  GuestWorld heap{kHeap, kHeapSize};
  // Chunk column to chunk number, as block() handed them out. CameraRayGuards uses it to put an
  // overwritten table entry back.
  std::map<int32_t, uint16_t> chunks;
  zolt::test::LogCapture log;
};

TEST_F(Aim, CameraRayOverTheBlockWorld) {
  // Height 1050 is the middle of row 10, so a level ray stays in that row. The camera stands three
  // cells behind the player, but reach and hit.distance count from the player: a block at 1002 is
  // 2 away, not 5.
  const float behind[3] = {centre(kPc), 1050.0f, centre(997)};
  const float ahead[3] = {0, 0, 1};
  brv::RayHit hit;
  EXPECT_FALSE(ray(3, behind, ahead, &hit)) << "an empty world";

  block(kPc, 10, 1002);
  block(kPc, 10, 1003);
  ASSERT_TRUE(ray(3, behind, ahead, &hit));
  EXPECT_EQ(hit.x, kPc);
  EXPECT_EQ(hit.y, 10);
  EXPECT_EQ(hit.z, 1002);
  EXPECT_EQ(hit.distance, 2);

  // A block of a type without the solid bit is walked through.
  block(kPc, 10, 1002, 2);
  // The cell at 1002 is now type 2, so the walk goes on to 1003, which is exactly at the reach of
  // 3 and still counts.
  ASSERT_TRUE(ray(3, behind, ahead, &hit));
  EXPECT_EQ(hit.z, 1003);
  EXPECT_EQ(hit.distance, 3);
  EXPECT_FALSE(ray(2, behind, ahead, &hit)) << "reach 2 ends the walk at 3 cells out";

  // Diagonal: x first on ties.
  const float corner[3] = {centre(997), 1050.0f, centre(997)};
  const float diagonal[3] = {1, 0, 1};
  // The ray crosses cell corners exactly, so x and z tie at each step. The block is 2 cells away
  // on both axes and the distance is 2, which shows that the axes are not added up.
  block(1002, 10, 1002);
  ASSERT_TRUE(ray(3, corner, diagonal, &hit));
  EXPECT_EQ(hit.x, 1002);
  EXPECT_EQ(hit.z, 1002);
  EXPECT_EQ(hit.distance, 2);

  // Behind the player 3 or more cells out does not count; a far start
  // walks on until it is within the reach.
  block(kPc, 10, 997);
  // The camera starts 10 cells behind the player, beyond the reach of 5, and the ray meets the
  // solid block at 997 first. That one is passed over, and the walk ends at 1003.
  const float far[3] = {centre(kPc), 1050.0f, centre(990)};
  ASSERT_TRUE(ray(5, far, ahead, &hit));
  EXPECT_EQ(hit.z, 1003) << "997 lies behind the player";
}

TEST_F(Aim, CameraRayGuards) {
  const float from[3] = {centre(kPc), 1050.0f, centre(997)};
  const float ahead[3] = {0, 0, 1};
  brv::RayHit hit;
  block(kPc, 10, 1002);
  const int32_t column = (1002 / 32) * 64 + kPc / 32;
  // block() never handed out chunk number 300, so this fixture has committed nothing for it. The
  // ray must report no hit instead of reading there.
  heap.put<uint16_t>(kChunkTable + 2 * column, 300);
  EXPECT_FALSE(ray(3, from, ahead, &hit)) << "an unloaded chunk";
  // With the entry back the same ray hits again, so the miss above came from the chunk number
  // alone.
  heap.put<uint16_t>(kChunkTable + 2 * column, chunks[column]);
  ASSERT_TRUE(ray(3, from, ahead, &hit));

  const float nan_cam[3] = {centre(kPc), NAN, centre(997)};
  EXPECT_FALSE(ray(3, nan_cam, ahead, &hit)) << "a NaN camera";
  const float up[3] = {0, 1, 0};
  EXPECT_FALSE(ray(3, from, up, &hit)) << "no horizontal direction";
  const float nan_dir[3] = {0, 0, NAN};
  EXPECT_FALSE(ray(3, from, nan_dir, &hit));

  // At the world's edge the cells beyond 2047 are not looked up, though
  // the chunk table's next row would answer for them.
  block(0, 10, 1032);
  // Without a bound on x, cell 2048 at z 1000 would give column 31 * 64 + 64 = 2048, which is also
  // the column of x 0 at z 1024 to 1055. There it would find the block just placed, as 1000 % 32 =
  // 8 and 1024 + 8 = 1032.
  const float player_edge[3] = {centre(2046), 1000.0f, centre(1000)};
  const float edge_cam[3] = {centre(2044), 1050.0f, centre(1000)};
  const float east[3] = {1, 0, 0};
  EXPECT_FALSE(brv::camera_ray(kBase, 5, player_edge, edge_cam, east, &hit));
  // Below row 0 likewise: row 0 is solid here, so -1 would alias nothing.
  const float low_cam[3] = {centre(2046), 50.0f, centre(1000)};
  const float down[3] = {1, -1, 0};
  EXPECT_FALSE(brv::camera_ray(kBase, 5, player_edge, low_cam, down, &hit));

  // No world record: no hit.
  m.put<uint64_t>(kBase + brv::kBlockWorldSlot, kUnmapped);
  EXPECT_FALSE(ray(3, from, ahead, &hit));
}

TEST_F(Aim, ReachSettingGivesTheRayReach) {
  struct Row {
    const char* reach;
    int ray;
  };
  // The ray's reach is the setting plus one, kept within 2 to 5: 2 gives 3 and 4 gives 5, while 0
  // is raised to 2 and 9 is cut to 5.
  for (const Row& r : {Row{"0", 2}, Row{"1", 2}, Row{"2", 3}, Row{"4", 5}, Row{"9", 5}}) {
    // Settings and hooks belong to the whole process, so each row runs in a child of its own. The
    // exit code tells which check failed: 1 for the reach, 2 for the number of hooks.
    const auto child = zolt::test::run_child([&r] {
      zolt::config_set("brv", "camera_aim_reach", r.reach);
      const uint64_t before = zolt::hook_count();
      // Installed twice on purpose: the second call must add no hooks, or the count below would be
      // too high.
      brv::aim_install(kBase);
      brv::aim_install(kBase);
      const uint64_t placed = zolt::hook_count() - before;
      // Reach 0 leaves three of the eight hooks out.
      const uint64_t want = std::string(r.reach) == "0" ? 5 : 8;
      if (brv::detail::aim_ray_reach() != r.ray) std::exit(1);
      if (placed != want) std::exit(2);
    });
    EXPECT_TRUE(child.exited && child.code == 0) << "reach " << r.reach << ": code " << child.code;
  }
  const auto off = zolt::test::run_child([] {
    zolt::config_set("brv", "camera_aim", "off");
    const uint64_t before = zolt::hook_count();
    brv::aim_install(kBase);
    // Three hooks are placed even with camera aim off, although aim_on() is then false.
    if (zolt::hook_count() - before != 3 || brv::detail::aim_on()) std::exit(1);
  });
  EXPECT_TRUE(off.exited && off.code == 0);
}

TEST_F(Aim, HeightRowFromTheCameraRay) {
  brv::aim_install(kBase);
  // Lays out AArch64 frame records, with the previous frame at +0 and the return address at +8.
  // The outer return address, 0x111111, is none of the callers in the table below.
  heap.put<uint64_t>(kFrame, kFrame + 0x1000);
  heap.put<uint64_t>(kFrame + 0x1008, kBase + 0x111111);
  auto pitch = [&](uint64_t caller) {
    heap.put<uint64_t>(kFrame + 8, kBase + caller);
    Ctx c = make_ctx();
    c.x[22] = kPlayer;
    c.x[29] = kFrame;
    // In ascending order the limits are v0, v3, v1, v2, v4: -0.8, -0.3, 0.2, 0.5, 0.9. The hook
    // answers with the middle of two neighbours, so the order of the registers matters.
    const float bands[5] = {-0.8f, 0.2f, 0.5f, -0.3f, 0.9f};
    for (int i = 0; i < 5; ++i) c.v[i].f32[0] = bands[i];
    // 42 marks v5 as untouched: getting it back means the hook left the game's pitch alone.
    c.v[5].f32[0] = 42.0f;
    m.call(c, brv::kSitePitch);
    return c.v[5].f32[0];
  };
  const float ahead[3] = {0, 0, 1};
  struct Row {
    int32_t y;
    uint64_t caller;
    float want;
  };
  // For the first caller the rows 9 to 12 take the four bands from the lowest up, and row 13 is
  // out of range. The callers 0x7223CC and 0x6DA458 aim one row lower: row 10 gets the band of row
  // 9, and row 11 that of row 10. Row 9 cannot go lower and keeps the lowest band. An unknown
  // caller changes nothing.
  const Row rows[] = {
      {9, 0x2E1D78, (-0.8f + -0.3f) / 2}, {10, 0x2E1D78, (-0.3f + 0.2f) / 2}, {11, 0x2E1D78, (0.2f + 0.5f) / 2},
      {12, 0x2E1D78, (0.5f + 0.9f) / 2},  {13, 0x2E1D78, 42.0f},              {9, 0x7223CC, (-0.8f + -0.3f) / 2},
      {10, 0x7223CC, (-0.8f + -0.3f) / 2}, {11, 0x6DA458, (-0.3f + 0.2f) / 2}, {11, 0x123456, 42.0f},
  };
  for (const Row& r : rows) {
    block(kPc, r.y, 1002);
    // The camera looks level from the middle of the block's own row, so the ray's hit has exactly
    // the row under test.
    const float cam[3] = {centre(kPc), static_cast<float>(r.y) * 100 + 50, centre(998)};
    camera(cam, ahead);
    EXPECT_FLOAT_EQ(pitch(r.caller), r.want) << "row " << r.y << " caller 0x" << std::hex << r.caller;
    block(kPc, r.y, 1002, 0);
  }
  // A hit in the player's own column counts only right below the player.
  block(kPc, 9, kPc);
  // The ray falls 250 units to the top of row 9 and drifts just 2.5 in z, so it stays in the
  // player's column. The answer, -0.81, lies just under the lowest limit of -0.8 and is not the
  // -0.55 that row 9 gives further out.
  const float above[3] = {centre(kPc), 1250.0f, centre(kPc) + 10};
  const float down[3] = {0, -1, 0.01f};
  camera(above, down);
  EXPECT_FLOAT_EQ(pitch(0x2E1D78), -0.81f);
  // In the game's mouse mode the game's pitch stays.
  heap.put<uint8_t>(kPlayer + 0xAA81, 1);
  EXPECT_EQ(pitch(0x2E1D78), 42.0f);
  EXPECT_GE(log.count("camera aim: row pitch"), 1u);
}

TEST_F(Aim, HeadingsTurnTowardTheCameraOrThePointer) {
  brv::aim_install(kBase);
  const float cam[3] = {centre(kPc), 1050.0f, centre(kPc)};
  const float diag[3] = {1, 0, 1};
  camera(cam, diag);
  // The sites keep the actor and the heading in different registers, so both are parameters. A
  // result of 9.0 means the hook did not touch the heading.
  auto heading = [&](uint64_t site, int actor_reg, int out_reg, uint64_t actor) {
    Ctx c = make_ctx();
    c.x[actor_reg] = actor;
    c.x[29] = kFrame;
    c.v[out_reg].f32[0] = 9.0f;
    m.call(c, site);
    return c.v[out_reg].f32[0];
  };
  heap.put<uint64_t>(kFrame + 8, 0);
  // Headings are atan2(x, z): 0 looks along +z and grows toward +x, so the diagonal gives pi/4 and
  // due east pi/2.
  EXPECT_NEAR(heading(brv::kSiteHeading, 28, 0, kPlayer), M_PI / 4, 1e-5);
  EXPECT_NEAR(heading(brv::kSiteSwingLive, 19, 8, kPlayer), M_PI / 4, 1e-5);
  EXPECT_NEAR(heading(brv::kSiteSwingPreview, 22, 9, kPlayer), M_PI / 4, 1e-5);
  EXPECT_EQ(heading(brv::kSiteSwingLive, 19, 8, kPlayer + 16), 9.0f) << "another actor keeps its heading";
  // A block hit below the player's row turns the yaw toward it.
  block(1002, 9, 1002);
  // Cell 1002 begins 150 units from the camera on both axes. By then the ray has dropped 0.45 *
  // 150 = 67.5, to 982.5, which is in row 9.
  const float down_diag[3] = {1, -0.45f, 1};
  camera(cam, down_diag);
  const float want = std::atan2(centre(1002) - centre(kPc), centre(1002) - centre(kPc));
  EXPECT_NEAR(heading(brv::kSiteHeading, 28, 0, kPlayer), want, 1e-5);

  // The game's mouse mode with a valid pointer target wins.
  heap.put<uint8_t>(kPlayer + 0xAA81, 1);
  // The target at 0xAA60 counts with this combination of bytes: 0xAA81 and 0xAA82 set, 0xAA84
  // clear.
  heap.put<uint8_t>(kPlayer + 0xAA84, 0);
  heap.put<uint8_t>(kPlayer + 0xAA82, 1);
  // Lies due east of the player, so pi/2 can only come from the pointer; the camera still looks
  // along pi/4.
  const float target[3] = {centre(kPc) + 100, 0, centre(kPc)};
  heap.put(kPlayer + 0xAA60, target);
  EXPECT_NEAR(heading(brv::kSiteSwingLive, 19, 8, kPlayer), M_PI / 2, 1e-5);
  const float close[3] = {centre(kPc) + 0.5f, 0, centre(kPc)};
  heap.put(kPlayer + 0xAA60, close);
  EXPECT_EQ(heading(brv::kSiteSwingLive, 19, 8, kPlayer), 9.0f) << "a target on the player gives no heading";
  // 1.571 is pi/2. The second call, with the target too close, changes nothing and must not log
  // this line again.
  EXPECT_EQ(log.count("mouse mode: swing heading 9.000 -> toward the pointer 1.571"), 1u);
}

TEST_F(Aim, ActionStartTurnsThePlayerAndTheGamesRecords) {
  brv::aim_install(kBase);
  const float cam[3] = {centre(kPc), 1050.0f, centre(kPc)};
  const float east[3] = {1, 0, 0};
  camera(cam, east);
  // The new heading goes to three places: the player at +0x2404, a record two pointers away from
  // this slot, and the world object. All start from known values so that a write shows.
  m.put<uint64_t>(kBase + brv::kHeadingRecordSlot, kHeadingRec);
  heap.put<uint64_t>(kHeadingRec + 0x58, kHeadingRec + 0x1000);
  heap.put<float>(kHeadingRec + 0x1000 + 0xC24, 0);
  m.put<uint64_t>(kBase + brv::kWorldObjectSlot, kWorldObj);
  heap.put<float>(kWorldObj + 0x741A10, 0);
  // At this site no register holds the player; the hook has to fetch it from the frame in x19.
  heap.put<uint64_t>(kFrame + 0x978, kPlayer);
  heap.put<uint32_t>(kPlayer + 0x5A34, 0);
  heap.put<uint8_t>(kPlayer + 0x5A39, 0);
  auto start = [&](uint32_t id) {
    // Reset before each call, so an id that does nothing reads back as -1 and not as the heading
    // of the call before.
    heap.put<float>(kPlayer + 0x2404, -1.0f);
    Ctx c = make_ctx();
    c.x[28] = id;
    c.x[19] = kFrame;
    m.call(c, brv::kSiteActionStart);
    return *reinterpret_cast<float*>(kPlayer + 0x2404);
  };
  // The hook compares the id with bit 0 cleared: 877 becomes 876 and 886 stays 886, both just
  // outside, while 878 and 885 (as 884) are accepted.
  EXPECT_EQ(start(877), -1.0f);
  EXPECT_EQ(start(886), -1.0f);
  EXPECT_NEAR(start(885), M_PI / 2, 1e-5) << "885 with bit 0 cleared is 884";
  EXPECT_NEAR(*reinterpret_cast<float*>(kHeadingRec + 0x1000 + 0xC24), M_PI / 2, 1e-5);
  EXPECT_NEAR(*reinterpret_cast<float*>(kWorldObj + 0x741A10), M_PI / 2, 1e-5);
  heap.put<uint32_t>(kPlayer + 0x5A34, 3);  // busy: the world's field stays
  // Cleared first, because the earlier call left pi/2 here and a skipped write would look like a
  // new one.
  heap.put<float>(kWorldObj + 0x741A10, 0);
  EXPECT_NEAR(start(878), M_PI / 2, 1e-5);
  EXPECT_EQ(*reinterpret_cast<float*>(kWorldObj + 0x741A10), 0.0f);
}

TEST_F(Aim, QueryColumnAndShapesMoveToTheHit) {
  brv::aim_install(kBase);  // reach 2: ray 3
  const float cam[3] = {centre(kPc), 1050.0f, centre(998)};
  const float ahead[3] = {0, 0, 1};
  camera(cam, ahead);
  block(kPc, 10, 1003);
  heap.put<uint64_t>(kFrame + 8, kBase + 0x222222);
  // The query's column lies in the frame as two 16-bit cell numbers, x at -0xB8 and z at -0xB4.
  // The hook replaces them with the column of the hit, so z goes from 1001 to 1003.
  heap.put<int16_t>(kFrame - 0xB8, 1000);
  heap.put<int16_t>(kFrame - 0xB4, 1001);
  Ctx q = make_ctx();
  q.x[28] = kPlayer;
  q.x[29] = kFrame;
  m.call(q, brv::kSiteQueryBase);
  EXPECT_EQ(*reinterpret_cast<int16_t*>(kFrame - 0xB8), 1000);
  EXPECT_EQ(*reinterpret_cast<int16_t*>(kFrame - 0xB4), 1003);
  EXPECT_EQ(log.count("camera aim: reach query column 1000,1001 -> 1000,1003 (hit 1000,10,1003, 3 cells out)"), 1u);

  // The far caller keeps the game's column.
  heap.put<int16_t>(kFrame - 0xB4, 1001);
  heap.put<uint64_t>(kFrame + 8, kBase + brv::kFarQueryCaller);
  m.call(q, brv::kSiteQueryBase);
  EXPECT_EQ(*reinterpret_cast<int16_t*>(kFrame - 0xB4), 1001);

  // The preview shape moves by whole cells into the hit's column.
  const float shape[3] = {centre(kPc) + 20, 1000.0f, centre(1001) - 30};
  heap.put(kFrame - 96, shape);
  Ctx p = make_ctx();
  p.x[22] = kPlayer;
  p.x[29] = kFrame;
  m.call(p, brv::kSiteSwingPreviewPos);
  float moved[3];
  std::memcpy(moved, reinterpret_cast<const void*>(kFrame - 96), 12);
  EXPECT_FLOAT_EQ(moved[0], shape[0]);
  EXPECT_FLOAT_EQ(moved[2], shape[2] + 200);
  // The live swing only with its flag in x22 and x27 set.
  heap.put(kFrame - 128, shape);
  Ctx l = make_ctx();
  // The register is not zero but its low byte is, and the hook must take that as a clear flag.
  // Testing the whole register would move the shape here.
  l.x[22] = 0x100;
  l.x[27] = 1;
  l.x[29] = kFrame;
  m.call(l, brv::kSiteSwingLivePos);
  std::memcpy(moved, reinterpret_cast<const void*>(kFrame - 128), 12);
  EXPECT_FLOAT_EQ(moved[2], shape[2]);
  l.x[22] = 1;
  m.call(l, brv::kSiteSwingLivePos);
  std::memcpy(moved, reinterpret_cast<const void*>(kFrame - 128), 12);
  EXPECT_FLOAT_EQ(moved[2], shape[2] + 200);
}

TEST(GfxHeap, PlanTable) {
  struct Row {
    int w, h;
    bool clamped;
    uint64_t general_add, rt_add;
  };
  // Sizes up to the console's 1920x1080 add nothing, and neither do zero or negative ones, which
  // still come back unchanged as width and height.
  const Row rows[] = {
      {1920, 1080, false, 0, 0},
      {1280, 720, false, 0, 0},
      {3840, 2160, false, 333 * kMiB, 595 * kMiB},
      {0, 1080, false, 0, 0},
      {-3840, -2160, false, 0, 0},
  };
  for (const Row& r : rows) {
    const brv::GfxHeapPlan p = brv::gfx_heap_plan(r.w, r.h);
    EXPECT_EQ(p.width, r.w);
    EXPECT_EQ(p.height, r.h);
    EXPECT_EQ(p.clamped, r.clamped) << r.w << "x" << r.h;
    EXPECT_EQ(p.general_add, r.general_add) << r.w << "x" << r.h;
    EXPECT_EQ(p.render_target_add, r.rt_add) << r.w << "x" << r.h;
    // The console's pools are 0x14C00000 (332 MiB) and 0xDAC00000 (3500 MiB). The arena holds
    // both, so it has to grow by the sum of the two additions.
    EXPECT_EQ(p.general_total, 0x14C00000 + r.general_add);
    EXPECT_EQ(p.render_target_total, 0xDAC00000 + r.rt_add);
    EXPECT_EQ(p.arena, 0x137C07008 + r.general_add + r.rt_add);
  }
  // 3840x2160 by hand: 6220800 extra pixels, 56 and 160 bytes each.
  EXPECT_EQ((6220800ull * 56 + kMiB - 1) / kMiB, 333u);
  EXPECT_EQ(0xFFF00000ull - 0xDAC00000ull, 595 * kMiB) << "the render-target cap is the exact boundary";

  // Too large: 16:9 in 18-row steps, others in 2-row steps with an even width.
  struct Big {
    int w, h, step;
  };
  // 18 rows are the smallest step that keeps 16:9 in whole pixels with an even width, as 18 * 16 /
  // 9 = 32. Other shapes get their width from the rounded ratio with the last bit cleared: at
  // height 1998, 6880x2880 would give 4773 and so 4772.
  for (const Big& b : {Big{7680, 4320, 18}, Big{6880, 2880, 2}, Big{5000, 4001, 2}}) {
    const brv::GfxHeapPlan p = brv::gfx_heap_plan(b.w, b.h);
    EXPECT_TRUE(p.clamped) << b.w;
    EXPECT_EQ((b.h - p.height) % b.step, 0) << b.w;
    EXPECT_EQ(p.width % 2, 0) << b.w;
    const int want_w = b.step == 18 ? p.height * 16 / 9 : static_cast<int>(std::lround(double(b.w) * p.height / b.h)) & ~1;
    EXPECT_EQ(p.width, want_w) << b.w;
    // It fits (asked for directly it is not clamped) and one step more does not.
    EXPECT_FALSE(brv::gfx_heap_plan(p.width, p.height).clamped) << b.w;
    // One step larger must be clamped again, which proves that the plan is the largest size that
    // fits and not merely one that does.
    const int up = p.height + b.step;
    const int up_w = b.step == 18 ? up * 16 / 9 : static_cast<int>(std::lround(double(b.w) * up / b.h)) & ~1;
    EXPECT_TRUE(brv::gfx_heap_plan(up_w, up).clamped) << b.w;
    EXPECT_LE(p.render_target_add, 595 * kMiB);
  }
}

TEST_F(Aim, PoolHooksPutThePlanIntoTheConsolesSizesOnly) {
  const brv::GfxHeapPlan plan = brv::gfx_heap_plan(3840, 2160);
  std::vector<uint32_t> hooks;
  // The console-sized plan comes first and must not count as installed, or the 3840x2160 plan
  // after it would place no hooks.
  brv::gfx_heap_install(kBase, brv::gfx_heap_plan(1920, 1080), &hooks);
  EXPECT_TRUE(hooks.empty());
  EXPECT_EQ(log.count("graphics pools: the console's (game targets 1920x1080), not hooked"), 1u);
  brv::gfx_heap_install(kBase, plan, &hooks);
  EXPECT_EQ(hooks.size(), 2u);
  EXPECT_EQ(log.count("graphics pools for 3840x2160 game targets: general +333 MiB (665 MiB), render targets +595 MiB "
                      "(4095 MiB), arena 0x"),
            1u);
  const uint64_t sp = kHeap + 0xE800000;
  // Puts the two pool sizes where the site has them on the guest stack and reads them back after
  // the hook. Both must equal the console's sizes before either is replaced, hence the two calls
  // with one wrong size.
  auto pass = [&](uint64_t general, uint64_t targets) {
    heap.put<uint64_t>(sp + 0x40, general);
    heap.put<uint64_t>(sp + 0xA0, targets);
    Ctx c = make_ctx();
    c.sp = sp;
    m.call(c, brv::kSitePassConfig);
    return std::pair<uint64_t, uint64_t>(*reinterpret_cast<uint64_t*>(sp + 0x40),
                                         *reinterpret_cast<uint64_t*>(sp + 0xA0));
  };
  EXPECT_EQ(pass(0x14C00000, 0xDAC00000), std::make_pair(plan.general_total, plan.render_target_total));
  EXPECT_EQ(pass(0x10000000, 0xDAC00000), std::make_pair(uint64_t{0x10000000}, uint64_t{0xDAC00000}));
  EXPECT_EQ(pass(0x14C00000, 0x1), std::make_pair(uint64_t{0x14C00000}, uint64_t{0x1}));
  EXPECT_EQ(log.count("graphics pools: unexpected config"), 1u) << "warned once";
  // Here the size is at +0x48 of the record in x3. Just the console's exact arena size is
  // replaced, and the two foreign sizes lead to a single warning.
  auto arena = [&](uint64_t size) {
    heap.put<uint64_t>(kStep + 0x48, size);
    Ctx c = make_ctx();
    c.x[3] = kStep;
    m.call(c, brv::kSiteArenaConfig);
    return *reinterpret_cast<uint64_t*>(kStep + 0x48);
  };
  EXPECT_EQ(arena(0x137C07008), plan.arena);
  EXPECT_EQ(arena(0x1000), 0x1000u);
  EXPECT_EQ(arena(0x2000), 0x2000u);
  EXPECT_EQ(log.count("graphics arena: unexpected size"), 1u);
  EXPECT_EQ(log.count("graphics arena: 0x"), 1u);
}

class Jump : public Aim {
 protected:
  // The base class must run first, because it commits the player's memory. The movement record
  // hangs off the player at +0x18A8.
  void SetUp() override {
    Aim::SetUp();
    heap.put<uint64_t>(kPlayer + 0x18A8, kMovement);
    heap.put<uint8_t>(kMovement + 0xB8, 0);
  }
  // One frame: the step call with the frame's step, then the air call.
  float frame(float step_x, float step_z, bool airborne, float air_x, float air_z, uint64_t caller = 0x714AAC) {
    // 8 in this byte means airborne. The set-step hook sees it together with the step and so can
    // tell run-up frames from air frames.
    heap.put<uint8_t>(kMovement + 0xB8, airborne ? 8 : 0);
    const float s[3] = {step_x, 0, step_z};
    heap.put(kStep, s);
    Ctx c = make_ctx();
    c.x[0] = kPlayer;
    c.x[1] = kStep;
    c.x[19] = kFrame;
    // The hook measures steps from one caller alone, known by its return address. Passing another
    // address lets a test show that such steps are ignored.
    c.x[30] = kBase + caller;
    m.call(c, brv::kSiteSetStep);
    // The entry hook only listens. It has to answer 0 so that the game's own function still runs.
    EXPECT_TRUE(FakeMain::ran_on(c)) << "entry hooks answer 0";
    const float a[3] = {air_x, 0, air_z};
    heap.put(kStep + 0x100, a);
    Ctx d = make_ctx();
    // The same frame address as in x19 above ties this call to the step just measured. The hook
    // scales the vector in place.
    d.x[0] = kFrame + 0xBC0;
    d.x[1] = kStep + 0x100;
    m.call(d, brv::kSiteAirAdd);
    return std::hypot(*reinterpret_cast<float*>(kStep + 0x100), *reinterpret_cast<float*>(kStep + 0x108));
  }
};

TEST_F(Jump, AirStepKeepsTheRunUpSpeed) {
  brv::jump_install(kBase);
  for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(frame(6, 8, false, 0.3f, 0.4f), 0.5f) << "on the ground";
  EXPECT_FLOAT_EQ(frame(6, 8, true, 0.3f, 0.4f), 0.5f) << "take-off frame";
  EXPECT_FLOAT_EQ(frame(3, 4, true, 0.3f, 0.4f), 1.0f) << "air step 5 after 10: x2";
  EXPECT_FLOAT_EQ(brv::detail::jump_factor(), 2.0f);
  // The measured step includes the last scale; divided out it stays 5.
  EXPECT_FLOAT_EQ(frame(6, 8, true, 0.3f, 0.4f), 1.0f);
  // The step of 1 divided by the last factor of 2 is 0.5, and 10 / 0.5 would ask for x20. The cap
  // holds it at x2.
  EXPECT_FLOAT_EQ(frame(0.6f, 0.8f, true, 0.3f, 0.4f), 1.0f) << "x2 capped";
  EXPECT_FLOAT_EQ(frame(6, 8, false, 0.3f, 0.4f), 0.5f) << "landed";
  EXPECT_EQ(log.count("jump momentum: take-off at 10.00 a frame, air step 5.00: x2.00"), 1u);
  EXPECT_EQ(log.count("jump momentum: on, strength 1.00 (hooks main+0x2778cc, main+0x70bc44)"), 1u);
}

TEST_F(Jump, OtherCallerAndStrengthZeroLeaveTheAirStep) {
  // Each case runs in a child process, so its hooks and settings do not reach the next one. 0.5 is
  // the length of the unscaled (0.3, 0.4).
  const auto other = zolt::test::run_child([this] {
    brv::jump_install(kBase);
    for (int i = 0; i < 4; ++i) frame(6, 8, false, 0.3f, 0.4f, 0x714AB0);
    frame(6, 8, true, 0.3f, 0.4f, 0x714AB0);
    if (frame(3, 4, true, 0.3f, 0.4f, 0x714AB0) != 0.5f) std::exit(1);
  });
  EXPECT_TRUE(other.exited && other.code == 0) << other.err;
  const auto zero = zolt::test::run_child([this] {
    zolt::config_set("brv", "jump_momentum_strength", "0");
    brv::jump_install(kBase);
    for (int i = 0; i < 4; ++i) frame(6, 8, false, 0.3f, 0.4f);
    frame(6, 8, true, 0.3f, 0.4f);
    if (frame(3, 4, true, 0.3f, 0.4f) != 0.5f) std::exit(1);
  });
  EXPECT_TRUE(zero.exited && zero.code == 0) << zero.err;
  const auto off = zolt::test::run_child([] {
    // Set before the install, which places no hooks at all when the feature is off.
    zolt::config_set("brv", "jump_momentum", "off");
    const uint64_t before = zolt::hook_count();
    brv::jump_install(kBase);
    if (zolt::hook_count() != before) std::exit(1);
  });
  EXPECT_TRUE(off.exited && off.code == 0);
}

TEST_F(Jump, InstalledTwiceTheGroundListCountsEachStepOnce) {
  const uint64_t before = zolt::hook_count();
  brv::jump_install(kBase);
  brv::jump_install(kBase);
  brv::aim_install(kBase);
  brv::aim_install(kBase);
  EXPECT_EQ(zolt::hook_count() - before, 2u + 8u);
  // Three ground frames are already enough run-up for the full factor of 2.
  for (int i = 0; i < 3; ++i) frame(6, 8, false, 0.3f, 0.4f);
  frame(6, 8, true, 0.3f, 0.4f);
  EXPECT_FLOAT_EQ(frame(3, 4, true, 0.3f, 0.4f), 1.0f);
}

// Every hook, reached with its game record missing: registers and memory
// stay as they were.
TEST_F(Aim, UnmappedRecordsLeaveRegistersAndMemoryAlone) {
  brvtest::FakeHost host;
  host.tick_x = 5;
  brv::play_install(kBase, &host, host.s);
  brv::aim_install(kBase);
  brv::jump_install(kBase);
  brv::gfx_heap_install(kBase, brv::gfx_heap_plan(3840, 2160), nullptr);
  // The camera and the block two cells ahead give the aim hooks a valid hit. If they still change
  // nothing, the reason is the unmapped record and not an empty world.
  const float cam[3] = {centre(kPc), 1050.0f, centre(998)};
  const float ahead[3] = {0, 0, 1};
  camera(cam, ahead);
  block(kPc, 10, 1002);
  struct Row {
    const char* what;
    uint64_t site;
    // A plain function pointer, so the lambdas cannot capture and are handed the fake main as an
    // argument.
    void (*setup)(Ctx&, FakeMain&);
  };
  const Row rows[] = {
      {"camera stick, controller unmapped", brv::kSiteCamStick, [](Ctx& c, FakeMain&) { c.x[19] = kUnmapped; }},
      {"mouse-mode start, no owner", brv::kSiteMmStart,
       [](Ctx& c, FakeMain& m) {
         m.put<uint64_t>(kBase + brv::kMouseOwnerSlot, kUnmapped);
         c.x[19] = kUnmapped;
       }},
      {"swing, no player", brv::kSiteSwingLive,
       [](Ctx& c, FakeMain& m) {
         m.put<uint64_t>(kBase + brv::kMouseOwnerSlot, kUnmapped);
         c.x[19] = kPlayer;
       }},
      {"heading, frame unmapped, camera manager gone", brv::kSiteHeading,
       [](Ctx& c, FakeMain& m) {
         m.put<uint64_t>(kBase + brv::kCameraManagerSlot, kUnmapped);
         c.x[28] = kPlayer;
         c.x[29] = kUnmapped;
       }},
      {"pitch, frame unmapped", brv::kSitePitch,
       [](Ctx& c, FakeMain&) {
         c.x[22] = kPlayer;
         c.x[29] = kUnmapped;
       }},
      {"query column, frame unmapped", brv::kSiteQueryBase,
       [](Ctx& c, FakeMain&) {
         c.x[28] = kPlayer;
         c.x[29] = kUnmapped;
       }},
      {"preview shape unmapped", brv::kSiteSwingPreviewPos,
       [](Ctx& c, FakeMain&) {
         c.x[22] = kPlayer;
         c.x[29] = kUnmapped;
       }},
      {"live shape unmapped", brv::kSiteSwingLivePos,
       [](Ctx& c, FakeMain&) {
         c.x[22] = 1;
         c.x[27] = 1;
         c.x[29] = kUnmapped;
       }},
      {"action start, record unmapped", brv::kSiteActionStart,
       [](Ctx& c, FakeMain&) {
         // 880 lies among the ids that turn the player, so the hook gets as far as the unmapped
         // record.
         c.x[28] = 880;
         c.x[19] = kUnmapped;
       }},
      {"pool config, stack unmapped", brv::kSitePassConfig, [](Ctx& c, FakeMain&) { c.sp = kUnmapped; }},
      {"arena, record unmapped", brv::kSiteArenaConfig, [](Ctx& c, FakeMain&) { c.x[3] = kUnmapped; }},
      {"set step, vector unmapped", brv::kSiteSetStep,
       [](Ctx& c, FakeMain&) {
         c.x[0] = kPlayer;
         c.x[1] = kUnmapped;
         // The accepted caller, so the hook does not leave early and really meets the unmapped
         // vector.
         c.x[30] = kBase + brv::kSetStepCaller;
       }},
      {"air add, vector unmapped", brv::kSiteAirAdd,
       [](Ctx& c, FakeMain&) {
         c.x[0] = kFrame + 0xBC0;
         c.x[1] = kUnmapped;
       }},
  };
  std::vector<uint8_t> snapshot(0xB000);
  std::memcpy(snapshot.data(), reinterpret_cast<const void*>(kPlayer), snapshot.size());
  for (const Row& r : rows) {
    Ctx c = make_ctx();
    // Every register gets a value of its own, so a stray write shows up in the comparison. The
    // row's setup has to come afterwards because it overwrites some of them, sp included.
    for (int i = 0; i < 31; ++i) c.x[i] = 0x1000 + i;
    for (int i = 0; i < 32; ++i) c.v[i].f32[0] = 0.25f * static_cast<float>(i);
    c.sp = kHeap + 0xE900000;
    r.setup(c, m);
    const Ctx before = c;
    m.call(c, r.site);
    c.x[16] = before.x[16];  // the test function's own marker
    EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0) << r.what;
    EXPECT_EQ(std::memcmp(snapshot.data(), reinterpret_cast<const void*>(kPlayer), snapshot.size()), 0)
        << r.what;
    // Some rows point these slots at unmapped memory. If they were not restored, later rows would
    // stop there and never reach the record they are meant to test.
    m.put<uint64_t>(kBase + brv::kMouseOwnerSlot, kOwner);
    m.put<uint64_t>(kBase + brv::kCameraManagerSlot, kCamMgr);
  }
  // The play hooks were given the address of the local host, so they have to go before it does.
  brv::play_remove();
}

}  // namespace
