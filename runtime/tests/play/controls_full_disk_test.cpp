// controls.ini on a full disk and in a read-only folder: the save fails with
// a sentence that names the file, the file already there stays
// as it was with nothing beside it, and with room again the save goes
// through. Each case has a small tmpfs of its own.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "controls_fixture.h"
#include "fixtures/small_fs.h"

namespace {

namespace fs = std::filesystem;
namespace play = zolt::play;

std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(".filler-", 0) == 0 || n.rfind(".name-", 0) == 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out[n] = s.str();
  }
  return out;
}

class ControlsFullDisk : public ControlsTest {};

TEST_F(ControlsFullDisk, ASaveWithoutRoomFailsByNameAndKeepsTheFile) {
  struct Condition {
    const char* name;
    int room;  // 0 no bytes, 1 no bytes nor names, 2 read-only
  } conditions[] = {{"a disk with no byte left", 0},
                    {"a disk with no byte and no file name left", 1},
                    {"a read-only folder", 2}};
  const char* t = std::getenv("TMPDIR");
  const fs::path base = fs::path(t ? t : "/tmp") / ("controls_full_" + std::to_string(::getpid()));
  for (const Condition& c : conditions) {
    fixtures::SmallFs disk(base, 256);
    if (!disk.ok()) {
      if (fixtures::small_fs_may_skip()) GTEST_SKIP() << disk.error();
      FAIL() << disk.error();
    }
    const std::string path = (disk.dir() / "controls.ini").string();
    play::Settings first;
    std::string error;
    ASSERT_TRUE(play::save_settings(path, first, &error)) << error;
    const auto before = files_in(disk.dir());
    // A different record, so a save that went through would change the file.
    std::string text = play::format_settings(first);
    text.replace(text.find("fps_limit = 60"), 14, "fps_limit = 30");
    play::Settings second;
    ASSERT_TRUE(play::parse_settings(text, &second, &error, nullptr)) << error;
    ASSERT_TRUE(c.room == 2 ? disk.read_only(true) : c.room == 0 ? disk.fill_bytes() : disk.fill()) << c.name;
    error.clear();
    EXPECT_FALSE(play::save_settings(path, second, &error)) << c.name;
    // The saver's own sentence, naming the temporary file it could not write.
    EXPECT_EQ(error, "cannot write " + path + ".tmp") << c.name;
    if (c.room == 2) {
      ASSERT_TRUE(disk.read_only(false));
    } else {
      disk.release();
    }
    EXPECT_EQ(files_in(disk.dir()), before) << c.name;
    EXPECT_TRUE(play::save_settings(path, second, &error)) << c.name << ": " << error;
    EXPECT_NE(files_in(disk.dir()), before) << c.name;
  }
}

}  // namespace
