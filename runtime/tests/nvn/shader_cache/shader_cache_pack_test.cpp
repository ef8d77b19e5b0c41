// The preload pack and the archive segments: which files and entries the
// cache accepts, where a key's SPIR-V is read from, and the writer that
// builds the next run's pack.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "guest/kit.h"
#include "nvn/shader_cache/pack_format.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache.h"
#include "nvn/shader_cache/shader_cache_packs.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace {

using namespace zolt::nvn::shader_cache;
using fixtures::Bytes;
using shadertest::CacheFolder;
using shadertest::fixture_bytes;
using zolt::test::LogCapture;
namespace spack = fixtures::spack;

// Builds pack and segment files with the fixture writer, opens a ShaderCache on them and checks
// which source serves a key. An entry must pass its own checks at open, and a lookup tries the
// preload pack, then the archive, then the loose .spv, except that a loose file newer than its
// archived copy wins. The writer tests follow the cycle across starts: a background writer builds
// preload.pack.new from the order file, and the next open renames it over the old pack. Results
// are read from log lines, read counters and the SPIR-V words, so the fixtures used as sources in
// one test must differ.
const std::string kA = "00000000000000aa";
const std::string kB = "00000000000000bb";
constexpr uint64_t kMiB = 1 << 20;

// A size that is not a multiple of four loses its last bytes here.
std::vector<uint32_t> words_of(const Bytes& b) {
  std::vector<uint32_t> w(b.size() / 4);
  std::memcpy(w.data(), b.data(), w.size() * 4);
  return w;
}

// Faults in the header or the file size reject the whole pack, while a fault in one entry drops
// only that entry. The summary counts dropped entries as translated again, whatever the reason.
TEST(ShaderPackFiles, WhatTheReaderAccepts) {
  const Bytes spv = fixture_bytes("per_vertex.vert");
  struct Case {
    const char* name;
    // Runs once the case's folder has its rows, because a pack entry carries the hash of its key's
    // row.
    std::function<void(CacheFolder&, spack::Pack&)> make;  // kA and kB have rows
    std::string line;  // the summary, or "" for a rejected file
    bool sparse_count = false;  // entry_count 1,000,001 with a table of that size
  };
  auto good = [&](CacheFolder& f) { return f.pack_entry(kA, spv); };
  const std::string rejected;
  const Case cases[] = {
      {"a well-formed pack", [&](CacheFolder& f, spack::Pack& p) { p.entries = {good(f)}; },
       "preload.pack has 1 shaders (0 MiB of SPIR-V in 0 MiB)"},
      {"one byte longer than its table", [&](CacheFolder& f, spack::Pack& p) {
         // The table must end exactly where the file does; a single byte after it is enough for a
         // refusal.
         p.entries = {good(f)};
         p.trailing = {0};
       }, rejected},
      {"a wrong magic", [&](CacheFolder& f, spack::Pack& p) {
         p.entries = {good(f)};
         p.magic = "NXSPACK2";
       }, rejected},
      {"version 2", [&](CacheFolder& f, spack::Pack& p) {
         p.entries = {good(f)};
         p.version = 2;
       }, rejected},
      {"table_offset 31", [&](CacheFolder&, spack::Pack& p) {
         // The size check would pass, since 31 + 40 = 71 bytes is the file's length. What refuses
         // it is that the table would start inside the 32-byte header.
         p.entry_count = 1;
         p.table_offset = 31;
         p.trailing = Bytes(39, 0);  // 31 + 40 bytes in all
       }, rejected},
      {"a table_offset whose sum wraps to the file size", [&](CacheFolder&, spack::Pack& p) {
         // The file is a bare 32-byte header, so a check that added without regard to overflow
         // would find a matching size.
         p.entry_count = 1;
         p.table_offset = ~uint64_t{0} - 7;  // + 40 = 32 modulo 2^64
       }, rejected},
      {"an entry running into the table", [&](CacheFolder& f, spack::Pack& p) {
         // The bad entry is last, so its one extra byte reaches into the table. The entry for kB
         // before it must still be served.
         spack::Entry e = good(f);
         e.packed_size = static_cast<uint32_t>(e.frame.size() + 1);
         p.entries = {f.pack_entry(kB, spv), e};
       }, "preload.pack has 1 shaders (0 MiB of SPIR-V in 0 MiB), 1 translated again since and read from their "
          ".spv files"},
      {"an entry whose end wraps", [&](CacheFolder& f, spack::Pack& p) {
         // The offset is 2^64 - 4, so offset plus size wraps to a small number that looks like a
         // place inside the file.
         spack::Entry e = good(f);
         e.offset = ~uint64_t{0} - 3;
         p.entries = {e};
       }, "preload.pack has 0 shaders (0 MiB of SPIR-V in 0 MiB), 1 translated again since"},
      {"spirv_size 6", [&](CacheFolder& f, spack::Pack& p) {
         // SPIR-V is made of 32-bit words, so a size that is not a multiple of four cannot be
         // right.
         spack::Entry e = good(f);
         e.spirv_size = 6;
         p.entries = {e};
       }, "preload.pack has 0 shaders (0 MiB of SPIR-V in 0 MiB), 1 translated again since"},
      {"spirv_size 64 MiB", [&](CacheFolder& f, spack::Pack& p) {
         // 64 MiB is the largest size accepted; four bytes more, in the next case, are refused.
         // Only the stated size is changed, not the frame, and the summary shows that opening the
         // pack goes by the table.
         spack::Entry e = good(f);
         e.spirv_size = 64 * kMiB;
         p.entries = {e};
       }, "preload.pack has 1 shaders (64 MiB of SPIR-V in 0 MiB)"},
      {"spirv_size 64 MiB + 4", [&](CacheFolder& f, spack::Pack& p) {
         spack::Entry e = good(f);
         e.spirv_size = 64 * kMiB + 4;
         p.entries = {e};
       }, "preload.pack has 0 shaders (0 MiB of SPIR-V in 0 MiB), 1 translated again since"},
      {"a row changed since the pack was written", [&](CacheFolder& f, spack::Pack& p) {
         // The entry was made for another version of the row, so its SPIR-V may be out of date and
         // the loose file is used.
         spack::Entry e = good(f);
         e.row_hash ^= 1;
         p.entries = {e, f.pack_entry(kB, spv)};
       }, "preload.pack has 1 shaders (0 MiB of SPIR-V in 0 MiB), 1 translated again since and read from their "
          ".spv files"},
      {"1,000,001 entries", [&](CacheFolder&, spack::Pack& p) { p.entry_count = 1'000'001; }, rejected, true},
  };
  for (const Case& c : cases) {
    CacheFolder f("pack-accept");
    f.row(kA);
    f.row(kB);
    // A different fixture from the one in the pack, so the words of kA tell which source was read.
    f.loose(kA, fixture_bytes("interface.frag"));
    spack::Pack p;
    c.make(f, p);
    f.write(f.pack_path(), spack::write(p));
    // A 32-byte header and 40 bytes per entry; enlarging the file gives a table of the right size
    // without writing it out, so only the entry count can be at fault.
    if (c.sparse_count) std::filesystem::resize_file(f.pack_path(), 32 + 40ull * *p.entry_count);
    // Must exist before open(), which logs the lines checked below.
    LogCapture log;
    ShaderCache cache(shadertest::quiet_settings());
    ASSERT_TRUE(cache.open(f.dir())) << c.name;
    if (c.line.empty()) {
      EXPECT_EQ(log.count("shader pack: preload.pack is not a pack this runtime reads: the .spv files are read (and "
                          "a new pack written)"),
                1u)
          << c.name;
      EXPECT_EQ(log.count("preload.pack has"), 0u) << c.name;
    } else {
      EXPECT_EQ(log.count("shader pack: " + c.line), 1u) << c.name << "\n" << log.lines().back();
    }
    // Whatever the pack says, kA's SPIR-V is the pack's or the loose file's.
    std::string bytes;
    // Asks the pack alone first, so the check on load_stub below knows which of the two fixtures
    // to expect.
    const bool from_pack = zolt::nvn::shader_cache::ShaderCacheAccess::pack_read(cache, kA, bytes);
    if (from_pack) {
      EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), spv) << c.name;
    }
    const ShaderInfo* info = cache.load_stub(kA);
    ASSERT_NE(info, nullptr) << c.name;
    EXPECT_EQ(info->spirv, words_of(from_pack ? spv : fixture_bytes("interface.frag"))) << c.name;
  }
}

// A million entries is the most a reader takes; their all-zero records are
// each refused on their own.
TEST(ShaderPackFiles, AMillionEntriesAreRead) {
  CacheFolder f("pack-million");
  spack::Pack p;
  p.entry_count = 1'000'000;
  f.write(f.pack_path(), spack::write(p));
  // The file size matches the count exactly, as in the refused case with one entry more; this one
  // must get through to the entries.
  std::filesystem::resize_file(f.pack_path(), 32 + 40ull * 1'000'000);
  LogCapture log;
  ShaderCache cache(shadertest::quiet_settings());
  ASSERT_TRUE(cache.open(f.dir()));
  EXPECT_EQ(log.count("shader pack: preload.pack has 0 shaders (0 MiB of SPIR-V in 0 MiB), 1000000 translated again"),
            1u);
}

// All cases share one folder and one open cache, each under its own key, so the summary line
// covers them together and the read counters have to be compared before and after each lookup.
TEST(ShaderPackFiles, WhereEachKeyIsReadFrom) {
  const Bytes pack_spv = fixture_bytes("per_vertex.vert");
  const Bytes seg1 = fixture_bytes("interface.frag");
  const Bytes seg2 = fixture_bytes("c2.frag");
  const Bytes loose = fixture_bytes("s7.frag");
  const Bytes ignored = fixture_bytes("fp_c3.frag");
  const Bytes corrupt = {0x28, 0xb5, 0x2f, 0xfd, 1, 2, 3, 4, 5, 6, 7, 8};
  enum Source { pack, archive, file };
  struct Case {
    const char* name;
    std::string key;
    bool in_pack = false, pack_corrupt = false;
    const Bytes* in_seg1 = nullptr;
    const Bytes* in_seg2 = nullptr;
    const Bytes* in_ignored = nullptr;  // 1.pack and 00000a.pack
    bool loose_at_open = false, loose_after_open = false;
    const Bytes* expect = nullptr;
    Source from = file;
    bool warning = false;
  };
  const Case cases[] = {
      {"the pack before the archive and the loose file", "1000000000000001", true, false, &seg1, nullptr, nullptr,
       false, true, &pack_spv, pack},
      {"the archive before a loose file written later", "1000000000000002", false, false, &seg1, nullptr, nullptr,
       false, true, &seg1, archive},
      {"a loose file at open is newer than its archived copy", "1000000000000003", false, false, &seg1, nullptr,
       nullptr, true, false, &loose, file},
      {"000002.pack over 000001.pack", "1000000000000004", false, false, &seg1, &seg2, nullptr, false, false, &seg2,
       archive},
      {"1.pack and 00000a.pack are not segments", "1000000000000005", false, false, nullptr, nullptr, &ignored, true,
       false, &loose, file},
      {"a corrupt pack frame falls through silently", "1000000000000006", true, true, nullptr, nullptr, nullptr, true,
       false, &loose, file},
      {"a corrupt archived frame falls through with a warning", "1000000000000007", false, false, &corrupt, nullptr,
       nullptr, false, true, &loose, file, true},
  };
  CacheFolder f("pack-order");
  spack::Pack pk, s1, s2, bad;
  for (const Case& c : cases) {
    f.row(c.key);
    if (c.in_pack) {
      spack::Entry e = f.pack_entry(c.key, pack_spv);
      if (c.pack_corrupt) e.frame = corrupt;
      pk.entries.push_back(e);
    }
    // The corrupt case is recognised by address, not by content. Its entry gets a stated size that
    // is a multiple of four, so it is listed at open and fails only when it is decompressed.
    auto seg_entry = [&](const Bytes* b) {
      spack::Entry e = spack::entry(c.key, *b);
      if (b == &corrupt) {
        e.frame = corrupt;
        e.spirv_size = 64;
      }
      return e;
    };
    if (c.in_seg1) s1.entries.push_back(seg_entry(c.in_seg1));
    if (c.in_seg2) s2.entries.push_back(seg_entry(c.in_seg2));
    if (c.in_ignored) bad.entries.push_back(seg_entry(c.in_ignored));
    if (c.loose_at_open) f.loose(c.key, loose);
  }
  f.write(f.pack_path(), spack::write(pk));
  f.write(f.segment_path("000001.pack"), spack::write(s1));
  f.write(f.segment_path("000002.pack"), spack::write(s2));
  // Segment names are six decimal digits. These two hold valid entries for a key whose loose file
  // differs, so reading either would show.
  f.write(f.segment_path("1.pack"), spack::write(bad));
  f.write(f.segment_path("00000a.pack"), spack::write(bad));
  LogCapture log;
  ShaderCache cache(shadertest::quiet_settings());
  ASSERT_TRUE(cache.open(f.dir()));
  // The keys ending in 1, 2, 3, 4 and 7 make five; the one in both segments counts once. The loose
  // files at open belong to 3, 5 and 6, and only 3 has an archived copy to be newer than.
  EXPECT_EQ(log.count("shader archive: 5 shaders in 2 segment(s) (0 MiB of SPIR-V in 0 MiB); 3 loose .spv file(s), 1 "
                      "of them newer than their archived copy"),
            1u);
  for (const Case& c : cases) {
    // Written after open() has compared loose files with the archive, so it does not outrank an
    // archived copy and serves only as the fallback.
    if (c.loose_after_open) f.loose(c.key, loose);
    const shader_cache::ShaderCache::ReadCounts before = cache.read_counts();
    const ShaderInfo* info = cache.load_stub(c.key);
    ASSERT_NE(info, nullptr) << c.name;
    EXPECT_EQ(info->spirv, words_of(*c.expect)) << c.name;
    const shader_cache::ShaderCache::ReadCounts after = cache.read_counts();
    // Exactly one counter moves per lookup. A frame that fails to decompress is not counted for
    // its source; the file that replaces it is.
    EXPECT_EQ(after.pack - before.pack, c.from == pack ? 1u : 0u) << c.name;
    EXPECT_EQ(after.archive - before.archive, c.from == archive ? 1u : 0u) << c.name;
    EXPECT_EQ(after.file - before.file, c.from == file ? 1u : 0u) << c.name;
    // Only a broken archived frame is reported; a broken pack frame is passed over without this
    // line.
    EXPECT_EQ(log.count("shader archive: " + c.key + " does not decompress: its loose .spv is tried"),
              c.warning ? 1u : 0u)
        << c.name;
  }
}

TEST(ShaderPackFiles, ABrokenSegmentIsSkippedAndTheSwitchesTurnReadingOff) {
  const Bytes spv = fixture_bytes("per_vertex.vert");
  CacheFolder f("pack-switches");
  f.row(kA);
  f.write(f.pack_path(), spack::write_entries({f.pack_entry(kA, spv)}));
  f.write(f.segment_path("000001.pack"), spack::write_entries({spack::entry(kB, spv)}));
  spack::Pack broken;
  broken.entries = {spack::entry(kB, spv)};
  // Bytes after the table make a segment unreadable, just as they do a preload pack.
  broken.trailing = {1, 2};
  f.write(f.segment_path("000002.pack"), spack::write(broken));
  {
    LogCapture log;
    ShaderCache cache(shadertest::quiet_settings());
    ASSERT_TRUE(cache.open(f.dir()));
    EXPECT_EQ(log.count("shader archive: 000002.pack is not a segment this runtime reads: skipped"), 1u);
    // The good segment is still used although its neighbour was skipped. Its one shader is kB,
    // which has no row in the table, so the count is of entries and not of usable records.
    EXPECT_EQ(log.count("shader archive: 1 shaders in 1 segment(s) (0 MiB of SPIR-V in 0 MiB), 1 unreadable "
                        "segment(s) skipped; 0 loose .spv file(s), 0 of them newer than their archived copy"),
              1u);
  }
  zolt::nvn::shader_cache::ShaderCacheSettings off = shadertest::quiet_settings();
  off.pack = false;
  off.archive = false;
  LogCapture log;
  ShaderCache cache(off);
  ASSERT_TRUE(cache.open(f.dir()));
  EXPECT_EQ(log.count("shader pack"), 0u);
  EXPECT_EQ(log.count("shader archive"), 0u);
  // kA exists only in the pack, so with both switches off nothing is left to load.
  EXPECT_EQ(cache.load_stub(kA), nullptr);
  // There is no loose file for kA, so this counter includes an attempt that found nothing.
  EXPECT_EQ(cache.read_counts().file, 1u);
}

// The rows fit this rule: write when at least 32 listed shaders are missing, or at least one in
// fifty. 1 of 50 starts the writer and 1 of 51 does not; 31 of 10000 is too few by either measure.
// With none missing it never starts, not even for an empty list.
TEST(ShaderPackWriter, ItsStartRule) {
  const struct {
    uint64_t missing, listed;
    bool starts;
  } rows[] = {
      {32, 10000, true}, {31, 10000, false}, {1, 50, true}, {1, 51, false}, {0, 0, false}, {0, 10, false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(shader_cache::pack::writer_starts(r.missing, r.listed), r.starts) << r.missing << " of " << r.listed;
}

// The new pack holds, in order-file order, the old pack's frame and the
// archived frame as stored and the loose file compressed; a key without a
// row is skipped. The next start reads every key from it.
TEST(ShaderPackWriter, WritesTheNextRunsPackInFirstUseOrder) {
  const std::string kC = "00000000000000cc", kD = "00000000000000dd";
  const Bytes a = fixture_bytes("per_vertex.vert"), b = fixture_bytes("interface.frag"),
              c = fixture_bytes("c2.frag");
  CacheFolder f("pack-writer");
  f.row(kA);
  f.row(kB);
  f.row(kC);
  // The old pack has kB, the archive has kA and kC is loose: one key for each way the writer can
  // get a frame.
  const spack::Entry old = f.pack_entry(kB, b);
  const spack::Entry archived = spack::entry(kA, a);
  f.write(f.pack_path(), spack::write_entries({old}));
  f.write(f.segment_path("000001.pack"), spack::write_entries({archived}));
  f.loose(kC, c);
  f.loose(kD, c);  // no row: skipped
  // Not in sorted order, so a writer that sorted its keys would fail the comparison below.
  f.order({kC, kD, kB, kA});
  {
    LogCapture log;
    ShaderCache cache(f.settings(2));
    ASSERT_TRUE(cache.open(f.dir()));
    // The writer works in the background after open() returns, so its last log line has to be
    // waited for.
    ASSERT_TRUE(shadertest::eventually([&] { return log.count("shader pack: wrote preload.pack.new") == 1; }));
    // kC, kD and kA are the three not in the pack. kD is counted here although it has no row, and
    // is only skipped while writing.
    EXPECT_EQ(log.count("shader pack: writing preload.pack.new (4 shaders of the order file, 3 not in preload.pack "
                        "yet)"),
              1u);
    // The 2 covers both frames copied as stored, the one from the archive as well as the one from
    // the old pack.
    EXPECT_EQ(log.count("shaders (2 from preload.pack, 1 compressed, 1 skipped), 0 MiB of SPIR-V in 0 MiB; it is used "
                        "from the next start"),
              1u);
    // The writer works under the .tmp name; once it has finished, only the .new file remains.
    EXPECT_FALSE(std::filesystem::exists(f.pack_path(".tmp")));
  }
  const std::optional<spack::Read> r = spack::read(fixtures::bytes_of(shadertest::read_all(f.pack_path(".new"))));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->version, 1u);
  ASSERT_EQ(r->entries.size(), 3u);
  const std::string keys[] = {kC, kB, kA};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r->entries[i].key, keys[i]);
    // Without the current row hash the next start would refuse the entry as translated again.
    EXPECT_EQ(r->entries[i].row_hash, f.row_hash(keys[i]));
  }
  EXPECT_EQ(r->entries[0].spirv_size, c.size());
  // Equal frames show that the stored bytes were copied, not decompressed and compressed again.
  EXPECT_EQ(r->entries[1].frame, old.frame);
  EXPECT_EQ(r->entries[2].frame, archived.frame);
  // The first frame follows directly on the 32-byte header.
  EXPECT_EQ(r->entries[0].offset, 32u);

  // Renamed over the old pack at the next start; every key comes from it.
  LogCapture log;
  ShaderCache next(shadertest::quiet_settings());
  ASSERT_TRUE(next.open(f.dir()));
  EXPECT_FALSE(std::filesystem::exists(f.pack_path(".new")));
  EXPECT_EQ(log.count("shader pack: preload.pack has 3 shaders"), 1u);
  // Takes away the only other source of kC, so the lookup below has to be served by the pack.
  std::filesystem::remove(f.dir() + "/" + kC + ".spv");
  for (const auto& [key, spv] : {std::pair{kA, a}, std::pair{kB, b}, std::pair{kC, c}}) {
    const ShaderInfo* info = next.load_stub(key);
    ASSERT_NE(info, nullptr) << key;
    EXPECT_EQ(info->spirv, words_of(spv)) << key;
  }
  EXPECT_EQ(next.read_counts().pack, 3u);
  EXPECT_EQ(next.read_counts().file, 0u);
}

// Stops the cache at a known point, after the first key and before the second, and checks that no
// partial pack is left and the old one is untouched.
TEST(ShaderPackWriter, StoppingWhileItCopiesLeavesTheOldPack) {
  CacheFolder f("pack-writer-stop");
  const Bytes spv = fixture_bytes("per_vertex.vert");
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    keys.push_back("000000000000010" + std::to_string(i));
    f.row(keys.back());
    f.loose(keys.back(), spv);
  }
  // One of the three keys is already packed; the two missing ones are more than one in fifty, so
  // the writer starts.
  const Bytes old_pack = spack::write_entries({f.pack_entry(keys[0], spv)});
  f.write(f.pack_path(), old_pack);
  f.order(keys);
  zolt::nvn::shader_cache::ShaderCacheSettings s = f.settings(1);
  std::atomic<bool> reached{false};
  // The hook needs the cache, which is built from the settings that hold the hook. The pointer is
  // therefore filled in after construction, but before open() starts the writer that calls it.
  ShaderCache* running = nullptr;
  // Holds the writer at index 1 until a stop has been requested; without the wait it could finish
  // the pack before stop() is called.
  s.before_pack_key = [&](size_t index) {
    if (index != 1) return;
    reached = true;
    shadertest::eventually([&] { return zolt::nvn::shader_cache::ShaderCacheAccess::stopping(*running); });
  };
  LogCapture log;
  ShaderCache cache(s);
  running = &cache;
  ASSERT_TRUE(cache.open(f.dir()));
  // Makes sure the writer is in the middle of its work before stop() is called.
  ASSERT_TRUE(shadertest::eventually([&] { return reached.load(); }));
  cache.stop();
  // Checked straight after stop(), with no waiting: by the time it returns, the temporary file
  // must have been removed.
  EXPECT_FALSE(std::filesystem::exists(f.pack_path(".tmp")));
  EXPECT_FALSE(std::filesystem::exists(f.pack_path(".new")));
  EXPECT_EQ(fixtures::bytes_of(shadertest::read_all(f.pack_path())), old_pack);
  // Being stopped is not an error, so the failure line must not appear.
  EXPECT_EQ(log.count("writing preload.pack.new failed"), 0u);
}

TEST(ShaderPackWriter, AnOrderListWithoutRowsWritesNothingAndWarns) {
  CacheFolder f("pack-writer-norows");
  // kA has SPIR-V but no row, and kB has neither, so every listed key is skipped and no entry is
  // left to write.
  f.loose(kA, fixture_bytes("per_vertex.vert"));
  f.order({kA, kB});
  LogCapture log;
  ShaderCache cache(f.settings(1));
  ASSERT_TRUE(cache.open(f.dir()));
  // A pack without entries counts as a failed write and is logged as one; it must not replace a
  // usable pack at the next start.
  ASSERT_TRUE(shadertest::eventually([&] { return log.count("shader pack: writing preload.pack.new failed (error ") == 1; }));
  cache.stop();
  EXPECT_FALSE(std::filesystem::exists(f.pack_path(".tmp")));
  EXPECT_FALSE(std::filesystem::exists(f.pack_path(".new")));
}

}  // namespace
