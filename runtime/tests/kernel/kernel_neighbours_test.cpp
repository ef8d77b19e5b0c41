// What the kernel needs of its neighbours: the title profile and RomFS
// answers of the services, play mode's hooks and input seam, and the test
// harness's clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "core/game.h"
#include "kernel/counter.h"
#include "kernel/sync.h"
#include "play/play.h"
#include "services/hid/input_source.h"
#include "services/profile.h"
#include "services/services.h"
#include "tt/tt.h"
#include "win/thread.h"

namespace {

// Supplies the title's values through a function pointer in the descriptor; settings from the
// configuration take precedence over them.
void brv_defaults(zolt::services::TitleProfile& p) {
  p.program_id = 0x0100ABCD00000000ull;
  p.system_resource_size = 0x100000;
}

TEST(KernelNeighbours, TitleProfileAndProgramId) {
  // Static, so the descriptor passed by address stays valid beyond the test body.
  static zolt::game::GameDescriptor d = zolt::game::info();
  d.title_defaults = brv_defaults;
  zolt::game::set_current(&d);
  EXPECT_EQ(zolt::services::program_id_now(), 0x0100ABCD00000000ull);
  zolt::config_set("process", "program_id", "0x42");
  // The setting wins over the title's default even though the id was already read once above.
  EXPECT_EQ(zolt::services::program_id_now(), 0x42u);
  // Set before the profile is asked for below, because the profile is built once and a later
  // change would not reach it.
  zolt::config_set("title", "system_resource_size", "0x200000");
  const zolt::services::TitleProfile& p = zolt::services::profile();
  EXPECT_EQ(p.system_resource_size, 0x200000u);
  // Neither brv_defaults nor a setting touches this field, so it shows the built-in default.
  EXPECT_EQ(p.supported_languages, 2u);
  EXPECT_EQ(&zolt::services::profile(), &p) << "built once";
  zolt::game::set_current(nullptr);
}

// The image is built once per process, so each case is its own test.
TEST(KernelNeighbours, RomfsSummaryGivesTheReason) {
  namespace fs = std::filesystem;
  // The test needs this folder to be absent, so it creates nothing here; the summary has to name
  // the path it could not read.
  const fs::path dir = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "romfs";
  EXPECT_EQ(zolt::services::romfs_dir(), "game/romfs");
  zolt::config_set("fs", "romfs", dir.c_str());
  const zolt::services::RomfsSummary s = zolt::services::romfs_summary();
  EXPECT_FALSE(s.readable);
  EXPECT_NE(s.error.find(dir.string()), std::string::npos) << s.error;
  EXPECT_EQ(s.file_count, 0u);
}

TEST(KernelNeighbours, RomfsSummaryCountsTheImage) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "romfs";
  // The path has to be set before the first summary, which builds the image.
  zolt::config_set("fs", "romfs", dir.c_str());
  fs::create_directories(dir / "sub");
  // The temporary stream closes at the end of the statement, so the bytes are written before the
  // summary scans the folder. The files hold 3 and 5 bytes, 8 in total.
  std::ofstream(dir / "a.bin") << "abc";
  std::ofstream(dir / "sub" / "b.bin") << "12345";
  const zolt::services::RomfsSummary s = zolt::services::romfs_summary();
  EXPECT_TRUE(s.readable) << s.error;
  EXPECT_EQ(s.file_count, 2u);
  EXPECT_EQ(s.total_bytes, 8u);
  // The root counts as a folder beside sub.
  EXPECT_EQ(s.folder_count, 2u);
  EXPECT_EQ(zolt::services::romfs_base_dir(), "");
}

TEST(KernelNeighbours, PlayModeInstallsTheBlockedHookOnItsThread) {
  // The lookup answers for the calling thread. start() installs the hook on the thread that calls
  // it and stop() removes it, so the three checks have to run on this same thread.
  EXPECT_EQ(zolt::kernel::detail::blocked_hook_here(), nullptr);
  zolt::play::start({});
  EXPECT_EQ(zolt::kernel::detail::blocked_hook_here(), &zolt::play::keyboard_service);
  zolt::play::stop();
  EXPECT_EQ(zolt::kernel::detail::blocked_hook_here(), nullptr);
  EXPECT_EQ(zolt::play::display().window_mode, "windowed");
  EXPECT_EQ(zolt::play::display().frame_rate, 60);
}

// Reports pad 0 as connected with two buttons held and leaves the rest of the snapshot as it was.
class Fixed final : public zolt::hid::InputSource {
 public:
  void poll(zolt::hid::InputSnapshot& s) override {
    s.pads[0].connected = true;
    s.pads[0].buttons = zolt::hid::kButtonA | zolt::hid::kButtonPlus;
  }
};

TEST(KernelNeighbours, InputSourceAndSnapshotDefaults) {
  zolt::hid::InputSnapshot s;
  EXPECT_FALSE(s.pads[0].connected);
  EXPECT_EQ(s.pads[0].kind, 1);
  // Without a set_input_source call there is no source, so code that polls has to expect null.
  EXPECT_EQ(zolt::hid::input_source(), nullptr);
  zolt::hid::set_input_source(std::make_shared<Fixed>());
  zolt::hid::input_source()->poll(s);
  EXPECT_TRUE(s.pads[0].connected);
  EXPECT_EQ(s.pads[0].buttons, 0x401u);
}

TEST(KernelNeighbours, WithoutAHarnessTheClockIsTheHosts) {
  EXPECT_FALSE(zolt::tt::deterministic());
  // A marker: when virtual_tick returns false, the output has to be left untouched.
  uint64_t v = 77;
  EXPECT_FALSE(zolt::tt::virtual_tick(&v));
  EXPECT_EQ(v, 77u);
  EXPECT_FALSE(zolt::tt::virtual_sleep(1000));
  EXPECT_EQ(zolt::tt::detail::svc_every.load(), 0u);
  uint8_t bytes[64] = {};
  zolt::tt::rng_fill(bytes, sizeof bytes);
  // Random bytes are zero once in 256, so about 0.25 of 64 are expected to be. Requiring more than
  // 32 non-zero bytes tells a filled buffer from an untouched one without failing by chance.
  int nonzero = 0;
  for (uint8_t b : bytes) nonzero += b != 0;
  EXPECT_GT(nonzero, 32);
  const uint64_t a = zolt::kernel::system_tick();
  // Two reads in a row may give the same tick, so equality is allowed: greater than a - 1 means
  // not less than a.
  EXPECT_GT(zolt::kernel::system_tick(), a - 1);
}

}  // namespace
