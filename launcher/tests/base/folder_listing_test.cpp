// The folder iterators that the shader archive, the repair, the rollback
// backups and the save code list their folders with.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/folder_listing.h"
#include "test_util.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using launcher_test::TempDir;
using launcher_test::write_text;

// The names come in near pairs, one that fits a rule and one that just misses it: 'G' is no hex
// digit, 00001 has five digits where 000001 has six, and .x is not a number. All of them share one
// folder, so each iterator must also skip what belongs to the others.
TEST(FolderIterators, YieldOnlyWhatTheirRuleAdmits) {
  TempDir dir;
  const fs::path d = dir / "it";
  write_text(d / "0123456789ABCDEF.spv", "1234");
  write_text(d / "0123456789ABCDEG.spv", "1");
  fs::create_directories(d / "0123456789abcdef.spv");  // a folder is no shader
  write_text(d / "000001.pack", "");
  write_text(d / "00001.pack", "");
  write_text(d / "Korvane.exe.3", "");
  write_text(d / "Korvane.exe.x", "");
  fs::create_symlink(d / "Korvane.exe.3", d / "brv.exe.1");  // a link is never a leftover
  write_text(d / "r1" / "manifest.json", "{}");
  fs::create_directories(d / "r2");
  {
    // Each call moves the listing on, so the second call shows that nothing else matches. The
    // blocks below open a new FolderListing for the same reason.
    FolderListing l(d);
    auto s = next_loose_shader(l);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->key, "0123456789ABCDEF");
    EXPECT_EQ(s->size, 4u);
    EXPECT_FALSE(next_loose_shader(l));
  }
  {
    FolderListing l(d);
    auto p = next_pack_entry(l);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first, 1u);
    EXPECT_EQ(p->second, d / "000001.pack");
    EXPECT_FALSE(next_pack_entry(l));
  }
  {
    FolderListing l(d);
    EXPECT_EQ(find_leftover_copy(l), "Korvane.exe.3");
    EXPECT_FALSE(find_leftover_copy(l));
  }
  {
    FolderListing l(d);
    EXPECT_EQ(next_reset_backup(l), "r1");
    EXPECT_FALSE(next_reset_backup(l));
  }
  {
    FolderListing l(d);
    std::vector<std::string> names;
    while (auto name = next_subfolder_name(l)) names.push_back(*name);
    // A folder is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0123456789abcdef.spv", "r1", "r2"}));
  }
  // A folder that cannot be opened is kept as an error in the listing. Iterating it gives nothing,
  // just like an empty folder, so only open_error() tells the two apart.
  FolderListing missing(dir / "missing");
  EXPECT_TRUE(missing.open_error());
  EXPECT_FALSE(next_dir_entry(missing));
  EXPECT_FALSE(FolderListing(d).open_error());
}

}  // namespace
}  // namespace launcher
