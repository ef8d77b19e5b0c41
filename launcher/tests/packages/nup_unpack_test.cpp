// Unpacking .nup packages into nup_dump: the folder layout, the markers, the
// progress reports, resuming, cancelling, and every refusal leaving the
// user's files as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/sysinfo.h"
#include "fixtures/packages/nup_game.h"
#include "setup/nup.h"
#include "packages/nup_import.h"
#include "setup/dumpcheck.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
namespace pf = packages_fixture;
namespace nup = fixtures::nup;
using fixtures::Bytes;
using launcher::NupProgress;

// Answers the free space question with a number chosen by the test and leaves everything else
// unknown, so the results do not depend on the disk of the machine.
class FakeSystem final : public launcher::SystemInfo {
 public:
  explicit FakeSystem(std::optional<std::uint64_t> free) : free_(free) {}
  std::optional<std::string> os_version() const override { return std::nullopt; }
  std::optional<std::string> cpu_brand() const override { return std::nullopt; }
  std::optional<std::uint64_t> memory_bytes() const override { return std::nullopt; }
  std::optional<bool> is_arm64() const override { return std::nullopt; }
  std::optional<std::uint64_t> free_space(const fs::path&) const override { return free_; }

 private:
  // Empty means that the free space cannot be found out, which does not stop an unpack.
  std::optional<std::uint64_t> free_;
};

// One side has to be a `std::string`, since two string literals cannot be joined with `+`.
const std::string kAddonDir = "aoc/" + std::string("0100C0DE5EED1001");

// A test calls `unpack` with package bytes and then looks at the result, at the files below
// `folder` and at `events`. Setting `cancel` makes the unpack ask the test whether to go on.
class Unpack : public ::testing::Test {
 protected:
  void SetUp() override { set_free(std::nullopt); }
  // The fake is installed for the whole process, so it is removed here and does not reach tests
  // that follow.
  void TearDown() override { launcher::set_system_info(nullptr); }

  static void set_free(std::optional<std::uint64_t> free) {
    launcher::set_system_info(std::make_unique<FakeSystem>(free));
  }

  launcher::NupUnpackOptions options(std::optional<std::string> expected = std::nullopt) {
    launcher::NupUnpackOptions o;
    o.expected_build_id = std::move(expected);
    o.progress = [this](const NupProgress& p) { events.push_back(p); };
    // `cancel` is empty in most tests, and calling an empty `std::function` throws, so it is
    // tested first; an empty one means that nobody cancels.
    o.cancelled = [this] { return cancel && cancel(); };
    return o;
  }

  launcher::Result<fs::path> unpack(const Bytes& package, std::optional<std::string> expected = std::nullopt) {
    // Emptied first, so after a second call the list shows what that call reported and nothing
    // from the one before.
    events.clear();
    return launcher::unpack_nup(pf::write_nup(package), folder, options(std::move(expected)));
  }

  // The expected marker is computed from the package itself through the reader. The copy has a
  // file name of its own, so it does not replace the package that `unpack` writes.
  std::string marker_of(const Bytes& package) {
    auto toc = launcher::read_nup(pf::write_nup(package, "marker.nup"));
    return toc ? launcher::nup_marker_text(*toc) : "";
  }

  launcher_test::TempDir dir;
  // Not created by the fixture. Tests of early refusals rely on this: a folder that exists
  // afterwards was made by the unpack.
  fs::path folder = dir / "game/nup_dump";
  std::vector<NupProgress> events;
  std::function<bool()> cancel;
};

// The package must have the tree that is asked for, since the optional is read without a check. An
// unknown path gives a text that matches no real content, so a slip in a test shows up as a failed
// comparison.
std::string content(const nup::Package& p, bool romfs, const std::string& path) {
  for (const nup::File& f : romfs ? *p.romfs : *p.exefs) {
    if (f.path == path) return pf::text_of(f.content);
  }
  return "(missing)";
}

bool has_part_files(const fs::path& root) {
  for (const auto& [path, bytes] : pf::tree(root)) {
    if (path.ends_with(".part")) return true;
  }
  return false;
}

TEST_F(Unpack, GameUpdateAndAddonLandInTheDumpLayout) {
  const Bytes package = nup::make(pf::full_game());
  auto done = unpack(package, pf::build_id(pf::kUpdateTag));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, folder);

  const nup::Package base = pf::base_game(), update = pf::update_3(), addon = pf::addon();
  const std::string marker = marker_of(package);
  // The whole tree is compared, so an extra file fails as well as a missing one. There is no
  // `base/romfs`: with the update chosen, the base game's data serves to complete the update's
  // folder and is not written a second time.
  const std::map<std::string, std::string> want = {
      {".nup_done", marker},
      {"aoc/.nup_done", marker},
      {kAddonDir + "/romfs/x.bin", content(addon, true, "x.bin")},
      {kAddonDir + "/romfs/sub/y.bin", content(addon, true, "sub/y.bin")},
      {"base/exefs/main", content(base, false, "main")},
      {"base/exefs/rtld", content(base, false, "rtld")},
      {"updates/3/exefs/main", content(update, false, "main")},
      // The update's own file, completed from the base game.
      {"updates/3/romfs/Data/a.bin", content(update, true, "Data/a.bin")},
      {"updates/3/romfs/Data/b.bin", content(base, true, "Data/b.bin")},
      {"updates/3/romfs/Movie/intro.bin", content(base, true, "Movie/intro.bin")},
  };
  EXPECT_EQ(pf::tree(folder), want);

  // The exefs entries come first with no total, then the measured phase,
  // which ends with one complete report naming no file.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().total, 0u);
  EXPECT_EQ(events.front().file, "main");
  // 3100 for the update's a.bin, 2000 and 5000 for b.bin and intro.bin from the base game, 700 and
  // 900 for the add-on: 11700. The base game's own a.bin is replaced and therefore not counted.
  const std::uint64_t need = 3100 + 2000 + 5000 + 700 + 900;
  EXPECT_EQ(events.back().done, need);
  EXPECT_EQ(events.back().total, need);
  EXPECT_EQ(events.back().file, "");
  std::vector<std::string> exefs_files;
  for (const NupProgress& e : events) {
    // A total of 0 marks the reports of the exefs phase. `main` occurs twice in it because the
    // base game and the update each have one, and `rtld` comes from the base game alone.
    if (e.total == 0) exefs_files.push_back(e.file);
  }
  EXPECT_EQ(exefs_files, (std::vector<std::string>{"main", "main", "rtld"}));
}

// The build id decides which program gets the game data, not the position in the package or the
// version number. The update's exefs is still written, but no RomFS goes under `updates/3`.
TEST_F(Unpack, ExpectedBuildChoosesTheBaseGameEvenWhenUpdatesComeFirst) {
  auto done = unpack(nup::make({pf::update_3(), pf::base_game()}), pf::build_id(pf::kBaseTag));
  ASSERT_TRUE(done.ok()) << done.error();
  const auto files = pf::tree(folder);
  EXPECT_TRUE(files.count("base/exefs/main"));
  EXPECT_TRUE(files.count("updates/3/exefs/main"));
  EXPECT_EQ(files.at("base/romfs/Data/a.bin"), content(pf::base_game(), true, "Data/a.bin"));
  EXPECT_TRUE(files.count("base/romfs/Movie/intro.bin"));
  for (const auto& [path, bytes] : files) EXPECT_FALSE(path.starts_with("updates/3/romfs")) << path;
}

TEST_F(Unpack, WithoutAnExpectedBuildTheNewestUpdateIsChosen) {
  nup::Package update_5 = pf::update_3();
  // Version 5 wins over version 3 when no build is asked for. As it is marked complete, b.bin from
  // the base game must not appear beside its files, while version 3 still gets its exefs written.
  update_5.version = 5;
  update_5.flags = 1;  // complete: no base files are added
  auto done = unpack(nup::make({pf::base_game(), pf::update_3(), update_5}));
  ASSERT_TRUE(done.ok()) << done.error();
  const auto files = pf::tree(folder);
  EXPECT_TRUE(files.count("updates/5/romfs/Data/a.bin"));
  EXPECT_FALSE(files.count("updates/5/romfs/Data/b.bin"));
  EXPECT_TRUE(files.count("updates/3/exefs/main"));
}

TEST_F(Unpack, LongNamesUpToTheFileSystemLimitUnpack) {
  // 255 bytes is the usual limit for one file name. Adding ".part" to a name of 251 gives 256, one
  // too many, so the temporary name cannot simply be the final name with a suffix.
  for (const std::size_t length : {251u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    nup::Package base = pf::base_game();
    base.romfs->push_back({"Data/" + name, fixtures::pattern(40, 21)});
    // The long name is used for a folder too, and the file in it is compressed, so both ways of
    // storing a file are covered.
    base.romfs->push_back({name + "/" + name, fixtures::pattern(30, 22), 1});
    auto done = unpack(nup::make({base}));
    ASSERT_TRUE(done.ok()) << done.error();
    const auto files = pf::tree(folder);
    EXPECT_EQ(files.at("base/romfs/Data/" + name), pf::text_of(fixtures::pattern(40, 21)));
    EXPECT_EQ(files.at("base/romfs/" + name + "/" + name), pf::text_of(fixtures::pattern(30, 22)));
    EXPECT_FALSE(has_part_files(folder));
  }
}

TEST_F(Unpack, SameVersionUpdatesTakeExefsAndRomfsFromTheFirst) {
  // Both updates claim version 3 and so would share the folder `updates/3`. Exefs and RomFS must
  // come from the same one of them, or the program would run with the other build's data.
  nup::Package first = pf::update_3(), second = pf::update_3();
  first.flags = second.flags = 1;  // complete, so the trees compare whole
  second.exefs = std::vector<nup::File>{{"main", pf::main_module(0xCC)}};
  second.romfs = std::vector<nup::File>{{"Data/a.bin", fixtures::pattern(3200, 30)},
                                        {"Data/other.bin", fixtures::pattern(10, 31)}};
  for (const auto& expected : {std::optional<std::string>{}, std::optional(pf::build_id(pf::kUpdateTag))}) {
    SCOPED_TRACE(expected ? "build given" : "no build given");
    // Both rounds use the same package, so a finished folder left in place would match its marker
    // and the second round would be answered without unpacking.
    fs::remove_all(folder);
    auto done = unpack(nup::make({pf::base_game(), first, second}), expected);
    ASSERT_TRUE(done.ok()) << done.error();
    const auto files = pf::tree(folder);
    EXPECT_EQ(files.at("updates/3/exefs/main"), content(first, false, "main"));
    EXPECT_EQ(files.at("updates/3/romfs/Data/a.bin"), content(first, true, "Data/a.bin"));
    EXPECT_FALSE(files.count("updates/3/romfs/Data/other.bin"));
  }
  // The second build is not offered as a choice of its own.
  fs::remove_all(folder);
  // Asking for the second update's build is refused although the package contains it, since its
  // files would not be the ones in `updates/3`.
  auto refused = unpack(nup::make({pf::base_game(), first, second}), pf::build_id(0xCC));
  ASSERT_FALSE(refused.ok());
  // Only the tail of the sentence is compared. If "It holds:" were missing, `find` would return
  // npos and `substr` would throw, which fails the test as well.
  EXPECT_EQ(refused.error().substr(refused.error().find("It holds:")),
            "It holds: update 3 (build " + pf::build_id(pf::kUpdateTag) + "), base game (build " +
                pf::build_id(pf::kBaseTag) + ").");
}

TEST_F(Unpack, RomfsOnlyUpdateIsLaidOverTheBaseGame) {
  // An update without exefs has no program to be chosen by. Its files are laid over the base
  // game's data in `base/romfs`, and no `updates/4` folder is made.
  nup::Package romfs_only;
  romfs_only.kind = 1;
  romfs_only.version = 4;
  romfs_only.romfs = std::vector<nup::File>{{"Data/b.bin", fixtures::pattern(2100, 40)},
                                            {"Data/new.bin", fixtures::pattern(60, 41), 1}};
  const nup::Package base = pf::base_game();
  for (const auto& expected : {std::optional<std::string>{}, std::optional(pf::build_id(pf::kBaseTag))}) {
    SCOPED_TRACE(expected ? "build given" : "no build given");
    fs::remove_all(folder);
    auto done = unpack(nup::make({base, romfs_only}), expected);
    ASSERT_TRUE(done.ok()) << done.error();
    // b.bin exists in both packages and the update's content wins; new.bin is added, and a.bin and
    // intro.bin stay as the base game has them.
    const std::map<std::string, std::string> want = {
        {".nup_done", marker_of(nup::make({base, romfs_only}))},
        {"aoc/.nup_done", marker_of(nup::make({base, romfs_only}))},
        {"base/exefs/main", content(base, false, "main")},
        {"base/exefs/rtld", content(base, false, "rtld")},
        {"base/romfs/Data/a.bin", content(base, true, "Data/a.bin")},
        {"base/romfs/Data/b.bin", content(romfs_only, true, "Data/b.bin")},
        {"base/romfs/Data/new.bin", content(romfs_only, true, "Data/new.bin")},
        {"base/romfs/Movie/intro.bin", content(base, true, "Movie/intro.bin")},
    };
    EXPECT_EQ(pf::tree(folder), want);
  }
  // A newer update with a program of its own takes the RomFS-only one's place.
  fs::remove_all(folder);
  // Version 5 brings its own program, so it is completed from the plain base game. The absence of
  // new.bin shows that version 4 is not mixed in as a layer between them.
  auto done = unpack(nup::make({base, romfs_only, [] {
                                  nup::Package u = pf::update_3();
                                  u.version = 5;
                                  return u;
                                }()}));
  ASSERT_TRUE(done.ok()) << done.error();
  const auto files = pf::tree(folder);
  EXPECT_EQ(files.at("updates/5/romfs/Data/a.bin"), content(pf::update_3(), true, "Data/a.bin"));
  EXPECT_EQ(files.at("updates/5/romfs/Data/b.bin"), content(base, true, "Data/b.bin"));
  EXPECT_FALSE(files.count("updates/5/romfs/Data/new.bin"));
}

TEST_F(Unpack, ZeroSizeEntriesUnpackEmptyWhereverTheyPoint) {
  nup::Package base = pf::base_game();
  base.romfs->push_back({"Data/empty.bin", {}});
  nup::Layout layout;
  const Bytes made = nup::make({base}, &layout);
  const std::size_t empty_record = layout.file_at(5);  // main, rtld, a, b, intro, empty
  // The start of the header, the end of the file, and 2^64 - 16, where adding even a small length
  // would wrap around to 0. None of them matters to an entry without bytes.
  for (const std::uint64_t offset : {std::uint64_t{0}, layout.total, ~std::uint64_t{0} - 15}) {
    SCOPED_TRACE(offset);
    Bytes bytes = made;
    // Makes sure that the record about to be changed is the empty one, in case the order of the
    // files in the fixture ever changes.
    ASSERT_EQ(fixtures::get_u64(bytes, empty_record + 8), 0u);
    fixtures::put_u64(bytes, empty_record + 16, offset);
    nup::update_digest(bytes);
    auto done = unpack(bytes);
    ASSERT_TRUE(done.ok()) << done.error();
    const auto files = pf::tree(folder);
    ASSERT_TRUE(files.count("base/romfs/Data/empty.bin"));
    EXPECT_EQ(files.at("base/romfs/Data/empty.bin"), "");
    EXPECT_EQ(files.at("base/romfs/Data/b.bin"), content(base, true, "Data/b.bin"));
  }
}

TEST_F(Unpack, SecondImportOfTheSamePackageAnswersAtOnce) {
  const Bytes package = nup::make(pf::full_game());
  ASSERT_TRUE(unpack(package).ok());
  const auto before = pf::tree(folder);
  auto again = unpack(package);
  ASSERT_TRUE(again.ok()) << again.error();
  // No report at all means that the matching marker alone settled the answer and no entry was
  // unpacked.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(pf::tree(folder), before);
}

TEST_F(Unpack, MissingAddonMarkerUnpacksOnlyTheAddons) {
  const Bytes package = nup::make(pf::full_game());
  ASSERT_TRUE(unpack(package).ok());
  fs::remove_all(folder / "aoc");
  // A file the package does not contain. It survives only if the game part of the folder is
  // neither cleared nor written again.
  launcher_test::write_text(folder / "base/exefs/kept", "the game part is not redone");
  ASSERT_TRUE(unpack(package).ok());
  const auto files = pf::tree(folder);
  EXPECT_EQ(files.at("base/exefs/kept"), "the game part is not redone");
  EXPECT_TRUE(files.count(kAddonDir + "/romfs/sub/y.bin"));
  EXPECT_EQ(files.at("aoc/.nup_done"), marker_of(package));
  // The add-on files alone, with no final report; the throttle drops the
  // first report, which has not moved on from 0.
  ASSERT_EQ(events.size(), 1u);
  // The report goes out as y.bin begins, so `done` is the 700 bytes of x.bin before it. The total
  // is 700 + 900 = 1600, without the game's data, because only the add-ons are unpacked.
  EXPECT_EQ(events[0].file, "y.bin");
  EXPECT_EQ(events[0].done, 700u);
  EXPECT_EQ(events[0].total, 1600u);
}

// The folder has neither `.nup_done` nor `.unpacking`, so it counts as the user's and must not be
// cleared or added to. Once it is empty there is nothing to lose, and the unpack goes ahead.
TEST_F(Unpack, FolderNotMadeByTheLauncherIsLeftAlone) {
  launcher_test::write_text(folder / "mine.txt", "user data");
  auto done = unpack(nup::make(pf::full_game()));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), launcher::slash_path_text(folder) +
                              " already exists and was not made by the launcher. Move or delete it, then try again.");
  EXPECT_EQ(pf::tree(folder), (std::map<std::string, std::string>{{"mine.txt", "user data"}}));

  fs::remove(folder / "mine.txt");
  ASSERT_TRUE(unpack(nup::make(pf::full_game())).ok());
}

TEST_F(Unpack, InterruptedUnpackIsRedoneInAClearedFolder) {
  // The presence of this file is what counts, not its text. It marks the folder as the launcher's
  // own unfinished work, so stale.bin may be deleted here, while mine.txt in the test before may
  // not.
  launcher_test::write_text(folder / ".unpacking", "anything");
  launcher_test::write_text(folder / "base/exefs/main.part", "half");
  launcher_test::write_text(folder / "stale.bin", "old");
  ASSERT_TRUE(unpack(nup::make(pf::full_game())).ok());
  const auto files = pf::tree(folder);
  EXPECT_FALSE(files.count("stale.bin"));
  EXPECT_FALSE(files.count(".unpacking"));
  EXPECT_FALSE(has_part_files(folder));
  EXPECT_TRUE(files.count(".nup_done"));
}

// A package that fails any check must not cost the user the finished unpack
// of an earlier package.
TEST_F(Unpack, WrongPackageKeepsTheFinishedUnpack) {
  ASSERT_TRUE(unpack(nup::make(pf::full_game()), pf::build_id(pf::kUpdateTag)).ok());
  const auto before = pf::tree(folder);

  // Each case must fail before the old folder is touched. That covers the version, the free space
  // and the content of every entry, so the data has to be verified in full before the finished
  // unpack is cleared.
  struct Case {
    const char* name;
    std::function<Bytes()> package;
    std::optional<std::uint64_t> free;
    std::string starts;
  };
  const Case cases[] = {
      {"other game version",
       [] {
         auto packages = pf::full_game();
         // Index 1 is the update. Without it no program has the build that is asked for.
         packages.erase(packages.begin() + 1);
         return nup::make(packages);
       },
       std::nullopt, "This .nup is not the game version this launcher supports"},
      {"damaged game data late in the package",
       [] {
         auto packages = pf::full_game();
         // Stored plain, so that the flipped byte changes the content itself and is found by the
         // checksum and not by the decompressor.
         packages[0].romfs->at(2).compression = 0;
         nup::Raw raw = nup::plan(packages);
         raw.package_id[0] ^= 0xFF;  // another package
         nup::Layout layout;
         Bytes b = nup::write(raw, &layout);
         b[fixtures::get_u64(b, layout.file_at(4) + 16) + 100] ^= 1;  // inside intro.bin
         return b;
       },
       std::nullopt, "intro.bin does not match its checksum"},
      {"no room", [] {
         nup::Raw raw = nup::plan(pf::full_game());
         // The length stays the same, so with the old id the marker would match the finished
         // folder and the call would succeed without ever looking at the free space.
         raw.package_id[0] ^= 0xFF;
         return nup::write(raw);
       },
       std::uint64_t(1) << 20, "Not enough free disk space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, also when it is unknown, so a limit from one case does not carry over to
    // the next.
    set_free(c.free);
    auto done = unpack(c.package(), pf::build_id(pf::kUpdateTag));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().rfind(c.starts, 0), 0u) << done.error();
    EXPECT_EQ(pf::tree(folder), before);
  }
}

TEST_F(Unpack, VersionSentenceListsWhatThePackageHolds) {
  // A build of forty zeros matches no program in the package. The sentence then lists the update
  // before the base game, although the package holds them the other way round, and leaves out the
  // add-on.
  auto done = unpack(nup::make(pf::full_game()), std::string(40, '0'));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "This .nup is not the game version this launcher supports (build " + std::string(40, '0') +
                              "). It holds: update 3 (build " + pf::build_id(pf::kUpdateTag) + "), base game (build " +
                              pf::build_id(pf::kBaseTag) + ").");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Unpack, AlteredStoredBytesNameTheEntry) {
  auto packages = pf::full_game();
  nup::Layout layout;
  Bytes package = nup::make(packages, &layout);
  // Data/b.bin (file 3) is stored as is: flip its last byte.
  const std::uint64_t b_offset = fixtures::get_u64(package, layout.file_at(3) + 16);
  package[b_offset + 1999] ^= 0x40;
  auto done = unpack(package);
  ASSERT_FALSE(done.ok());
  // The sentence gives the bare file name, without the folders above it.
  EXPECT_EQ(done.error(), "b.bin does not match its checksum: the .nup is damaged. Download it again.");
  EXPECT_FALSE(has_part_files(folder));
  // The folder was begun but not finished. `.unpacking` without `.nup_done` is what lets the next
  // attempt clear it and start again.
  EXPECT_TRUE(fs::exists(folder / ".unpacking"));
  EXPECT_FALSE(fs::exists(folder / ".nup_done"));
}

TEST_F(Unpack, OversizedZstdOutputIsCutOffAtTheDeclaredSize) {
  // A 32 MiB frame of zeros that declares 10 bytes.
  nup::Package base = pf::base_game();
  base.romfs->at(1) = {"Data/b.bin", Bytes(32u << 20, 0), 1};
  nup::Raw raw = nup::plan({base});
  // File 3 is b.bin, after main, rtld and a.bin. Only its declared size changes; the compressed
  // data still expands to 32 MiB, so output must stop once it exceeds 10 bytes.
  raw.files[3].size = 10;
  int polls = 0;
  cancel = [&polls] {
    ++polls;
    return false;
  };
  auto done = unpack(nup::write(raw));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "b.bin does not match its checksum: the .nup is damaged. Download it again.");
  // Every MiB of output is polled: decoding all of it would take 32 more.
  EXPECT_LT(polls, 25);
  EXPECT_FALSE(has_part_files(folder));
}

TEST_F(Unpack, CancelDuringALargeEntryStopsWithinAChunk) {
  nup::Package base = pf::base_game();
  base.romfs->at(1) = {"Data/b.bin", fixtures::pattern(8u << 20, 5)};
  const fs::path data = folder / "base/romfs/Data";
  std::uintmax_t seen = 0;
  // Answers yes once a temporary file has reached 2 MiB, so the cancel falls in the middle of the
  // 8 MiB entry and not between two entries.
  cancel = [&] {
    // The entry is written under a temporary name of the unpack's own.
    std::error_code ec;
    // The folder does not exist at the first polls. With an error code the iterator is then simply
    // at its end, and no exception is thrown through the unpacker.
    for (const auto& e : fs::directory_iterator(data, ec)) {
      if (!e.path().string().ends_with(".part")) continue;
      const auto size = fs::file_size(e.path(), ec);
      if (ec || size < (2u << 20)) return false;
      seen = size;
      return true;
    }
    return false;
  };
  auto done = unpack(nup::make({base}));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Unpacking was cancelled.");
  // `seen` stays 0 if the unpack never asked during the entry, which fails here. At most 3 MiB
  // means that no more than 1 MiB is written between two polls.
  EXPECT_GE(seen, 2u << 20);
  EXPECT_LE(seen, 3u << 20);
  EXPECT_FALSE(has_part_files(folder));
  EXPECT_TRUE(fs::exists(folder / ".unpacking"));
}

TEST_F(Unpack, CancelBeforeTheFirstEntryChangesNothing) {
  // Yes from the very first poll, which must come before the folder is created; so unlike a later
  // cancel, this one leaves no marker behind.
  cancel = [] { return true; };
  auto done = unpack(nup::make(pf::full_game()), pf::build_id(pf::kUpdateTag));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Unpacking was cancelled.");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Unpack, FreeSpaceNeedsTheGameAndTwoGigabytesSpare) {
  const std::uint64_t need = 3100 + 2000 + 5000 + 700 + 900;
  const std::uint64_t gib = 1ull << 30;
  // One byte less than the 11700 bytes of game data plus 2 GiB is refused, and exactly that amount
  // is enough. In the sentence the need is rounded up to 3 GB and the free space down to 2 GB, so
  // it never reads as if there were enough.
  set_free(need + 2 * gib - 1);
  auto refused = unpack(nup::make(pf::full_game()), pf::build_id(pf::kUpdateTag));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Not enough free disk space to unpack the game: about 3 GB are needed on the drive of " +
                                 launcher::slash_path_text(folder) + ", 2 GB are free.");
  EXPECT_FALSE(fs::exists(folder));
  set_free(need + 2 * gib);
  EXPECT_TRUE(unpack(nup::make(pf::full_game()), pf::build_id(pf::kUpdateTag)).ok());
}

TEST_F(Unpack, UpdateWithoutTheBaseGameNeedsTheWholeGameData) {
  nup::Package update = pf::update_3();
  // With a.bin at 3100 bytes the update now holds 2 files of 4000 bytes together, which are the
  // numbers the cases are built around.
  update.romfs->push_back({"Data/c.bin", fixtures::pattern(900, 3)});
  const Bytes package = nup::make({update});
  const std::string sentence =
      "This update only holds the files it changes and needs the base game, which is not in this .nup. "
      "Use a .nup that contains the base game too.";
  const struct {
    const char* name;
    // Files first, then bytes. The update passes as a whole game only if it reaches both totals;
    // one file or one byte short is refused, and so is an update that cannot be compared because
    // the totals are unknown.
    std::optional<launcher::RomfsTotals> totals;
    bool ok;
  } cases[] = {
      {"totals unknown", std::nullopt, false},
      {"too few files", launcher::RomfsTotals{3, 1}, false},
      {"too few bytes", launcher::RomfsTotals{2, 4001}, false},
      {"whole game", launcher::RomfsTotals{2, 4000}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls `unpack_nup` directly, because the fixture's `unpack` has no way to pass the totals.
    auto o = options();
    o.romfs_totals = c.totals;
    auto done = launcher::unpack_nup(pf::write_nup(package), folder, o);
    EXPECT_EQ(done.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(done.error(), sentence);
    }
  }
}

TEST_F(Unpack, RefusesPackagesWithoutAGameToUnpack) {
  nup::Package no_romfs = pf::base_game();
  // Removes the tree altogether, which is not the same as a RomFS that exists and is empty.
  no_romfs.romfs.reset();
  const struct {
    const char* name;
    std::vector<nup::Package> packages;
    std::string sentence;
  } cases[] = {
      {"only an add-on", {pf::addon()}, "This .nup has no base game or update in it."},
      {"no game data", {no_romfs}, "The game program in this .nup has no RomFS (game data)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = unpack(nup::make(c.packages));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.sentence);
    EXPECT_FALSE(fs::exists(folder));
  }
}

TEST_F(Unpack, RepeatedListingIsRefusedBeforeAnythingIsWritten) {
  nup::Raw raw = nup::plan({pf::base_game()});
  // Folder 1 is the RomFS root: make it list its "Data" folder 200000 times.
  const std::uint32_t data_folder = raw.children[raw.folders[1].first];
  std::vector<std::uint32_t> children;
  // Rebuilds the listing folder by folder and gives each its new start, so that the other folders
  // still point at their own children after the root's range has grown to 200000 entries.
  for (std::size_t i = 0; i < raw.folders.size(); ++i) {
    // Kept before the next line overwrites it, since the copy below still needs the old position.
    const auto first = raw.folders[i].first;
    raw.folders[i].first = std::uint32_t(children.size());
    if (i == 1) {
      children.insert(children.end(), 200000, data_folder);
      raw.folders[i].count = 200000;
    } else {
      children.insert(children.end(), raw.children.begin() + first, raw.children.begin() + first + raw.folders[i].count);
    }
  }
  raw.children = children;
  auto done = unpack(nup::write(raw));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "The .nup folder tree lists the same folder or file more than once.");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Unpack, ProgressIsThrottledToAboutAHundredReports) {
  nup::Package base = pf::base_game();
  base.romfs->clear();
  // 1000 files of 100 bytes make 100000 bytes, so one percent is 1000 bytes, or ten files. About
  // one report in ten files gets through, which the bounds of 90 and 102 allow for.
  for (int i = 0; i < 1000; ++i) base.romfs->push_back({"Data/f" + std::to_string(i), fixtures::pattern(100, i)});
  ASSERT_TRUE(unpack(nup::make({base})).ok());
  std::size_t measured = 0;
  std::uint64_t last = 0;
  for (const NupProgress& e : events) {
    // The exefs reports have no total and are not throttled as a share of it, so they are left out
    // of the count.
    if (e.total == 0) continue;
    ++measured;
    EXPECT_GE(e.done, last);
    last = e.done;
  }
  EXPECT_GE(measured, 90u);
  EXPECT_LE(measured, 102u);
}

TEST_F(Unpack, EmptyGameStillSendsItsLastReport) {
  nup::Package base = pf::base_game();
  // The only game file has no bytes, so the measured total is 0 and no progress can be made. The
  // closing report must come all the same, and its empty file name is what tells it from the exefs
  // reports, which also have a total of 0.
  base.romfs = std::vector<nup::File>{{"Data/empty", {}}};
  ASSERT_TRUE(unpack(nup::make({base})).ok());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().done, 0u);
  EXPECT_EQ(events.back().total, 0u);
  EXPECT_EQ(events.back().file, "");
  EXPECT_EQ(pf::tree(folder).at("base/romfs/Data/empty"), "");
}

}  // namespace
