/*
 * Checks three parts of the runtime that sit beside the replacement registry: the game record
 * before and after registration, the NVN bootstrap lookup and the movie installers. The neutral
 * record and the zero count can hold only while no earlier registration is left in the
 * process-wide state.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/game.h"
#include "core/replace.h"
#include "games/brv/descriptor.h"
#include "guest/kit.h"
#include "media/movies.h"
#include "nvn/front/nvn_loader.h"

namespace zolt {
namespace {

TEST(AbiGameDescriptor, NeutralRecordBeforeRegistration) {
  const game::GameDescriptor& d = game::info();
  EXPECT_STREQ(d.title, "");
  EXPECT_STREQ(d.short_title, "");
  EXPECT_STREQ(d.settings_file, "");
  EXPECT_EQ(d.guest_base, 0x7100000000ull);
  EXPECT_EQ(d.newer_console, 0);
  EXPECT_EQ(d.min_romfs_files, 0u);
  EXPECT_EQ(d.poll_sleeps, nullptr);
  EXPECT_EQ(d.poll_sleep_count, 0u);
}

TEST(AbiGameDescriptor, BrvRegistersOneRecordWithItsIdentity) {
  zolt_register_game_brv();
  // The address is kept so the second registration can be shown to leave the same record current.
  const game::GameDescriptor* first = &game::info();
  zolt_register_game_brv();
  EXPECT_EQ(&game::info(), first);

  const game::GameDescriptor& d = game::info();
  EXPECT_STREQ(d.short_name, "brv");
  EXPECT_STREQ(d.title, "Tovanel Brenvia");
  EXPECT_STREQ(d.short_title, "Brenvia");
  EXPECT_STREQ(d.version, "2.0.1");
  EXPECT_STREQ(d.settings_file, "brv.ini");
  EXPECT_EQ(d.title_id, 0x0100C0DE5EED0000ull);
  EXPECT_EQ(d.newer_console, 1);
  EXPECT_EQ(d.min_romfs_files, 36u);
  EXPECT_EQ(d.min_romfs_bytes, 7246052773ull);
  // Stops the test on a wrong count, since the reads below index the array by it.
  ASSERT_EQ(d.poll_sleep_count, 10u);
  for (uint32_t i = 0; i < d.poll_sleep_count; i++) EXPECT_EQ(d.poll_sleeps[i].sleep_ns, 1000000u);
  EXPECT_EQ(d.poll_sleeps[0].offset, 0x5AAE44u);
}

TEST(AbiNvnShell, BootstrapLoaderAnswersEntryPointThunks) {
  test::LogCapture log;
  nvn::front::install();
  nvn::front::install();
  // One summary line after two installs: the repeat logs nothing more.
  EXPECT_EQ(log.count("NVN shell installed: 544 entry points (2 implemented, 542 logging stubs), 37 object sizes"), 1u);
  const LiftedFn loader = hle_lookup("nvnBootstrapLoader");
  ASSERT_NE(loader, nullptr);
  ASSERT_NE(hle_lookup("nvnDeviceGetProcAddress"), nullptr);

  static const char kName[] = "nvnDeviceInitialize";
  Ctx ctx = test::make_ctx();
  // x0 carries the name's address in, and the loader overwrites it with the thunk's address.
  ctx.x[0] = reinterpret_cast<uint64_t>(kName);
  loader(&ctx);
  EXPECT_TRUE(hle_is_thunk(ctx.x[0]));
  EXPECT_STREQ(hle_name_at(ctx.x[0]), kName);
}

TEST(AbiMovies, HostDecodersAreNotInUseYet) {
  media::install_movie_hle();
  media::install_video_codec_hle();
  EXPECT_FALSE(media::video_codec_enabled());
  // Both installers have run, yet no name was registered.
  EXPECT_EQ(hle_count(), 0u);
}

}  // namespace
}  // namespace zolt
