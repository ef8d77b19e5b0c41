// The dump check on small dumps made here, against a matching dump_hashes.json.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/ini.h"
#include "base/paths.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "fixtures/nso_writer.h"
#include "fixtures/nup_writer.h"
#include "program/command_bodies.h"
#include "setup/dumpcheck.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
using BuildId = std::array<std::uint8_t, 32>;

// Gives each byte its own value by stepping 7 from the seed, wrapping at 256. Seed 0x11 starts 11
// 18 1f 26, and two different seeds differ in every byte because the step is the same.
BuildId make_id(std::uint8_t seed) {
  BuildId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i * 7);
  return id;
}

// The known older release: its first 16 bytes are the configured prefix.
BuildId older_id() {
  // The seed bytes fill the whole id first, so bytes 16 to 31 keep them and only the first half
  // can match the prefix.
  BuildId id = make_id(0x90);
  const std::string_view prefix = older_build_id();
  // The size test sits in the loop condition: with a prefix that is not exactly 32 characters long
  // the loop never runs and the plain seed id is returned.
  for (std::size_t i = 0; i < 16 && prefix.size() == 32; ++i) {
    // Two hex digits make one byte: i = 3 reads characters 6 and 7. std::stoul throws when the
    // first of them is no hex digit.
    id[i] = static_cast<std::uint8_t>(std::stoul(std::string(prefix.substr(2 * i, 2)), nullptr, 16));
  }
  return id;
}

// The build that SetUp names in the hashes file. The tests count a main with this id as the right
// version and one with kOther as a different one.
const BuildId kGoodBuild = make_id(0x11);
const BuildId kOther = make_id(0x55);

// Writes only the first 20 of the 32 bytes, as 40 lower-case hex digits. This is the form that
// goes into main_build_id and that nso_build_id is expected to answer, so a change here affects
// both.
std::string id_text(const BuildId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 20; ++i) {
    text += kDigits[id[i] >> 4];
    text += kDigits[id[i] & 15];
  }
  return text;
}

// The three segments are specified alike for every module, so the build id is the only input that
// differs between two calls.
Bytes nso(const BuildId& id) {
  fixtures::nso::Segments spec;
  spec.text = fixtures::pattern(2000, 1);
  spec.ro = fixtures::pattern(300, 2);
  spec.data = fixtures::pattern(200, 3);
  spec.build_id = id;
  return fixtures::nso::write(spec);
}

// Makes the missing parent folders and replaces an existing file. The stream is a temporary,
// closed at the end of the statement, so the file is complete before the caller reads, resizes or
// checks it.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void put(const fs::path& path, const Bytes& bytes) { put(path, std::string(bytes.begin(), bytes.end())); }

using Romfs = std::map<std::string, std::size_t>;  // relative path -> size

// The whole game RomFS: three files, 1000 bytes, one in the game-data probe.
Romfs full_romfs() {
  // The sizes add up to 300 + 200 + 500 = 1000 in three files, the very totals that SetUp writes
  // to the hashes file. Change both together, or no dump made from the defaults is complete any
  // more.
  return {{std::string(game_data_probe()) + "/a.bin", 300}, {"Sound/b.bin", 200}, {"Movie/c.bin", 500}};
}

// Describes one program folder for write_program; the defaults are a complete dump of the right
// build. Each method changes one trait and returns the same object, so calls chain on a temporary,
// which lives until the write_program call around it has ended.
struct Program {
  BuildId id = kGoodBuild;
  Romfs romfs = full_romfs();
  // False leaves out the romfs folder itself, while an empty romfs map still makes an empty
  // folder.
  bool with_romfs = true;
  std::vector<std::string> skip{};  // code modules left out

  Program& of(const BuildId& build) { id = build; return *this; }
  // Replaces the whole default map rather than adding to it, so a case lists all the RomFS files
  // it wants.
  Program& holding(Romfs files) { romfs = std::move(files); return *this; }
  Program& without_romfs() { with_romfs = false; return *this; }
  Program& without(std::string module) { skip.push_back(std::move(module)); return *this; }
};

// Writes into the folder without clearing it first: files from an earlier call stay unless they
// are overwritten.
void write_program(const fs::path& folder, const Program& p) {
  for (const char* name : {"main", "sdk", "subsdk0", "rtld"}) {
    if (std::find(p.skip.begin(), p.skip.end(), name) != p.skip.end()) continue;
    // Only main carries the program's id. The other modules have kOther even in a good dump, so a
    // version check that read one of them would reject it.
    put(folder / "exefs" / name, nso(std::string(name) == "main" ? p.id : kOther));
  }
  put(folder / "exefs" / "main.npdm", std::string("META"));
  if (!p.with_romfs) return;
  // Made here and not left to put(), because an empty map would otherwise give no folder.
  fs::create_directories(folder / "romfs");
  for (const auto& [rel, size] : p.romfs) put(folder / "romfs" / rel, std::string(size, 'r'));
}

// Keeps everything under one temporary folder: the dump to pick, and the hashes file in a
// neighbouring tools folder, so that the hashes are never part of the dump. Each test starts with
// an empty dump folder and usable hashes.
class DumpCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process run one after the other and can share the name.
    base_ = fs::path(tmp ? tmp : "/tmp") / ("dumpcheck-" + std::to_string(::getpid()));
    // A run that ended before TearDown may have left a folder under the same process id.
    fs::remove_all(base_);
    dump_ = base_ / "Brenvia_v2.0.1a";
    fs::create_directories(dump_);
    hashes_ = base_ / "tools" / "build" / "dump_hashes.json";
    // The raw strings need the delimiter j: the version text holds a closing parenthesis followed
    // by a quote, which would end a plain raw string. The field "other" is unknown to the tests
    // and must not disturb the reading.
    write_hashes(R"j({"main_build_id": ")j" + id_text(kGoodBuild) +
                 R"j(", "version": "2.0.1a (Brenvia)", "romfs": {"files": 3, "bytes": 1000}, "other": 1})j");
  }
  void TearDown() override { fs::remove_all(base_); }

  void write_hashes(const std::string& text) { put(hashes_, text); }
  DumpReport check(const fs::path& picked) { return check_dump_folder(picked.string(), hashes_); }

  fs::path base_;
  fs::path dump_;
  fs::path hashes_;
};

// One row for the picked-folder test: how to build the dump, and either the one error expected or
// the kind of the chosen candidate.
struct FolderCase {
  const char* name;
  // Gets the emptied dump folder and may answer another path, as MissingFolder does with a folder
  // that it never makes.
  std::function<fs::path(const fs::path& dump)> make;  // answers the folder to pick
  std::string error;                                     // empty: a candidate is chosen
  // Compared only when no error is expected, so the error rows leave it out.
  std::string chosen_kind = "";
};

const std::string kAdvice = "Update the game on your Switch 2 to 2.0.1a, then dump again.";

// Only builds the table. The lambdas write nothing until the test calls them, one row at a time.
std::vector<FolderCase> folder_cases() {
  return {
      {"GoodFlatDump", [](const fs::path& d) { write_program(d, Program()); return d; }, "", "folder"},
      {"GoodBaseAndUpdate",
       [](const fs::path& d) {
         // The base game alone would fail the version check; the update beside it has the right
         // build, so the update is chosen and no error remains.
         write_program(d / "base", Program().of(kOther));
         write_program(d / "updates" / "7", Program());
         return d;
       },
       "", "update"},
      {"MissingModule",
       [](const fs::path& d) { write_program(d, Program().without("sdk")); return d; },
       "No usable game files found. Each of base/ or an updates/<version>/ folder needs exefs/ (main, sdk, "
       "subsdk0, rtld, main.npdm) and romfs/."},
      {"BaseGameOnlyOfAnotherBuild",
       [](const fs::path& d) { write_program(d / "base", Program().of(kOther)); return d; },
       "This dump holds the base game only. " + kAdvice},
      {"FlatDumpOfAnotherBuild",
       [](const fs::path& d) { write_program(d, Program().of(kOther)); return d; },
       "These game files are a different version. This release needs 2.0.1a (Brenvia)."},
      {"OlderRelease",
       [](const fs::path& d) { write_program(d, Program().of(older_id())); return d; },
       "These game files are from an older version. " + kAdvice},
      {"IncompleteRomfs",
       [](const fs::path& d) {
         Romfs partial = full_romfs();
         // Drops 500 of the 1000 bytes but keeps the file in the probe folder. Without that file
         // the answer would be the sentence about an empty romfs, not the one about an incomplete
         // one.
         partial.erase("Movie/c.bin");
         write_program(d, Program().holding(partial));
         return d;
       },
       ""},  // filled in by the test: it names the folder
      {"IncompleteRomfsOfAnotherBuild",
       [](const fs::path& d) {
         // Both the build and the RomFS are wrong here. The expected sentence is the version one,
         // so the version problem takes precedence over the missing files.
         write_program(d, Program().of(kOther).holding({{std::string(game_data_probe()) + "/a.bin", 10}}));
         return d;
       },
       "These game files are a different version. This release needs 2.0.1a (Brenvia)."},
      {"TextModeCopy",
       [](const fs::path& d) {
         write_program(d, Program());
         // Cutting the end off leaves the start of the module as it was and makes the file 1000
         // bytes shorter, while its build is still the right one.
         fs::resize_file(d / "exefs" / "main", fs::file_size(d / "exefs" / "main") - 1000);
         return d;
       },
       "Some game files are shorter than they should be: the dump was copied in text mode, which damages "
       "them. Copy the exefs and romfs folders again in binary mode (FileZilla: Transfer > Transfer type > "
       "Binary)."},
      {"RomfsWithoutGameData",
       [](const fs::path& d) {
         // Three files with 200 + 500 + 400 = 1100 bytes satisfy the totals of 3 files and 1000
         // bytes, so what is left to complain about is the missing probe folder.
         write_program(d, Program().holding({{"Sound/b.bin", 200}, {"Movie/c.bin", 500}, {"Other/x.bin", 400}}));
         return d;
       },
       "The romfs folder is empty or incomplete. Dump the game again, or copy the romfs folder again in "
       "binary mode."},
      {"NoGameFolders",
       [](const fs::path& d) { put(d / "readme.txt", std::string("hi")); return d; },
       "This folder has no base/ or updates/ subfolder, and no exefs/ and romfs/ either. Pick the folder "
       "that contains them (for example Brenvia_v2.0.1a)."},
      {"MissingFolder", [](const fs::path& d) { return d / "gone"; },
       "That folder does not exist or cannot be read."},
      {"NupPackageIsNotAFolder",
       [](const fs::path& d) {
         fixtures::nup::Package game;
         game.exefs = std::vector<fixtures::nup::File>{{"main", nso(kGoodBuild)}};
         game.romfs = std::vector<fixtures::nup::File>{{"Sound/b.bin", fixtures::bytes_of("bgm")}};
         // The package holds the right build, yet the picked path is a regular file and gets the
         // same answer as a missing folder.
         put(d / "Brenvia.nup", fixtures::nup::make({game}));
         return d / "Brenvia.nup";
       },
       "That folder does not exist or cannot be read."},
  };
}

TEST_F(DumpCheckTest, PickedFoldersGetTheirCandidateOrOneSentence) {
  for (const FolderCase& c : folder_cases()) {
    SCOPED_TRACE(c.name);
    // All rows use the same dump folder, so files from the row before must go first.
    fs::remove_all(dump_);
    fs::create_directories(dump_);
    const fs::path picked = c.make(dump_);
    const DumpReport report = check(picked);
    std::string error = c.error;
    // The expected text holds the temporary path, known only once SetUp has run. The sizes, 500
    // and 1000 bytes, both print as 0.00 GB; the file count tells them apart.
    if (std::string(c.name) == "IncompleteRomfs") {
      error = "The game data (romfs) in " + slash_path_text(dump_ / "romfs") +
              " is incomplete: 2 of 3 files, 0.00 of 0.00 GB. This happens when the update is dumped "
              "without the base game's files under it (an update only holds the files it changes), or when "
              "copying the romfs folder stopped early. Put the base game (base/ with exefs and romfs) next "
              "to updates/ and pick the folder that holds both: the launcher then adds the missing files "
              "from it. Otherwise dump the game again with the update merged into the base game.";
    }
    if (error.empty()) {
      // The message after the arrows is evaluated only when the check fails, so front() is not
      // called on an empty list.
      EXPECT_TRUE(report.errors.empty()) << report.errors.front();
      // Leaves the whole test on failure, with the later rows not run, because the next line reads
      // through chosen.
      ASSERT_TRUE(report.chosen);
      EXPECT_EQ(report.chosen->kind, c.chosen_kind);
    } else {
      EXPECT_FALSE(report.chosen);
      // Compares the whole list: exactly one sentence, with no further errors behind it.
      EXPECT_EQ(report.errors, std::vector<std::string>{error});
    }
  }
}

TEST_F(DumpCheckTest, BlankPathMeansNothingChosen) {
  // The no-break space is two bytes in UTF-8, so trimming single ASCII blanks would not be enough
  // to make this path blank.
  const DumpReport report = check_dump_folder(" \t\u00a0\n", hashes_);
  EXPECT_FALSE(report.exists);
  EXPECT_EQ(report.path, "");
  EXPECT_EQ(report.errors, std::vector<std::string>{"No folder chosen yet."});
}

TEST_F(DumpCheckTest, GoodDumpReportsEveryCheckInOrderAsJson) {
  write_program(dump_, Program());
  // Blanks before and a line break after the path must be trimmed, or the folder would not be
  // found.
  const DumpReport report = check_dump_folder("  " + dump_.string() + "\n", hashes_);
  EXPECT_EQ(report.path, slash_path_text(dump_));
  ASSERT_EQ(report.candidates.size(), 1u);
  std::vector<std::string> labels;
  for (const DumpCheck& check : report.candidates[0].checks) {
    EXPECT_TRUE(check.ok) << check.label;
    labels.push_back(check.label);
  }
  // The order matters to other tests too, which reach into the list by position. When a base game
  // completes the RomFS, one more entry comes before "romfs/ is complete" and moves it from index
  // 8 to 9.
  EXPECT_EQ(labels, (std::vector<std::string>{"exefs/main", "exefs/sdk", "exefs/subsdk0", "exefs/rtld",
                                              "exefs/main.npdm", "romfs/", "romfs/ is not empty",
                                              "romfs/ holds the game data", "romfs/ is complete",
                                              "version 2.0.1a (Brenvia)"}));

  // The ordered JSON type keeps keys as they were inserted; the plain one would sort them, and the
  // key lists below could not show the order.
  const nlohmann::ordered_json json = to_json(report);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "exists", "errors", "candidates", "chosen", "aoc_dir", "aoc"}));
  keys.clear();
  for (const auto& item : json["chosen"].items()) keys.push_back(item.key());
  // romfs_base is among the keys even though no base game completed this dump.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "version", "path", "exefs", "romfs", "romfs_base",
                                            "romfs_files", "romfs_bytes", "ok", "checks"}));
  EXPECT_EQ(json["chosen"]["romfs_files"], 3);
  EXPECT_EQ(json["chosen"]["romfs_bytes"], 1000);
  EXPECT_EQ(json["chosen"]["exefs"], slash_path_text(dump_ / "exefs"));
  EXPECT_EQ(json["chosen"]["checks"][0].dump(), R"({"label":"exefs/main","ok":true})");
  // The chosen entry is written out in full, equal to the candidate it was taken from, and is not
  // a mere index into the list.
  EXPECT_EQ(json["candidates"][0], json["chosen"]);
}

TEST_F(DumpCheckTest, PickingTheExefsFolderUsesItsParent) {
  write_program(dump_, Program());
  // The path that was picked is inside the program folder, so the report must name the folder
  // above it as the candidate's path.
  const DumpReport report = check(dump_ / "exefs");
  ASSERT_EQ(report.candidates.size(), 1u);
  ASSERT_TRUE(report.chosen);
  EXPECT_EQ(report.chosen->kind, "folder");
  EXPECT_EQ(report.chosen->path, slash_path_text(dump_));
}

TEST_F(DumpCheckTest, UpdateRomfsIsCompletedFromTheBaseGame) {
  // The base has the wrong build but a full RomFS. It can serve as a source of files without being
  // usable itself.
  write_program(dump_ / "base", Program().of(kOther));
  // The update changes one file of the probe folder and holds nothing else.
  write_program(dump_ / "updates" / "10", Program().holding({{std::string(game_data_probe()) + "/a.bin", 320}}));
  const DumpReport report = check(dump_);
  ASSERT_TRUE(report.chosen);
  EXPECT_EQ(report.chosen->kind, "update");
  EXPECT_EQ(report.chosen->version, "10");
  const std::string base_romfs = slash_path_text(dump_ / "base" / "romfs");
  EXPECT_EQ(report.chosen->romfs_base, base_romfs);
  EXPECT_EQ(report.chosen->romfs_files, 3u);
  // 320 + 200 + 500 = 1020. That is more than the 1000 bytes in the hashes, and the candidate is
  // still chosen, so the totals are a lower limit.
  EXPECT_EQ(report.chosen->romfs_bytes, 1020u);  // the update's own copy counts, not the base's
  const auto& checks = report.chosen->checks;
  // Guards the two fixed positions read below.
  ASSERT_GE(checks.size(), 10u);
  EXPECT_EQ(checks[8].label, "romfs/ completed from " + base_romfs);
  EXPECT_EQ(checks[9].label, "romfs/ is complete");
}

TEST_F(DumpCheckTest, FlatDumpUnderUpdatesIsCompletedFromTheNeighbouringBase) {
  write_program(dump_ / "base", Program().of(kOther));
  // The folder name is in capitals, so the neighbouring base must be found without relying on
  // lower-case "updates".
  write_program(dump_ / "UPDATES" / "10", Program().holding({{std::string(game_data_probe()) + "/a.bin", 320}}));
  const DumpReport report = check(dump_ / "UPDATES" / "10");
  ASSERT_TRUE(report.chosen);
  // Picked directly, the update counts as a flat dump; its kind is not "update" although its files
  // are the same.
  EXPECT_EQ(report.chosen->kind, "folder");
  EXPECT_EQ(report.chosen->romfs_base, slash_path_text(dump_ / "base" / "romfs"));
}

TEST_F(DumpCheckTest, NewestNumberedUpdateIsTriedFirst) {
  // Numbers are compared by value, so 10 comes before 9, which a text comparison would turn round.
  // Names that are not plain numbers follow, in descending text order: v1, then 2.0.1.
  for (const char* name : {"2.0.1", "9", "v1", "10"}) write_program(dump_ / "updates" / name, Program());
  // As a folder this would be the newest update; as a file it must not appear in the list at all.
  put(dump_ / "updates" / "11", std::string("a file, not an update"));
  const DumpReport report = check(dump_);
  std::vector<std::string> versions;
  for (const DumpCandidate& c : report.candidates) versions.push_back(c.version);
  EXPECT_EQ(versions, (std::vector<std::string>{"10", "9", "v1", "2.0.1"}));
  ASSERT_TRUE(report.chosen);
  EXPECT_EQ(report.chosen->version, "10");
}

TEST_F(DumpCheckTest, ShortModuleNamesTheMissingBytes) {
  write_program(dump_, Program());
  fs::resize_file(dump_ / "exefs" / "main", fs::file_size(dump_ / "exefs" / "main") - 1000);
  const DumpReport report = check(dump_);
  ASSERT_EQ(report.candidates.size(), 1u);
  const auto& checks = report.candidates[0].checks;
  // Searches by text because the position of this entry among the checks is not what the test
  // fixes.
  const auto text_mode = std::find_if(checks.begin(), checks.end(), [](const DumpCheck& c) {
    return c.label.find("text mode") != std::string::npos;
  });
  // The iterator is read next, and end() must not be dereferenced.
  ASSERT_NE(text_mode, checks.end());
  EXPECT_EQ(text_mode->label, "exefs/main copied in text mode (1000 bytes short)");
  EXPECT_FALSE(text_mode->ok);
}

TEST_F(DumpCheckTest, OlderReleaseFailsBothVersionChecks) {
  write_program(dump_, Program().of(older_id()));
  const DumpReport report = check(dump_);
  ASSERT_EQ(report.candidates.size(), 1u);
  const auto& checks = report.candidates[0].checks;
  // Subtracting 2 from an unsigned size below 2 would wrap round, so the length is checked before
  // the indexing.
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks[checks.size() - 2].label, "version 2.0.1a (Brenvia)");
  EXPECT_FALSE(checks[checks.size() - 2].ok);
  // The older release adds an entry after the failed version check; a dump of some other build
  // gets a different sentence in the table above.
  EXPECT_EQ(checks.back().label, "older version");
  EXPECT_FALSE(checks.back().ok);
}

// Add-ons as the NSP import writes them: aoc/<16 hex digits>/romfs.
TEST_F(DumpCheckTest, AddOnsAreListedFromTheAocFolder) {
  write_program(dump_, Program());
  // The folder is named in lower-case digits and expected in upper case, so the report normalises
  // the id.
  put(dump_ / "aoc" / "0100c0de5eed1001" / "romfs" / "dlc.bin", std::string("dlc"));
  fs::create_directories(dump_ / "aoc" / "notes");
  // Has a fitting name but no romfs inside, so it is not an add-on; neither is the next one, whose
  // romfs is a file.
  fs::create_directories(dump_ / "aoc" / "0100C0DE5EED1002");
  put(dump_ / "aoc" / "0100C0DE5EED1003" / "romfs", std::string("a file, not a folder"));
  const DumpReport report = check(dump_);
  EXPECT_EQ(report.aoc_dir, slash_path_text(dump_ / "aoc"));
  EXPECT_EQ(report.aoc, std::vector<std::string>{"0100C0DE5EED1001"});
  ASSERT_TRUE(report.chosen);
}

// The folder that a .nup import leaves: markers, the base game's exefs, the
// chosen update with the complete RomFS, and the add-ons with their marker.
TEST_F(DumpCheckTest, UnpackedNupFolderIsAccepted) {
  // Lies beside the usual dump folder, which stays empty in this test.
  const fs::path unpacked = base_ / "game" / "nup_dump";
  put(unpacked / ".nup_done", std::string("00112233445566778899aabbccddeeff:4096"));
  // Without romfs the base can neither be used nor complete anything, so the update has to bring
  // the full RomFS itself.
  write_program(unpacked / "base", Program().of(kOther).without_romfs());
  write_program(unpacked / "updates" / "3", Program());
  put(unpacked / "aoc" / "0100C0DE5EED1001" / "romfs" / "dlc.bin", std::string("dlc"));
  // The marker sits among the add-on folders and must not be listed as one.
  put(unpacked / "aoc" / ".nup_done", std::string("00112233445566778899aabbccddeeff:4096"));
  const DumpReport report = check(unpacked);
  ASSERT_TRUE(report.chosen);
  EXPECT_EQ(report.chosen->kind, "update");
  EXPECT_EQ(report.chosen->version, "3");
  EXPECT_EQ(report.aoc, std::vector<std::string>{"0100C0DE5EED1001"});
  // The update is listed before the base game, which makes index 1 the base.
  ASSERT_EQ(report.candidates.size(), 2u);
  EXPECT_FALSE(report.candidates[1].ok);  // the base game has no romfs/ of its own
}

TEST_F(DumpCheckTest, WithoutUsableHashesOnlyTheFilesAreChecked) {
  // Three ways to have no usable hashes: no file, text that does not parse, and valid JSON without
  // the build id and the RomFS totals.
  for (const char* hashes : {"", "{not json", R"({"version": "2.0.1a"})"}) {
    SCOPED_TRACE(hashes);
    fs::remove_all(dump_);
    if (*hashes) {
      write_hashes(hashes);
    } else {
      fs::remove(hashes_);
    }
    // Another build with a single byte of game data would fail against good hashes. It is chosen
    // here because there is nothing to compare it with.
    write_program(dump_, Program().of(kOther).holding({{std::string(game_data_probe()) + "/a.bin", 1}}));
    const DumpReport report = check(dump_);
    ASSERT_TRUE(report.chosen);
    for (const DumpCheck& c : report.chosen->checks) {
      EXPECT_EQ(c.label.find("version"), std::string::npos);
      // The word also covers "completed from", so neither form of the completeness entry may
      // appear.
      EXPECT_EQ(c.label.find("complete"), std::string::npos);
    }
  }
}

TEST(DumpHashesReading, TakesOnlyWellTypedFields) {
  struct Case {
    const char* json;
    bool hashes;
    bool totals;
  };
  // Each text goes to both readers. The hashes need a build id and a version, both strings; the
  // totals need both counts as whole numbers that are not negative. One bad field empties that
  // reader's answer and leaves the other reader's alone.
  const Case cases[] = {
      {R"({"main_build_id": "ab", "version": "2", "romfs": {"files": 1, "bytes": 2}})", true, true},
      {R"({"main_build_id": "ab"})", false, false},
      {R"({"main_build_id": 5, "version": "2"})", false, false},
      {R"({"romfs": {"files": -1, "bytes": 2}})", false, false},
      {R"({"romfs": {"files": 1.5, "bytes": 2}})", false, false},
      {R"({"romfs": {"files": 1}})", false, false},
      {R"({"romfs": [1, 2]})", false, false},
      {R"([1, 2])", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_dump_hashes(c.json).has_value(), c.hashes);
    EXPECT_EQ(read_romfs_totals(c.json).has_value(), c.totals);
  }
  // The largest 64-bit unsigned value survives only if it is read as an unsigned integer: it
  // overflows a signed one, and a double cannot hold it exactly. Zero bytes is accepted as a
  // total.
  const auto totals = read_romfs_totals(R"({"romfs": {"files": 18446744073709551615, "bytes": 0}})");
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->files, 18446744073709551615ull);
}

TEST_F(DumpCheckTest, BuildIdNeedsAWholeNsoHeader) {
  const fs::path module = base_ / "main";
  put(module, nso(kGoodBuild));
  EXPECT_EQ(nso_build_id(module), id_text(kGoodBuild));

  Bytes bytes = nso(kGoodBuild);
  // Spoils the signature at the start of the file and nothing else, so the build id is still there
  // but must not be trusted.
  bytes[0] = 'X';
  put(module, bytes);
  EXPECT_FALSE(nso_build_id(module));

  const Bytes whole = nso(kGoodBuild);
  // The start is intact this time, so the length alone makes the reader answer nothing.
  put(module, Bytes(whole.begin(), whole.begin() + 83));
  EXPECT_FALSE(nso_build_id(module));
  EXPECT_FALSE(nso_build_id(base_ / "missing"));
}

// Adds what saving needs: an app handle with its own settings folder, and a configured game
// folder, where the tests look for brv.ini.
class SaveDumpTest : public DumpCheckTest {
 protected:
  void SetUp() override {
    // Must come first, since it sets and clears the base folder that all paths below are built on.
    DumpCheckTest::SetUp();
    game_ = base_ / "game";
    fs::create_directories(game_);
    AppHandleOptions options;
    options.install_commands = install_command_bodies;
    // The path is captured by value, so the function stays valid after SetUp returns. It also
    // keeps the test away from the user's real settings.
    options.config_dir = [dir = base_ / "settings"]() -> Result<fs::path> { return dir; };
    app_ = std::make_unique<AppHandle>(std::move(options));
    Config config;
    config.game_dir = game_.string();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a game
    // folder.
    ASSERT_TRUE(write_launcher_config(*app_, config));
  }

  std::unique_ptr<AppHandle> app_;
  fs::path game_;
};

TEST_F(SaveDumpTest, ChosenCandidateGoesIntoBothSettingsFiles) {
  // Inside the game folder, unlike the fixture's own dump folder. This is what makes the paths in
  // brv.ini relative.
  const fs::path dump = game_ / "dump";
  write_program(dump / "base", Program().of(kOther));
  write_program(dump / "updates" / "10", Program().holding({{std::string(game_data_probe()) + "/a.bin", 320}}));
  const Result<DumpReport> saved = save_dump(*app_, dump.string(), hashes_);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(saved->chosen);
  // The launcher's own setting keeps the full path of the picked folder, while brv.ini gets the
  // chosen candidate's subfolders relative to the game folder.
  EXPECT_EQ(read_launcher_config(*app_).dump_dir, slash_path_text(dump));
  const auto ini = read_ini_file(game_ / "brv.ini");
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini_get(*ini, "fs", "exefs"), "dump/updates/10/exefs");
  EXPECT_EQ(ini_get(*ini, "fs", "romfs"), "dump/updates/10/romfs");
  EXPECT_EQ(ini_get(*ini, "fs", "romfs_base"), "dump/base/romfs");
}

TEST_F(SaveDumpTest, PathsOutsideTheGameFolderStayAbsolute) {
  // The fixture's dump folder lies beside the game folder, not in it, so no relative path is
  // written.
  write_program(dump_, Program());
  const Result<DumpReport> saved = save_dump(*app_, dump_.string(), hashes_);
  ASSERT_TRUE(saved) << saved.error();
  const auto ini = read_ini_file(game_ / "brv.ini");
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini_get(*ini, "fs", "exefs"), (dump_ / "exefs").string());
  // No base game took part, so the lookup gives an empty text.
  EXPECT_EQ(ini_get(*ini, "fs", "romfs_base"), "");
}

TEST_F(SaveDumpTest, UnusableFolderChangesNothing) {
  write_program(dump_, Program().of(kOther));
  const Result<DumpReport> saved = save_dump(*app_, dump_.string(), hashes_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "These game files are a different version. This release needs 2.0.1a (Brenvia).");
  // The check fails before anything is stored: the setting is as SetUp left it and brv.ini was not
  // even created.
  EXPECT_EQ(read_launcher_config(*app_).dump_dir, "");
  EXPECT_FALSE(fs::exists(game_ / "brv.ini"));
}

}  // namespace
}  // namespace launcher
