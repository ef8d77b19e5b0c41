// The lock file's name both deliverables compute for a game folder: one
// folder however it is written gives one name, the hash is the runtime's
// long-standing one, and the file name keeps only safe characters.
#include "gamelock/gamelock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string scratch(const std::string& name) {
  const char* t = std::getenv("TMPDIR");
  const std::string dir = std::string(t && *t ? t : "/tmp") + "/gamelock_" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return fs::canonical(dir).string();
}

// FNV-1a 64 from the runtime's start value over code points, by hand.
std::string name_of(const std::vector<std::uint32_t>& code_points) {
  std::uint64_t h = 0x14650FB0739D0383ull;
  for (const std::uint32_t c : code_points) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return "Local\\BrenviaRecompPC_" + std::to_string(h);
}

TEST(GameLock, OneFolderHasOneLockFileHoweverItIsWritten) {
  const std::string root = scratch("Canon");
  fs::create_directories(root + "/Game/sub");
  fs::create_symlink(root + "/Game", root + "/link");
  const std::string want = root + "/Game";
  const std::string want_file = gamelock::game_folder_lock_file(want);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(root);
  for (const std::string& alias : {want, want + "/", want + "//", root + "/link", root + "/link/", root + "/Game/sub/..",
                                   root + "/./Game", std::string("Game"), std::string("./link/")}) {
    SCOPED_TRACE(alias);
    EXPECT_EQ(gamelock::canonical_folder(alias), want);
    EXPECT_EQ(gamelock::game_folder_lock_file(alias), want_file);
  }
  // A folder that does not exist is made absolute, not dropped.
  EXPECT_EQ(gamelock::canonical_folder("nope/./x"), root + "/nope/x");
  EXPECT_EQ(gamelock::game_folder_lock_file("nope/./x"), gamelock::game_folder_lock_file(root + "/nope/x"));
  fs::current_path(old_cwd);
  // Another folder, even one differing only in case here, has its own.
  fs::create_directories(root + "/game");
  EXPECT_NE(gamelock::game_folder_lock_file(root + "/game"), want_file);
  EXPECT_EQ(want_file, gamelock::lock_file_name(gamelock::lock_name(want, false)));
}

TEST(GameLock, NameHashesTheCodePointsAndFoldsAsciiCaseOnlyWhenAsked) {
  struct Case {
    const char* path;
    bool fold;
    std::vector<std::uint32_t> hashed;
  };
  const Case cases[] = {
      {"/a", false, {'/', 'a'}},
      {"/A", false, {'/', 'A'}},
      {"/A", true, {'/', 'a'}},
      {"/\xC3\x89", true, {'/', 0xC9}},         // one code point, not two bytes, and not folded
      {"/\xF0\x9F\x8E\xAE", false, {'/', 0x1F3AE}},
      {"/\xC3", false, {'/', 0xFFFD}},          // cut short
      {"/\xC3" "a", false, {'/', 0xFFFD, 'a'}},  // a broken sequence keeps its good byte
      {"/\xC0\xAF", false, {'/', 0xFFFD}},      // overlong
      {"/\xED\xA0\x80", false, {'/', 0xFFFD}},  // a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(gamelock::lock_name(c.path, c.fold), name_of(c.hashed));
  }
}

TEST(GameLock, FileNameKeepsSafeCharactersAndLivesInThePerUserFolder) {
  EXPECT_EQ(gamelock::lock_file_name("Local\\BrenviaRecompPC_42"), "Local_BrenviaRecompPC_42.lock");
  EXPECT_EQ(gamelock::lock_file_name("a/b c.-\xC3\x89"), "a_b_c.-__.lock");
  EXPECT_EQ(gamelock::lock_folder(501), "/tmp/brv-501");

  EXPECT_FALSE(gamelock::folder_ignores_case(scratch("CaseFolder")));  // this machine's file system tells case apart
  EXPECT_FALSE(gamelock::folder_ignores_case("/"));                   // no letters to swap
}

}  // namespace
