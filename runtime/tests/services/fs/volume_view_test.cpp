// The game's view of a journaled save (work folder over committed folder),
// plain folders, open files and the operations' results.
#include "services/fs/volume_internal.h"
#include "volume_test_util.h"

namespace {

using namespace zolt::services;
using namespace volume_test;

// Root starts with three committed files, written straight to the host folder, so the tests can
// tell committed state from pending changes. The TearDown clears the fault hook because a test
// that stops at a failed ASSERT would otherwise leave its hook installed for whatever runs next in
// this process.
class VolumeView : public ::testing::Test {
 protected:
  void SetUp() override {
    base = temp_folder("view");
    root = base + "/account/k";
    write_host(root + "/a.txt", "committed a");
    write_host(root + "/dir/inner.txt", "committed inner");
    write_host(root + "/dir/sub/deep.txt", "deep");
  }
  void TearDown() override { fs::seam::set_fault_hook(nullptr); }

  // The work folder sits beside root and carries the process id in its name. Tests that look at
  // pending files on the host depend on this matching the name the volume builds.
  std::string work() const { return root + ".work." + std::to_string(::getpid()); }

  // Folders get a trailing "/" so that one comparison covers both name and type. Nothing is sorted
  // here, so the expectations also fix the order in which list_dir returns its items.
  std::vector<std::string> listing(fs::Volume& v, const std::string& p) {
    std::vector<fs::DirItem> items;
    EXPECT_EQ(v.list_dir(p, &items), 0u);
    std::vector<std::string> names;
    for (const auto& i : items) names.push_back(i.name + (i.is_folder ? "/" : ""));
    return names;
  }

  std::string base, root;
};

TEST_F(VolumeView, WritesStayInTheWorkFolderUntilCommit) {
  fs::Volume v(root, true, false, 0);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(get(v, "/a.txt"), "committed a");
  EXPECT_EQ(put(v, "/a.txt", "changed a"), 0u);
  EXPECT_EQ(get(v, "/a.txt"), "changed a");
  EXPECT_EQ(read_host(root + "/a.txt"), "committed a");
  EXPECT_EQ(read_host(work() + "/a.txt"), "changed a");

  // The renamed file exists only in the committed folder. The rename has to hide the old path in
  // the view while the committed file stays where it is until a commit.
  EXPECT_EQ(v.rename_file("/dir/inner.txt", "/moved.txt"), 0u);
  EXPECT_EQ(read_host(root + "/dir/inner.txt"), "committed inner");
  EXPECT_EQ(get(v, "/moved.txt"), "committed inner");
  EXPECT_EQ(get(v, "/dir/inner.txt"), "<absent>");
  EXPECT_EQ(listing(v, "/"), (std::vector<std::string>{"a.txt", "dir/", "moved.txt"}));
  // The total is that of the merged view: 9 bytes for the changed a.txt, 15 for moved.txt and 4
  // for dir/sub/deep.txt, 28 in all. The 11 bytes of the committed a.txt and the hidden original
  // of the moved file do not count.
  EXPECT_EQ(v.used_bytes(), std::string("changed a").size() + std::string("committed inner").size() + 4);
}

TEST_F(VolumeView, DeletedFolderRecreatedKeepsOldContentsHidden) {
  fs::Volume v(root, true, false, 0);
  ASSERT_EQ(v.delete_dir_recursive("/dir"), 0u);
  // The new /dir must not merge with the committed one beneath it, or inner.txt and sub would come
  // back into view. The commit then has to remove them from the host folder as well.
  ASSERT_EQ(v.create_dir("/dir"), 0u);
  EXPECT_EQ(listing(v, "/dir"), std::vector<std::string>{});
  ASSERT_EQ(v.delete_file("/a.txt"), 0u);
  // Three zero bytes are expected, not "com", which a new file laid over the deleted committed one
  // would show.
  ASSERT_EQ(v.create_file("/a.txt", 3), 0u);
  EXPECT_EQ(get(v, "/a.txt"), std::string(3, '\0'));
  ASSERT_EQ(v.commit(), 0u);
  EXPECT_EQ(names_in(root + "/dir"), std::vector<std::string>{});
  EXPECT_EQ(read_host(root + "/a.txt"), std::string(3, '\0'));
}

TEST_F(VolumeView, OperationsAnswerTheConsoleResults) {
  fs::Volume v(root, true, false, 0);
  uint32_t type = 9;
  struct Case {
    const char* name;
    uint32_t got;
    uint32_t want;
  };
  std::shared_ptr<fs::VFile> f;
  // The operations run here, while the array is initialised from top to bottom on one volume; the
  // loop below only compares. Rows therefore share state: "rename to same" must leave /dir in
  // place for the "not empty" row after it.
  const Case cases[] = {
      {"delete root", v.delete_dir("/"), fs::kResultPathNotFound},
      {"create root", v.create_dir("/"), fs::kResultPathAlreadyExists},
      {"create existing", v.create_file("/a.txt", 0), fs::kResultPathAlreadyExists},
      {"negative size", v.create_file("/n", -1), fs::kResultOutOfRange},
      {"missing parent", v.create_file("/none/x", 0), fs::kResultPathNotFound},
      {"folder into itself", v.rename_dir("/dir", "/dir/sub/x"), fs::kResultInvalidPath},
      {"rename to same", v.rename_dir("/dir", "/dir"), 0},
      {"not empty", v.delete_dir("/dir"), fs::kResultDirectoryNotEmpty},
      {"type of folder", v.entry_type("/dir", &type), 0},
      {"type of missing", v.entry_type("/zz", &type), fs::kResultPathNotFound},
      {"open missing", v.open_file("/zz", fs::kOpenRead, &f), fs::kResultPathNotFound},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  ASSERT_EQ(v.create_file("/empty", 0), 0u);
  // Without kOpenAppend a write may not extend the file, so ten bytes into an empty file are
  // refused. The same write passes below once the handle has that flag.
  ASSERT_EQ(v.open_file("/empty", fs::kOpenWrite, &f), 0u);
  EXPECT_EQ(f->write(0, "0123456789", 10), fs::kResultAppendNotAllowed);
  uint64_t got = 0;
  char buf[4];
  EXPECT_EQ(f->read(0, buf, 4, &got), fs::kResultReadNotPermitted);
  EXPECT_EQ(f->write(-1, "x", 1), fs::kResultOutOfRange);
  ASSERT_EQ(v.open_file("/empty", fs::kOpenWrite | fs::kOpenAppend, &f), 0u);
  EXPECT_EQ(f->write(0, "0123456789", 10), 0u);
  int64_t size = 0;
  EXPECT_EQ(f->get_size(&size), 0u);
  EXPECT_EQ(size, 10);
  ASSERT_EQ(v.open_file("/empty", fs::kOpenRead, &f), 0u);
  EXPECT_EQ(f->write(0, "x", 1), fs::kResultWriteNotPermitted);
  EXPECT_EQ(f->set_size(1), fs::kResultWriteNotPermitted);
}

TEST_F(VolumeView, ReadOnlyVolumesRefuseChanges) {
  write_host(base + "/plain/x", "x");
  fs::Volume plain(base + "/plain", false, true, 0);
  fs::Volume save(root, true, true, 0);
  // The journaled save has no /x, yet changing it answers kResultReadOnly and not a missing path,
  // so the read-only check comes before the path look-up. A commit still succeeds, as there is
  // nothing to write.
  for (fs::Volume* v : {&plain, &save}) {
    ASSERT_TRUE(v->ok());
    std::shared_ptr<fs::VFile> f;
    EXPECT_EQ(v->create_file("/new", 0), fs::kResultReadOnly);
    EXPECT_EQ(v->delete_file("/x"), fs::kResultReadOnly);
    EXPECT_EQ(v->create_dir("/d"), fs::kResultReadOnly);
    EXPECT_EQ(v->rename_file("/x", "/y"), fs::kResultReadOnly);
    EXPECT_EQ(v->clean_dir_recursive("/"), fs::kResultReadOnly);
    EXPECT_EQ(v->commit(), 0u);
  }
  std::shared_ptr<fs::VFile> f;
  EXPECT_EQ(save.open_file("/a.txt", fs::kOpenWrite, &f), fs::kResultReadOnly);
  EXPECT_EQ(get(save, "/a.txt"), "committed a");
  // A read-only volume must not create its missing folder, unlike the writable plain volume in
  // PlainVolumeActsOnTheFolder.
  fs::Volume missing(base + "/nothing", false, true, 0);
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(exists(base + "/nothing"));
}

TEST_F(VolumeView, ReadOnlyOpenLeavesTheWritableWorkFolderAlone) {
  auto writable = std::make_unique<fs::Volume>(root, true, false, 0);
  ASSERT_EQ(put(*writable, "/pending.txt", "pending"), 0u);
  {
    // The inner scope destroys the reader before the checks that follow, so they cover its closing
    // as well as its opening: neither may remove the writer's pending files.
    fs::Volume reader(root, true, true, 0);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(get(reader, "/pending.txt"), "<absent>") << "a reader sees the committed save only";
    EXPECT_EQ(get(reader, "/a.txt"), "committed a");
  }
  EXPECT_EQ(read_host(work() + "/pending.txt"), "pending");
  EXPECT_EQ(get(*writable, "/pending.txt"), "pending");
  EXPECT_EQ(writable->commit(), 0u);
  EXPECT_EQ(read_host(root + "/pending.txt"), "pending");
  // A second writer of the same save in one process would share the folder.
  fs::Volume second(root, true, false, 0);
  EXPECT_FALSE(second.ok());
  // Destroying the first writer frees the save for another. The refused volume is still in scope,
  // so it must not hold any claim of its own.
  writable.reset();
  fs::Volume third(root, true, false, 0);
  EXPECT_TRUE(third.ok());
}

TEST_F(VolumeView, FileHeldOpenAcrossCommitWritesOnlyThroughTheJournal) {
  fs::Volume v(root, true, false, 0);
  std::shared_ptr<fs::VFile> f;
  ASSERT_EQ(v.open_file("/a.txt", fs::kOpenWrite | fs::kOpenAppend | fs::kOpenRead, &f), 0u);
  ASSERT_EQ(f->set_size(0), 0u);
  ASSERT_EQ(f->write(0, "one", 3), 0u);
  ASSERT_EQ(v.commit(), 0u);
  EXPECT_EQ(read_host(root + "/a.txt"), "one");
  // This write comes after a commit, through the same handle. It has to start a new pending copy
  // that already holds "one", so the view reads "one two" while the host file keeps "one" until
  // the next commit.
  ASSERT_EQ(f->write(3, " two", 4), 0u);
  EXPECT_EQ(read_host(root + "/a.txt"), "one") << "the committed save changed outside a commit";
  EXPECT_EQ(get(v, "/a.txt"), "one two");
  ASSERT_EQ(v.commit(), 0u);
  EXPECT_EQ(read_host(root + "/a.txt"), "one two");
}

// The hook receives the operation's name and returns a host error, or 0 to let it proceed. The 112
// comes back to the caller as kResultDiskFull.
uint32_t fail_writes(const char* op, const std::string&) { return std::string(op) == "write" ? 112 : 0; }

TEST_F(VolumeView, FileHeldOpenAcrossDroppedChangesNeverWritesIntoNothing) {
  fs::Volume v(root, true, false, 0);
  std::shared_ptr<fs::VFile> created, existing;
  ASSERT_EQ(v.create_file("/new.txt", 0), 0u);
  ASSERT_EQ(v.open_file("/new.txt", fs::kOpenWrite | fs::kOpenAppend, &created), 0u);
  ASSERT_EQ(v.open_file("/a.txt", fs::kOpenWrite | fs::kOpenAppend, &existing), 0u);
  fs::seam::set_fault_hook(fail_writes);
  EXPECT_EQ(created->write(0, "x", 1), fs::kResultDiskFull);
  fs::seam::set_fault_hook(nullptr);
  // The hook is already gone, so this error is the remembered one from the failed write. The
  // failing commit drops the pending changes, and the next commit succeeds again.
  EXPECT_EQ(v.commit(), fs::kResultDiskFull);
  // The committed file's handle now writes into a fresh pending copy.
  ASSERT_EQ(existing->write(0, "C", 1), 0u);
  EXPECT_EQ(read_host(root + "/a.txt"), "committed a");
  ASSERT_EQ(v.commit(), 0u);
  EXPECT_EQ(read_host(root + "/a.txt"), "Committed a");
  // The new file's creation was dropped: its writes fail instead of vanishing.
  EXPECT_NE(created->write(0, "lost", 4), 0u);
  EXPECT_FALSE(exists(root + "/new.txt"));
}

uint32_t fail_listing(const char* op, const std::string&) { return std::string(op) == "list" ? 5 : 0; }

TEST_F(VolumeView, ListingFailuresAreReportedAndLoseNothing) {
  fs::Volume v(root, true, false, 0);
  fs::seam::set_fault_hook(fail_listing);
  std::vector<fs::DirItem> items;
  EXPECT_EQ(v.list_dir("/dir", &items), fs::kResultHostFailure);
  // Renaming a folder depends on listing it. If a failed listing passed for an empty folder, the
  // rename would appear to work and lose everything inside.
  EXPECT_NE(v.rename_dir("/dir", "/dir2"), 0u);
  fs::seam::set_fault_hook(nullptr);
  EXPECT_EQ(get(v, "/dir/sub/deep.txt"), "deep");
  ASSERT_EQ(v.rename_dir("/dir", "/dir2"), 0u);
  EXPECT_EQ(get(v, "/dir2/sub/deep.txt"), "deep");
  EXPECT_EQ(get(v, "/dir/sub/deep.txt"), "<absent>");
}

TEST_F(VolumeView, PlainVolumeActsOnTheFolder) {
  // Neither plain nor made exists yet; a writable volume creates the path when it opens.
  fs::Volume v(base + "/plain/made", false, false, 0);
  ASSERT_TRUE(v.ok());
  // Without a journal the change reaches the host folder at once, with no commit in this test.
  ASSERT_EQ(put(v, "/f", "data"), 0u);
  EXPECT_EQ(read_host(base + "/plain/made/f"), "data");
  ASSERT_EQ(v.create_dir("/d"), 0u);
  ASSERT_EQ(v.rename_file("/f", "/d/g"), 0u);
  EXPECT_EQ(read_host(base + "/plain/made/d/g"), "data");
  fs::FileTimes t;
  ASSERT_EQ(v.file_times("/d/g", &t), 0u);
  EXPECT_EQ(t.filled, 1);
  EXPECT_GT(t.modified, 1600000000);
  EXPECT_EQ(v.clean_dir_recursive("/"), 0u);
  EXPECT_EQ(names_in(base + "/plain/made"), std::vector<std::string>{});
}

}  // namespace
