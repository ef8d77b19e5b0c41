// The archive index's key table: keys of every length found again after
// growth, a second add finding the first, and a truncation that forgets
// only the keys added after its mark.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "shaders/archive_entries.h"

namespace {

using launcher::ArchiveEntries;
using launcher::ArchiveEntry;

// Zero-padded to sixteen digits, so hex_key(9) is fifteen zeros and a 9; the seventeenth byte of
// the buffer holds the terminator.
std::string hex_key(unsigned n) {
  char text[17];
  std::snprintf(text, sizeof text, "%016x", n);
  return text;
}

// Each field gets a different value from n, so a mixed-up entry or field shows: entry(1) is {1,
// 33, 2, 8}.
ArchiveEntry entry(std::uint32_t n) { return ArchiveEntry{n, 32ull + n, n + 1, 4 * (n + 1)}; }

TEST(ArchiveEntries, EveryKeyIsFoundAgainAfterTheTableGrows) {
  struct Case {
    const char* name;
    std::string (*key)(unsigned);
  };
  // Three key shapes: exactly 16 hex digits, 19 bytes that begin with the UTF-8 replacement
  // character, and one to four decimal digits.
  const Case cases[] = {
      {"16 hex digits", hex_key},
      {"lossy text of a damaged key", [](unsigned n) { return "\xEF\xBF\xBD" + hex_key(n); }},
      {"short", [](unsigned n) { return std::to_string(n); }},
  };
  for (const Case& c : cases) {
    ArchiveEntries table;
    for (unsigned n = 0; n < 5000; ++n) ASSERT_TRUE(table.try_emplace(c.key(n), entry(n)).second) << c.name << n;
    EXPECT_EQ(table.size(), 5000u) << c.name;
    for (unsigned n = 0; n < 5000; ++n) {
      const ArchiveEntry* e = table.find(c.key(n));
      ASSERT_NE(e, nullptr) << c.name << n;
      EXPECT_EQ(e->blob_offset, 32ull + n) << c.name;
    }
    // 5000 is the first number not added, so its key closely resembles stored ones and must still
    // miss.
    EXPECT_FALSE(table.contains(c.key(5000))) << c.name;
    // The map folds repeated keys together, so 5000 entries here mean the iteration gave 5000
    // distinct keys.
    std::map<std::string, std::uint32_t> listed;
    for (const auto& [key, e] : table) listed[key] = e.pack;
    EXPECT_EQ(listed.size(), 5000u) << c.name;
    EXPECT_EQ(listed[c.key(77)], 77u) << c.name;
  }
}

TEST(ArchiveEntries, ASecondAddFindsTheFirstAndKeepsItsValue) {
  ArchiveEntries table;
  const std::string key = hex_key(9);
  ASSERT_TRUE(table.try_emplace(key, entry(1)).second);
  // The refused add still hands back the stored entry, whose pack is 1 from entry(1), not 2.
  const auto [held, added] = table.try_emplace(key, entry(2));
  EXPECT_FALSE(added);
  EXPECT_EQ(held->pack, 1u);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_THROW(table.at(hex_key(10)), std::out_of_range);
  EXPECT_EQ(table.at(key).pack, 1u);
}

TEST(ArchiveEntries, TruncationForgetsOnlyTheKeysAddedAfterItsMark) {
  ArchiveEntries table;
  // The literals are split because a hex escape takes every hex digit that follows: unsplit, the
  // "ea" of "early" would become part of \xBD.
  const std::string lossy_early = "\xEF\xBF\xBD" "early", lossy_late = "\xEF\xBF\xBD" "late";
  table.try_emplace(hex_key(1), entry(1));
  table.try_emplace(lossy_early, entry(2));
  table.try_emplace(hex_key(3), entry(3));
  // The mark is a key count, 3 here; the 101 keys added below must all go, whichever shape they
  // have.
  const std::size_t mark = table.size();
  table.try_emplace(lossy_late, entry(4));
  for (unsigned n = 100; n < 200; ++n) table.try_emplace(hex_key(n), entry(n));
  table.truncate(mark);
  EXPECT_EQ(table.size(), 3u);
  for (const std::string& kept : {hex_key(1), lossy_early, hex_key(3)}) EXPECT_TRUE(table.contains(kept)) << kept;
  EXPECT_FALSE(table.contains(lossy_late));
  EXPECT_FALSE(table.contains(hex_key(150)));
  // Added again after the truncation, a late key is a new one.
  EXPECT_TRUE(table.try_emplace(lossy_late, entry(5)).second);
  // A pack of 5 rather than 4 shows that the truncated entry's value did not come back with its
  // key.
  EXPECT_EQ(table.at(lossy_late).pack, 5u);
  EXPECT_EQ(table.at(lossy_early).pack, 2u);
}

}  // namespace
