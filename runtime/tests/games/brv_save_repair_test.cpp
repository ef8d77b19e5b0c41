// The save UUID repair on temporary save folders whose files the tests
// build with zlib: what is replaced, what a refusal leaves untouched (the
// whole folder compared byte by byte), and how a failed write is undone.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/config.h"
#include "games/brv/save_repair.h"
#include "guest/kit.h"
#include "services/profile.h"

namespace {

namespace brv = zolt::games::brv;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A vector copy of the 16 bytes at kShared, so that the tests can compare it with == and pass it
// to count().
Bytes shared() { return Bytes(brv::kShared, brv::kShared + 16); }

// A file that can't be opened gives an empty vector, the same as an empty file, so a comparison
// with known contents fails instead of throwing.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Creating the parents lets a test name G00/HOLVEN.BIN in a bare folder, and trunc lets a loop of
// cases write over the file of the turn before.
void write_file(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Contents with the shared UUID at the given offsets in filler bytes.
Bytes contents(size_t size, std::initializer_list<size_t> at) {
  // The filler goes in first and the UUIDs over it. Neighbouring filler bytes differ by 7 modulo
  // 256, which the UUID's b9 ae does not, so the filler can't form a UUID by chance and the counts
  // stay exact. An offset must leave 16 bytes of room: 2900 in 3000 bytes ends at 2916.
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t a : at) std::memcpy(b.data() + a, brv::kShared, 16);
  return b;
}

Bytes zlib(const Bytes& in, int level) {
  // compressBound gives the worst case for this input length. compress2 then sets n to the length
  // it really wrote, and the resize drops the unused tail.
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), level), Z_OK);
  out.resize(n);
  return out;
}

// `size` must be at least the uncompressed length, or zlib reports a full buffer and the check
// fails. Shorter contents shrink the result, so a caller can still see a wrong length.
Bytes unzlib(const Bytes& in, size_t size) {
  uLongf n = static_cast<uLongf>(size);
  Bytes out(size);
  EXPECT_EQ(uncompress(out.data(), &n, in.data(), static_cast<uLong>(in.size())), Z_OK);
  out.resize(n);
  return out;
}

// A common save: the 304-byte header (magic, total at 16, marker bytes), the
// stream, then `pad` zero bytes.
Bytes common(const Bytes& inside, int level = 6, size_t pad = 0) {
  const Bytes stream = zlib(inside, level);
  Bytes f(brv::kCommonHeader, 0);
  // Nonzero bytes from 0xC0 to 0xDE, so that a header that was cleared or moved shows up in a
  // comparison. The total overwrites bytes 16 to 19 afterwards.
  for (size_t i = 4; i < brv::kCommonHeader; ++i) f[i] = static_cast<uint8_t>(0xC0 + i % 31);
  // The total covers the header and the stream but not the padding: a 200-byte stream with a pad
  // of 37 gives a total of 504 in a file of 541 bytes.
  const uint32_t magic = brv::kCommonSaveMagic, total = static_cast<uint32_t>(brv::kCommonHeader + stream.size());
  std::memcpy(f.data(), &magic, 4);
  std::memcpy(f.data() + 16, &total, 4);
  f.insert(f.end(), stream.begin(), stream.end());
  f.insert(f.end(), pad, 0);
  return f;
}

uint32_t total_of(const Bytes& f) {
  uint32_t t = 0;
  std::memcpy(&t, f.data() + 16, 4);
  return t;
}

// Takes the stream's end from the header's total and not from the file's length, so padding stays
// out of it. The total must lie between the header size and the file length, as the iterators are
// not checked.
Bytes inside_of(const Bytes& f, size_t size) {
  return unzlib(Bytes(f.begin() + brv::kCommonHeader, f.begin() + total_of(f)), size);
}

size_t count(const Bytes& b, const Bytes& what) {
  size_t n = 0;
  // Adding on the left keeps the unsigned sizes from wrapping when b is shorter than `what`; the
  // loop then never runs and the count is 0.
  for (size_t i = 0; i + what.size() <= b.size(); ++i) n += std::memcmp(b.data() + i, what.data(), what.size()) == 0;
  return n;
}

// The map sorts by relative path, so two snapshots compare equal whatever order the directory walk
// had. A directory is entered with a trailing slash and no bytes, so a new empty directory makes a
// difference too.
std::map<std::string, Bytes> snapshot(const fs::path& root) {
  std::map<std::string, Bytes> all;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    all[rel + (e.is_directory() ? "/" : "")] = e.is_regular_file() ? read_file(e.path()) : Bytes{};
  }
  return all;
}

// Gives each test its own root with the account folder that the repair looks for, named after the
// profile's user id.
class SaveRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/brv-uuid-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    zolt::config_set("fs", "save_dir", root.string().c_str());
    const auto& p = zolt::services::profile();
    uint8_t uid[16];
    // The two words are taken byte by byte as they lie in memory, so on a little-endian machine
    // 0x0102030405060708 becomes "0807060504030201". Together they make 32 hex digits.
    std::memcpy(uid, &p.uid[0], 8);
    std::memcpy(uid + 8, &p.uid[1], 8);
    char hex[3];
    for (uint8_t b : uid) {
      std::snprintf(hex, sizeof hex, "%02x", b);
      user += hex;
    }
    folder = root / "account" / user;
    fs::create_directories(folder);
  }
  void TearDown() override {
    // The hook is set for the whole process, so one left in place would act on the moves of later
    // tests.
    brv::detail::set_before_move_for_test(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The one backup folder: uuid-backup/<stamp>/<user>.
  fs::path backup() const {
    // The iterator throws if uuid-backup does not exist, so call this after a repair that made a
    // backup. With several stamps the one returned would be arbitrary.
    for (const auto& stamp : fs::directory_iterator(root / "uuid-backup")) return stamp.path() / user;
    return {};
  }

  // The new UUID: the 16 bytes at `at` in the repaired S00.
  Bytes uuid_at(const fs::path& file, size_t at) const {
    const Bytes b = read_file(file);
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 16);
  }

  fs::path root, folder;
  std::string user;
};

TEST_F(SaveRepair, OneNewUuidReplacesEveryPlaceAndTheOldFolderIsBackedUp) {
  // Four places in three files: one each in G00 and B00, which are compressed, and two in the
  // plain S00 file, one of them at its very start.
  const Bytes g = contents(5000, {100}), b = contents(3000, {2900}), s = contents(600, {0, 400});
  write_file(folder / "G00/HOLVEN.BIN", common(g));
  write_file(folder / "B00/HOLVEN.BIN", common(b));
  write_file(folder / "S00/WRAEK.BIN", s);
  write_file(folder / "S00/OTHER.BIN", {1, 2, 3});
  const auto before = snapshot(folder);
  zolt::test::LogCapture log;
  brv::repair();

  // S00 is not compressed, so the new UUID can be read straight from a known offset. It is then
  // what the contents of the other two files are held against.
  const Bytes uuid = uuid_at(folder / "S00/WRAEK.BIN", 0);
  EXPECT_NE(uuid, shared());
  // In a random UUID the high half of byte 6 is 4 and the top two bits of byte 8 are 10, so that
  // byte lies between 0x80 and 0xBF.
  EXPECT_EQ(uuid[6] >> 4, 4) << "version 4";
  EXPECT_EQ(uuid[8] >> 6, 2) << "the variant bits";
  const Bytes g2 = inside_of(read_file(folder / "G00/HOLVEN.BIN"), g.size());
  const Bytes b2 = inside_of(read_file(folder / "B00/HOLVEN.BIN"), b.size());
  const Bytes s2 = read_file(folder / "S00/WRAEK.BIN");
  size_t places = 0;
  for (const Bytes* x : {&g2, &b2, &s2}) {
    EXPECT_EQ(count(*x, shared()), 0u);
    places += count(*x, uuid);
  }
  // All four are counted with the UUID read from S00, so a separate new UUID for each file would
  // give 2 here.
  EXPECT_EQ(places, 4u);
  // Everything but the UUID is as it was.
  Bytes g_want = g;
  std::memcpy(g_want.data() + 100, uuid.data(), 16);
  EXPECT_EQ(g2, g_want);
  const Bytes g_file = read_file(folder / "G00/HOLVEN.BIN");
  const Bytes& g_old = before.at("G00/HOLVEN.BIN");
  // Bytes 16 to 19 are left out of the two header comparisons: they hold the total, which may
  // change when the contents are compressed again.
  EXPECT_EQ(Bytes(g_file.begin(), g_file.begin() + 16), Bytes(g_old.begin(), g_old.begin() + 16));
  EXPECT_EQ(Bytes(g_file.begin() + 20, g_file.begin() + 304), Bytes(g_old.begin() + 20, g_old.begin() + 304));
  EXPECT_EQ(read_file(folder / "S00/OTHER.BIN"), (Bytes{1, 2, 3}));
  EXPECT_EQ(log.count("(4 places: G00 1, B00 1, S00 2). Backup: " + backup().string()), 1u);
  EXPECT_EQ(log.count("this save had b9ae85ed-20e7-4f6b-89a1-9f30fcf9f0f9"), 1u);
  EXPECT_EQ(snapshot(backup()), before) << "the backup holds the folder as it was";
  for (const auto& e : fs::recursive_directory_iterator(folder)) EXPECT_NE(e.path().extension(), ".uuidtmp");

  // A repaired save has nothing left to repair.
  zolt::test::LogCapture again;
  const auto after = snapshot(folder);
  brv::repair();
  EXPECT_EQ(again.count("player UUID: this save has its own (not the shared one), nothing to repair"), 1u);
  EXPECT_EQ(snapshot(folder), after);
}

TEST_F(SaveRepair, AStreamThatShrinksKeepsTheFileLengthZeroPadded) {
  // Stored without compression, the old stream is far longer than level 9's.
  const Bytes inside = contents(20000, {5000});
  // Level 0 stores the 20000 bytes nearly as they are, while the filler repeats every 256 bytes
  // and so compresses well. The 37 extra zeros check that padding already there is kept in the
  // length.
  const Bytes old = common(inside, 0, 37);
  write_file(folder / "G00/HOLVEN.BIN", old);
  brv::repair();
  const Bytes now = read_file(folder / "G00/HOLVEN.BIN");
  // An ASSERT, because the comparisons below index both files by their old length.
  ASSERT_EQ(now.size(), old.size());
  EXPECT_LT(total_of(now), total_of(old));
  EXPECT_EQ(Bytes(now.begin() + 20, now.begin() + 304), Bytes(old.begin() + 20, old.begin() + 304));
  // Bytes of the longer old stream left behind the new end would show up here.
  for (size_t i = total_of(now); i < now.size(); ++i) ASSERT_EQ(now[i], 0) << i;
  const Bytes again = inside_of(now, inside.size());
  EXPECT_EQ(count(again, shared()), 0u);
  EXPECT_EQ(again.size(), inside.size());
}

TEST_F(SaveRepair, AMissingFileIsSkippedAndTheOthersRepaired) {
  write_file(folder / "G00/HOLVEN.BIN", common(contents(1000, {16})));
  write_file(folder / "S00/WRAEK.BIN", contents(100, {50}));
  zolt::test::LogCapture log;
  brv::repair();
  EXPECT_EQ(log.count("(2 places: G00 1, B00 0, S00 1)"), 1u);
  // Skipping a file must not create its folder either.
  EXPECT_FALSE(fs::exists(folder / "B00"));
}

TEST(SaveRepairSearch, RunsAreReplacedWhereTheyStandAndNowhereElse) {
  const uint8_t uuid[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0};
  struct Case {
    const char* name;
    Bytes bytes;
    size_t places;
  };
  // Two runs back to back, 32 bytes: after the match at 0 the search has to go on at exactly 16.
  Bytes touching = shared();
  touching.insert(touching.end(), brv::kShared, brv::kShared + 16);
  Bytes cut = shared();
  cut.pop_back();
  // Three copies of the UUID's first byte come before the real run, so a search by first byte has
  // false starts at 0, 1 and 2. One that jumped ahead 16 bytes after a false start would miss the
  // match at 3.
  Bytes late(3, 0xb9);
  late.insert(late.end(), brv::kShared, brv::kShared + 16);
  const Case cases[] = {
      {"two that touch", touching, 2}, {"one byte short", cut, 0}, {"after first-byte look-alikes", late, 1},
      {"nothing", Bytes(40, 0), 0},     {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    Bytes b = c.bytes;
    EXPECT_EQ(brv::detail::replace_shared(b.data(), b.size(), uuid), c.places) << c.name;
    EXPECT_EQ(count(b, shared()), 0u) << c.name;
    EXPECT_EQ(count(b, Bytes(uuid, uuid + 16)), c.places) << c.name;
    EXPECT_EQ(b.size(), c.bytes.size()) << c.name;
  }
}

TEST_F(SaveRepair, AFileInAnotherFormLeavesTheWholeFolderAsItWas) {
  const Bytes good = common(contents(1000, {10}));
  // Changes the total alone, so the stream is intact and any refusal comes from the length
  // claimed.
  auto with_total = [&](uint32_t total) {
    Bytes f = good;
    std::memcpy(f.data() + 16, &total, 4);
    return f;
  };
  Bytes wrong_magic = good;
  wrong_magic[0] ^= 1;
  Bytes corrupt = good;
  // These bytes lie behind the two-byte zlib header, in the compressed data itself, so the stream
  // starts well and fails later.
  corrupt[brv::kCommonHeader + 5] ^= 0xFF;
  corrupt[brv::kCommonHeader + 6] ^= 0xFF;
  struct Case {
    const char* name;
    Bytes b00;
    const char* error;
  };
  // A total of 304 is a bare header, so 305 is the smallest that has any stream. The total 4 bytes
  // short cuts off just the checksum that ends a zlib stream: all the data is there, yet the
  // stream is not complete.
  const Case cases[] = {
      {"wrong magic", wrong_magic, "not a Brenvia common save"},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 300), "not a Brenvia common save"},
      {"a total below 305", with_total(304), "bad compressed size"},
      {"a total past the end", with_total(static_cast<uint32_t>(good.size() + 1)), "bad compressed size"},
      {"a corrupt stream", corrupt, "does not decompress"},
      {"a cut stream", with_total(static_cast<uint32_t>(good.size() - 4)), "does not decompress"},
  };
  // G00 and S00 are good in each case and B00 alone is bad, so an unchanged folder shows that
  // nothing is written before all files have been checked. The snapshot starts at the root and
  // would also show a backup folder made too early.
  for (const Case& c : cases) {
    write_file(folder / "G00/HOLVEN.BIN", good);
    write_file(folder / "B00/HOLVEN.BIN", c.b00);
    write_file(folder / "S00/WRAEK.BIN", contents(64, {0}));
    const auto before = snapshot(root);
    zolt::test::LogCapture log;
    brv::repair();
    EXPECT_EQ(snapshot(root), before) << c.name;
    EXPECT_EQ(log.count((folder / "B00/HOLVEN.BIN").string() + " " + c.error + "; the save is left as it is"), 1u)
        << c.name;
  }
}

TEST_F(SaveRepair, AnInterruptedCommitOrNoAccountFolderIsNotTouched) {
  write_file(folder / "S00/WRAEK.BIN", contents(64, {0}));
  // The marker is an empty file next to the account folder, named after it with .commit added; its
  // presence is enough to stop the repair.
  write_file(fs::path(folder.string() + ".commit"), {});
  auto before = snapshot(root);
  {
    zolt::test::LogCapture log;
    brv::repair();
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(log.count("player UUID: not checked, the save has an interrupted commit (" + folder.string() +
                        ".commit) the game finishes first; checked again next start"),
              1u);
  }
  fs::remove(folder.string() + ".commit");
  // With the marker gone, renaming the folder leaves no save for this user. The repair then stays
  // silent, unlike the case above, which logs a line.
  fs::rename(folder, root / "account" / "elsewhere");
  before = snapshot(root);
  zolt::test::LogCapture log;
  brv::repair();
  EXPECT_EQ(snapshot(root), before);
  EXPECT_EQ(log.count("player UUID"), 0u);
}

TEST_F(SaveRepair, ItRunsOncePerProcessAndNotWhenSwitchedOff) {
  write_file(folder / "S00/WRAEK.BIN", contents(64, {0}));
  const auto before = snapshot(root);
  zolt::config_set("brv", "uuid_repair", "false");
  zolt::test::LogCapture log;
  // The call that finds the repair switched off uses up the one run of the process, so switching
  // it on afterwards changes nothing. The test needs this to be the first call in its process; the
  // other tests call repair() directly, which has no such limit.
  brv::save_uuid_repair();
  EXPECT_EQ(log.count("player UUID: repair off ([brv] uuid_repair = false)"), 1u);
  zolt::config_set("brv", "uuid_repair", "true");
  brv::save_uuid_repair();
  EXPECT_EQ(snapshot(root), before) << "the second call returns at once";
}

// Returning false makes the move of that file fail, true lets it go ahead. Any path that contains
// B00 is refused.
bool fail_b00(const std::string& file) { return file.find("B00") == std::string::npos; }

TEST_F(SaveRepair, AFailedMoveRestoresEveryFileFromTheBackup) {
  write_file(folder / "G00/HOLVEN.BIN", common(contents(1000, {10})));
  write_file(folder / "B00/HOLVEN.BIN", common(contents(1000, {20})));
  write_file(folder / "S00/WRAEK.BIN", contents(64, {0}));
  const auto before = snapshot(folder);
  brv::detail::set_before_move_for_test(fail_b00);
  zolt::test::LogCapture log;
  brv::repair();
  // G00 goes before B00, so one file has already been replaced when the move fails.
  EXPECT_EQ(snapshot(folder), before) << "G00 was written, then put back";
  EXPECT_EQ(snapshot(backup()), before) << "the backup stays";
  EXPECT_EQ(log.count("player UUID: writing " + (folder / "B00/HOLVEN.BIN").string() +
                      " failed (Win32 error 5); the save was put back from " + backup().string()),
            1u);
}

TEST_F(SaveRepair, ABackupThatCannotBeMadeWritesNothing) {
  write_file(folder / "S00/WRAEK.BIN", contents(64, {0}));
  write_file(root / "uuid-backup", {7});  // a file where the folder goes
  const auto before = snapshot(root);
  zolt::test::LogCapture log;
  brv::repair();
  EXPECT_EQ(snapshot(root), before);
  // The beginning and the end of the message are checked apart, so the reason given between them
  // is free to differ.
  EXPECT_EQ(log.count("player UUID: the backup to " + (root / "uuid-backup").string()), 1u);
  EXPECT_EQ(log.count("; the save is left as it is"), 1u);
}

// _exit ends the process at once, without destructors or exit handlers, so nothing gets a chance
// to tidy up, as in a real kill.
bool die_before_move(const std::string&) { _exit(9); }

TEST_F(SaveRepair, AProcessKilledBeforeTheMoveLeavesTheOriginal) {
  const Bytes original = common(contents(1000, {10}));
  write_file(folder / "G00/HOLVEN.BIN", original);
  const zolt::test::ChildResult r = zolt::test::run_child([] {
    brv::detail::set_before_move_for_test(die_before_move);
    brv::repair();
  });
  ASSERT_TRUE(r.exited) << r.err;
  // Code 9 proves that the child got as far as the move. Without this check, a repair that gave up
  // early would pass too, since it also leaves the file alone. Only the save file is compared, not
  // the folder, so a temporary file may remain.
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(read_file(folder / "G00/HOLVEN.BIN"), original);
}

}  // namespace
