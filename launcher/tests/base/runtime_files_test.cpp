// Copying the runtime files into the game folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/runtime_files.h"
#include "base/sysinfo.h"
#include "test_util.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using launcher_test::read_text;
using launcher_test::TempDir;
using launcher_test::write_text;

// Checks that the runtime files reach the game folder whole, that files already equal are not
// written again, and that a failed copy leaves the old content in place. The RuntimeSync fixture
// makes a source of two files, and its tests call sync_runtime_files and then read the disk. One
// of them swaps in a failing chmod through a process-wide hook. The last test compares the system
// information with what the kernel reports.
TEST(RuntimeDir, LiesBesideTheTools) {
  EXPECT_EQ(runtime_dir("/Applications/X.app/Contents/Resources/tools"),
            fs::path("/Applications/X.app/Contents/Resources/runtime"));
  // The root has no folder beside it, so there is no answer.
  EXPECT_FALSE(runtime_dir("/").has_value());
}

class RuntimeSync : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture. The game folder is not created here, so the sync has
  // to make it.
  void SetUp() override {
    write_text(source / "libbrv_rt.dylib", "runtime-v2");
    write_text(source / "vulkan" / "icd.d" / "driver.json", "{\"v\":2}");
    fs::permissions(source / "libbrv_rt.dylib", fs::perms(0755));
  }
  // Must stay before source and game: members are initialised in order of declaration, and both
  // paths are built from it.
  TempDir dir;
  const fs::path source = dir / "runtime";
  const fs::path game = dir / "game";
};

TEST_F(RuntimeSync, CopiesMissingAndChangedFilesOnly) {
  // Both texts are 10 bytes long, so comparing sizes alone would miss the change.
  write_text(game / "libbrv_rt.dylib", "runtime-v1");  // same size, other bytes
  write_text(game / "vulkan" / "icd.d" / ".driver.json.new", "stray half copy");
  write_text(game / "own.txt", "the player's");
  ASSERT_TRUE(sync_runtime_files(source, game));
  EXPECT_EQ(read_text(game / "libbrv_rt.dylib"), "runtime-v2");
  EXPECT_EQ(fs::status(game / "libbrv_rt.dylib").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(read_text(game / "vulkan" / "icd.d" / "driver.json"), "{\"v\":2}");
  EXPECT_FALSE(fs::exists(game / "vulkan" / "icd.d" / ".driver.json.new"));
  EXPECT_EQ(read_text(game / "own.txt"), "the player's");

  // Taken between the two syncs: a second copy would give the file a newer write time.
  const auto stamp = fs::last_write_time(game / "libbrv_rt.dylib");
  ASSERT_TRUE(sync_runtime_files(source, game));
  EXPECT_EQ(fs::last_write_time(game / "libbrv_rt.dylib"), stamp) << "an equal file was copied";
}

TEST_F(RuntimeSync, SameFolderOrNoSourceIsLeftAlone) {
  ASSERT_TRUE(sync_runtime_files(source, source));
  // Two files and two folders: libbrv_rt.dylib, vulkan, vulkan/icd.d and driver.json.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(source), {}), 4);
  ASSERT_TRUE(sync_runtime_files(dir / "absent", game));
  EXPECT_FALSE(fs::exists(game));
}

TEST_F(RuntimeSync, FailureNamesTheFileAndKeepsTheOldContent) {
  write_text(game / "vulkan", "a file where a folder must go");
  Status s = sync_runtime_files(source, game);
  // Only the start of the message is compared, since the reason after it comes from the system.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("cannot copy vulkan/icd.d/driver.json into " + game.string() + ": ", 0),
            0u)
      << s.error();
  EXPECT_EQ(read_text(game / "vulkan"), "a file where a folder must go");
}

// A volume that refuses permission bits (FAT, a network share) fails the
// copy cleanly: no descriptor stays open, no half copy is left.
TEST_F(RuntimeSync, AModeTheVolumeRefusesFailsWithoutLeakingTheFile) {
  // Leaves one file to copy, so the hook must be called exactly once.
  fs::remove_all(source / "vulkan");
  int refused = 0;
  set_runtime_files_chmod_hook([&](int, unsigned) {
    ++refused;
    errno = EPERM;
    return -1;
  });
  const auto open_descriptors = [] {
    int open = 0;
    // F_GETFD answers -1 for a number that is not open, so this counts the open descriptors below
    // 1024.
    for (int fd = 0; fd < 1024; ++fd) open += ::fcntl(fd, F_GETFD) != -1;
    return open;
  };
  const int before = open_descriptors();
  Status s = sync_runtime_files(source, game);
  const int after = open_descriptors();
  // The hook refers to the local refused and would outlive it. It is cleared before the first
  // assertion, because a failing ASSERT returns at once.
  set_runtime_files_chmod_hook({});
  ASSERT_FALSE(s);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(s.error(), "cannot copy libbrv_rt.dylib into " + game.string() + ": " + std::strerror(EPERM));
  EXPECT_EQ(after, before) << "the copy's descriptor was left open";
  EXPECT_FALSE(fs::exists(game / ".libbrv_rt.dylib.new"));
  EXPECT_FALSE(fs::exists(game / "libbrv_rt.dylib"));
  // With the hook gone the same copy succeeds, so the failure left nothing in its way.
  ASSERT_TRUE(sync_runtime_files(source, game));
  EXPECT_EQ(read_text(game / "libbrv_rt.dylib"), "runtime-v2");
}

TEST(HostSystemInfo, ReportsThisMachine) {
  auto info = make_host_system_info();
  ASSERT_TRUE(info->memory_bytes().has_value());
  EXPECT_GT(*info->memory_bytes(), 64ull << 20);
  // On Linux the system's version is the kernel's release, and the
  // processor is the kernel's machine.
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(info->os_version(), std::string(u.release));
  EXPECT_EQ(info->is_arm64(), std::string_view(u.machine) == "aarch64");
  TempDir dir;
  // None of these three folders exists, so the answer must not depend on the path itself being
  // there.
  EXPECT_TRUE(info->free_space(dir / "not" / "yet" / "made").has_value());
  // This machine's Vulkan loader opens under the platform's name for it.
  EXPECT_EQ(info->vulkan_loader(), std::optional<std::string>("libvulkan.so.1"));
}

}  // namespace
}  // namespace launcher
