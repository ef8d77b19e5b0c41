// A save and its journal on a full disk and in a read-only folder: room runs
// out while the game writes, or only at the commit. The commit is refused
// with a log line naming the save, the last committed save stays whole for
// the next process that opens it, and with room again a commit goes
// through. Every case has a small tmpfs of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/small_fs.h"
#include "guest/kit.h"
#include "services/fs/volume.h"
#include "volume_test_util.h"

namespace {

namespace fs = zolt::services::fs;
using namespace volume_test;

bool put(fs::Volume& v, const std::string& path, const std::string& text) {
  std::shared_ptr<fs::VFile> f;
  if (v.open_file(path, fs::kOpenWrite | fs::kOpenAppend, &f) != 0) {
    if (v.create_file(path, 0) != 0) return false;
    if (v.open_file(path, fs::kOpenWrite | fs::kOpenAppend, &f) != 0) return false;
  }
  return f->set_size(0) == 0 && f->write(0, text.data(), text.size()) == 0;
}

void dump_tree(fs::Volume& v, const std::string& folder, std::string& out) {
  std::vector<fs::DirItem> items;
  if (v.list_dir(folder, &items) != 0) {
    out += "! list " + folder + "\n";
    return;
  }
  for (const fs::DirItem& item : items) {
    const std::string p = folder == "/" ? "/" + item.name : folder + "/" + item.name;
    if (item.is_folder) {
      out += p + "/\n";
      dump_tree(v, p, out);
      continue;
    }
    std::shared_ptr<fs::VFile> f;
    std::string text(item.size, '\0');
    uint64_t got = 0;
    if (v.open_file(p, fs::kOpenRead, &f) != 0 || f->read(0, text.data(), text.size(), &got) != 0) {
      out += "! read " + p + "\n";
      continue;
    }
    text.resize(got);
    out += p + " = " + text + "\n";
  }
}

// What a fresh process opening the save sees.
std::string seen(const std::string& root) {
  fs::Volume v(root, true, false, 0);
  if (!v.ok()) return "(does not open)";
  std::string out;
  dump_tree(v, "/", out);
  return out;
}

const std::string kBig(96 * 1024, 'n');

// The game's changes: one file grows, one goes, two come.
bool change(fs::Volume& v) {
  bool ok = put(v, "/slot0/progress.bin", "new progress " + kBig);
  ok &= v.delete_file("/slot0/old.bin") == 0;
  ok &= v.create_dir("/slot1") == 0;
  ok &= put(v, "/slot1/progress.bin", "second slot " + kBig);
  ok &= put(v, "/options.bin", "new options");
  return ok;
}

enum class Room { no_bytes, no_bytes_or_names, read_only };
struct Condition {
  const char* name;
  Room room;
  const char* player_reason;  // what the overlay tells the player
};
const Condition kConditions[] = {
    {"a disk with no byte left", Room::no_bytes, "the disk is full"},
    {"a disk with no byte and no file name left", Room::no_bytes_or_names, "the disk is full"},
    {"a read-only folder", Room::read_only, "the save folder cannot be written (read-only or not permitted)"}};

struct When {
  const char* name;
  bool before_writes;  // else after the writes, before the commit
};
const When kWhens[] = {{"while the game writes", true}, {"at the commit", false}};

TEST(VolumeFullDisk, ACommitWithoutRoomIsRefusedAndTheLastSaveStaysWhole) {
  const std::string base = temp_folder("volfull");
  for (const Condition& cond : kConditions) {
    for (const When& when : kWhens) {
      const std::string what = std::string(cond.name) + ", " + when.name;
      fixtures::SmallFs disk(base + "/small", 1024);
      if (!disk.ok()) {
        if (fixtures::small_fs_may_skip()) GTEST_SKIP() << disk.error();
        FAIL() << disk.error();
      }
      const std::string root = (disk.dir() / "account" / "k").string();
      write_host(root + "/slot0/progress.bin", "old progress");
      write_host(root + "/slot0/old.bin", "old file");
      write_host(root + "/options.bin", "old options");
      const std::string old_save = seen(root);
      ASSERT_EQ(old_save.find("!"), std::string::npos) << what << "\n" << old_save;
      const auto no_room = [&] {
        return cond.room == Room::read_only ? disk.read_only(true)
               : cond.room == Room::no_bytes ? disk.fill_bytes()
                                             : disk.fill();
      };
      zolt::test::LogCapture log;
      {
        fs::Volume v(root, true, false, 0);
        ASSERT_TRUE(v.ok()) << what;
        if (when.before_writes) {
          ASSERT_TRUE(no_room()) << what;
        }
        change(v);  // some writes may fail: the game is told so
        if (!when.before_writes) {
          ASSERT_TRUE(no_room()) << what;
        }
        EXPECT_NE(v.commit(), 0u) << what << ": the commit went through";
      }
      EXPECT_EQ(log.count("save commit of " + root + " refused"), 1u) << what;
      EXPECT_EQ(log.count("held by another program"), 0u) << what;
      EXPECT_STREQ(zolt::services::fsapi::save_failure_reason(static_cast<uint32_t>(zolt::services::fsapi::save_failures() >> 32)),
                   cond.player_reason)
          << what;
      for (const std::string& line : log.lines())
        if (line.find("refused") != std::string::npos) std::printf("%s: %s\n", what.c_str(), line.c_str());
      if (cond.room == Room::read_only) {
        ASSERT_TRUE(disk.read_only(false)) << what;
      } else {
        disk.release();
      }
      EXPECT_EQ(seen(root), old_save) << what << ": the last committed save was harmed";
      // With room again the game's next commit goes through.
      {
        fs::Volume v(root, true, false, 0);
        ASSERT_TRUE(v.ok()) << what;
        ASSERT_TRUE(change(v)) << what;
        EXPECT_EQ(v.commit(), 0u) << what;
      }
      const std::string now = seen(root);
      EXPECT_NE(now.find("/slot1/progress.bin = second slot"), std::string::npos) << what << "\n" << now;
      EXPECT_EQ(now.find("/slot0/old.bin"), std::string::npos) << what << "\n" << now;
    }
  }
}

}  // namespace
