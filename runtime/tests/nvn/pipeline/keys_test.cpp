// The key file and its records without a GPU: the digest, the file format
// through a round trip, damaged files and their repair, the seed merge by
// digest with the cap, the record checks that keep impossible state away
// from Vulkan, and the graphics key's record.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "guest/kit.h"
#include "nvn/pipeline/pipeline_keys.h"
#include "nvn/shader_cache/record.h"
#include "nvn/pipeline/prewarm_fixture.h"

namespace pipeline = zolt::nvn::pipeline;

namespace prewarmtest {
namespace {

namespace fs = std::filesystem;

// Writes, damages and reloads pipeline key files, and checks what ends up in the store, on disk
// and in the log. The tests share one process-wide store, so the fixture points it at a temporary
// folder and takes its mutex around each use; the helpers lock for themselves and must not be
// called with the mutex held. append writes records to the key file, load empties the store and
// reads that file and then the seed, and stored lists the result. A file is a 16-byte header
// followed by records of fixed size, which is what the size checks count. The digest and
// key-to-record tests need no file.
class KeyFile : public ::testing::Test {
 protected:
  // The seed's path goes in through the configuration, the key file's straight into the store.
  // Clearing the store also closes a key file still open from before, so appends cannot go on into
  // it.
  void SetUp() override {
    dir_ = temp_dir("keys");
    keys_ = dir_ + "/pipeline_keys.bin";
    seed_ = dir_ + "/pipeline_seed.nxpk";
    zolt::config_set("nvn", "pipeline_seed", seed_.c_str());
    std::lock_guard hold(pipeline::prewarm_store().mu);
    pipeline::clear_store_locked();
    pipeline::prewarm_store().key_path = keys_;
  }
  // A cap of 0 brings back kRecordCap; otherwise the small cap one test sets would carry over into
  // the test that fills the store to the real one.
  void TearDown() override {
    pipeline::detail::set_record_cap(0);
    std::lock_guard hold(pipeline::prewarm_store().mu);
    pipeline::clear_store_locked();
    pipeline::prewarm_store().key_path.clear();
  }
  // Loads the key file and the seed into an empty store.
  size_t load() {
    std::lock_guard hold(pipeline::prewarm_store().mu);
    // Without this, load_file would skip the records whose digests the store still knows, and
    // nothing would show what the file holds.
    pipeline::clear_store_locked();
    pipeline::load_file();
    // Counts only what the seed added, so tests expect 0 here even when the key file supplied
    // records.
    return pipeline::merge_seed_locked();
  }
  std::vector<pipeline::Rec> stored() {
    std::lock_guard hold(pipeline::prewarm_store().mu);
    // Graphics records come first, then compute ones, whatever their order in the file. A
    // comparison with file order works only if the compute records were written last.
    std::vector<pipeline::Rec> all = pipeline::prewarm_store().graphics;
    all.insert(all.end(), pipeline::prewarm_store().compute.begin(), pipeline::prewarm_store().compute.end());
    return all;
  }
  void append(const std::vector<pipeline::Rec>& recs) {
    std::lock_guard hold(pipeline::prewarm_store().mu);
    pipeline::append_records(recs.data(), recs.size());
  }
  std::string dir_, keys_, seed_;
};

TEST(Digest, GoldenValues) {
  pipeline::Rec zero;
  pipeline::Rec pattern;
  pattern.vs_key = 0x0123456789abcdefull;
  pattern.fs_key = 0xfedcba9876543210ull;
  // The cast wraps after 255, so the pattern starts again at 0 from index 256.
  for (size_t i = 0; i < sizeof pattern.state; ++i) pattern.state[i] = static_cast<uint8_t>(i);
  pipeline::Rec compute;
  compute.vs_key = pipeline::kComputeMarker;
  compute.fs_key = 0x42;
  compute.gs_key = 7;
  // Loading and the seed merge find duplicates by digest, so fixed results here expose a change in
  // what counts as the same record.
  EXPECT_EQ(pipeline::digest_of(zero), 0x6be0d384e91c19c3ull);
  EXPECT_EQ(pipeline::digest_of(pattern), 0x942b2ab108641213ull);
  EXPECT_EQ(pipeline::digest_of(compute), 0x41ba38d62606824eull);
}

TEST_F(KeyFile, RoundTripInOrderAndASecondLoadAddsNothing) {
  std::vector<pipeline::Rec> recs;
  for (uint64_t i = 1; i <= 5; ++i) recs.push_back(graphics_rec(i, i * 16));
  pipeline::Rec c;
  c.vs_key = pipeline::kComputeMarker;
  c.fs_key = 0xabc;
  c.gs_key = 99;
  recs.push_back(c);
  // Split in two so that the second append has to continue the file: six records after a single
  // header give 16 + 6 records in bytes.
  append({recs.begin(), recs.begin() + 2});
  append({recs.begin() + 2, recs.end()});
  EXPECT_EQ(fs::file_size(keys_), 16 + 6 * sizeof(pipeline::Rec));
  load();
  const std::vector<pipeline::Rec> got = stored();
  ASSERT_EQ(got.size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(std::memcmp(&got[i], &recs[i], sizeof(pipeline::Rec)), 0) << i;
  {
    std::lock_guard hold(pipeline::prewarm_store().mu);
    EXPECT_EQ(pipeline::prewarm_store().loaded, 6u);
    pipeline::load_file();  // every digest known
    EXPECT_EQ(pipeline::prewarm_store().graphics.size() + pipeline::prewarm_store().compute.size(), 6u);
    // The shader index points at the records of each key number.
    ASSERT_EQ(pipeline::prewarm_store().shader_index.count(3), 1u);
    // Key 3 is the vertex key of the third graphics record, hence position 2 counted from 0. The
    // fragment keys are multiples of 16, from 16 to 80, so none of them adds an entry for 3.
    EXPECT_EQ(pipeline::prewarm_store().shader_index.at(3), std::vector<size_t>{2});
  }
}

TEST_F(KeyFile, ATrailingPartOfARecordIsIgnoredAndCutBeforeTheNextAppend) {
  const std::vector<pipeline::Rec> first = {graphics_rec(1, 2), graphics_rec(3, 4)};
  append(first);
  // An append cut short: 100 bytes of a third record.
  {
    // The inner scope closes the stream, so the 100 bytes are in the file before load reads it.
    std::ofstream out(keys_, std::ios::binary | std::ios::app);
    out << std::string(100, 'x');
  }
  EXPECT_EQ(load(), 0u);
  EXPECT_EQ(stored().size(), 2u);
  const pipeline::Rec later = graphics_rec(5, 6);
  append({later});
  // Had the partial bytes stayed, the file would be 100 bytes longer and the new record would
  // start off its boundary, unreadable for the next load.
  EXPECT_EQ(fs::file_size(keys_), 16 + 3 * sizeof(pipeline::Rec));
  load();
  const std::vector<pipeline::Rec> got = stored();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::memcmp(&got[2], &later, sizeof later), 0);
}

TEST_F(KeyFile, BadHeadersAreMovedAsideOrLeftAlone) {
  // Each case holds something other than the start of a current header, so the file is kept as
  // .bad. The last is only 10 bytes long, yet its foreign magic sets it apart from a header of
  // this build that was cut short.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"state size 281", header(281) + std::string(sizeof(pipeline::Rec), '\0')},
      {"wrong magic", std::string("NXPKEYS2") + header(280).substr(8)},
      {"shorter than a header, another magic", std::string("NXPKEYS2") + std::string(2, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's .bad, so that the one read below can only come from this load.
    fs::remove(keys_ + ".bad");
    write_bytes(keys_, c.bytes);
    write_bytes(seed_, c.bytes);
    zolt::test::LogCapture log;
    EXPECT_EQ(load(), 0u);
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(log.count(keys_ + " is not a key file of this build (the record layout changed): ignored, a new one "
                                "is started"),
              1u);
    // The same bytes as a seed are reported without the words about a new file, since a seed is
    // only read.
    EXPECT_EQ(log.count(seed_ + " is not a key file of this build (the record layout changed): ignored"), 1u);
    // The own file survives under another name; the seed is never touched.
    EXPECT_FALSE(fs::exists(keys_));
    EXPECT_EQ(read_bytes(keys_ + ".bad"), c.bytes);
    EXPECT_EQ(read_bytes(seed_), c.bytes);
    // The next append starts a new file with a header.
    const pipeline::Rec r = graphics_rec(7, 8);
    append({r});
    // The append after a rejected load has to write the header itself, as the old file is no
    // longer there under its name.
    EXPECT_EQ(read_bytes(keys_).substr(0, 16), header(280));
    EXPECT_EQ(fs::file_size(keys_), 16 + sizeof(pipeline::Rec));
    fs::remove(seed_);
    fs::remove(keys_);
  }
}

// An empty file, or one holding only the start of this build's header (a
// first append killed early), is a bad key file: said so, deleted (nothing
// in it to keep), and the next append writes a header. The same seed file
// is said so without the ending and stays.
TEST_F(KeyFile, AnEmptyOrCutShortHeaderIsABadKeyFile) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"empty", ""}, {"part of this build's header", header(280).substr(0, 10)}};
  // Both files get the same bytes, which shows the two treatments side by side: the key file goes,
  // with no .bad left behind, and the seed keeps its contents.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(keys_, c.bytes);
    write_bytes(seed_, c.bytes);
    zolt::test::LogCapture log;
    EXPECT_EQ(load(), 0u);
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(log.count(keys_ + " is not a key file of this build (the record layout changed): ignored, a new one "
                                "is started"),
              1u);
    EXPECT_EQ(log.count(seed_ + " is not a key file of this build (the record layout changed): ignored"), 1u);
    EXPECT_FALSE(fs::exists(keys_));
    EXPECT_FALSE(fs::exists(keys_ + ".bad"));
    EXPECT_EQ(read_bytes(seed_), c.bytes);
    std::vector<pipeline::Rec> read;
    EXPECT_FALSE(pipeline::read_key_file(seed_, read, false));
    const pipeline::Rec r = graphics_rec(7, 8);
    append({r});
    EXPECT_EQ(read_bytes(keys_).substr(0, 16), header(280));
    EXPECT_EQ(fs::file_size(keys_), 16 + sizeof(pipeline::Rec));
    fs::remove(keys_);
    fs::remove(seed_);
  }
}

TEST_F(KeyFile, ATornHeaderIsWrittenAgainBeforeRecordsFollow) {
  write_bytes(keys_, header(280).substr(0, 7));
  const pipeline::Rec r = graphics_rec(1, 2);
  // No load runs before this, so the append alone has to notice the 7 bytes. The exact size shows
  // the header was written over them; a header added after them would leave the file 7 bytes
  // longer.
  append({r});
  EXPECT_EQ(fs::file_size(keys_), 16 + sizeof(pipeline::Rec));
  load();
  ASSERT_EQ(stored().size(), 1u);
}

TEST_F(KeyFile, SeedMergesByDigestAfterTheKeyFile) {
  append({graphics_rec(1, 2), graphics_rec(3, 4)});
  // All known: nothing added, the key file untouched.
  write_bytes(seed_, header(280) + as_bytes({graphics_rec(3, 4), graphics_rec(1, 2)}));
  const auto size = fs::file_size(keys_);
  EXPECT_EQ(load(), 0u);
  EXPECT_EQ(fs::file_size(keys_), size);
  // New ones are added and appended in seed order.
  write_bytes(seed_, header(280) + as_bytes({graphics_rec(9, 9), graphics_rec(1, 2), graphics_rec(8, 8)}));
  // Of the three seed records 1 is known already, so 9 and 8 are added. They are also written to
  // the key file, which grows from two records to four.
  EXPECT_EQ(load(), 2u);
  EXPECT_EQ(fs::file_size(keys_), 16 + 4 * sizeof(pipeline::Rec));
  // The second load reads the merged records from the key file itself; the seed is still there but
  // has nothing new left to add.
  load();
  const std::vector<pipeline::Rec> got = stored();
  ASSERT_EQ(got.size(), 4u);
  // The seed's records follow the two from the key file and keep the seed's order, 9 before 8,
  // rather than being sorted.
  EXPECT_EQ(got[2].vs_key, 9u);
  EXPECT_EQ(got[3].vs_key, 8u);
  EXPECT_TRUE(fs::exists(seed_));
}

TEST_F(KeyFile, TheCapHoldsForTheFileTheStoreAndTheSeed) {
  // Has to be set before the append, so that the limit applies from the first write on.
  pipeline::detail::set_record_cap(10);
  std::vector<pipeline::Rec> recs;
  for (uint64_t i = 1; i <= 11; ++i) recs.push_back(graphics_rec(i, 1));
  append(recs);
  std::vector<pipeline::Rec> read;
  EXPECT_TRUE(pipeline::read_key_file(keys_, read, true));
  EXPECT_EQ(read.size(), 10u);
  write_bytes(seed_, header(280) + as_bytes({graphics_rec(100, 1)}));
  // The seed's record is new, but the store is already full with ten, so it is not taken.
  EXPECT_EQ(load(), 0u);
  EXPECT_EQ(stored().size(), 10u);
}

TEST_F(KeyFile, AFileOfMoreThanTheRealCapLoadsTheCap) {
  {
    std::ofstream out(keys_, std::ios::binary);
    out << header(280);
    // One buffer serves every chunk and only vs_key is rewritten. That number must differ in each
    // record, since records with equal digests would be merged and the cap never reached.
    std::vector<pipeline::Rec> chunk(10000, graphics_rec(1, 2));
    for (uint64_t first = 0; first < pipeline::kRecordCap + 1; first += chunk.size()) {
      // Shortens the last chunk so that exactly kRecordCap + 1 records are written. The keys run
      // on across chunks: the first holds 1 to 10000 and the second starts at 10001.
      const size_t n = std::min<uint64_t>(chunk.size(), pipeline::kRecordCap + 1 - first);
      for (size_t i = 0; i < n; ++i) chunk[i].vs_key = first + i + 1;
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n * sizeof(pipeline::Rec)));
    }
  }
  write_bytes(seed_, header(280) + as_bytes({graphics_rec(0x7777777, 1)}));
  EXPECT_EQ(load(), 0u);  // a seed merged after a full store adds nothing
  std::lock_guard hold(pipeline::prewarm_store().mu);
  EXPECT_EQ(pipeline::prewarm_store().graphics.size(), pipeline::kRecordCap);
  // Keys count from 1 in file order, so a last key equal to the cap means the first records were
  // kept and the extra one at the end was dropped.
  EXPECT_EQ(pipeline::prewarm_store().graphics.back().vs_key, pipeline::kRecordCap);
  // Closes the large file before it is removed, and frees its records.
  pipeline::clear_store_locked();
  fs::remove(keys_);
}

TEST_F(KeyFile, ImpossibleRecordsAreDroppedAtLoadWithOneWarning) {
  const pipeline::Rec good = graphics_rec(1, 2);
  // Each function spoils one field of an otherwise good key, so a refusal can be put down to that
  // field. Counts matter because they bound loops over fixed arrays: attrs has room for 16
  // entries, and a count of 17 would run past it.
  const struct {
    const char* name;
    void (*spoil)(pipeline::GraphicsKey&);
  } cases[] = {
      {"colour count 200", [](pipeline::GraphicsKey& k) { k.color_count = 200; }},
      {"attribute count 17", [](pipeline::GraphicsKey& k) { k.attr_count = 17; }},
      {"binding 16", [](pipeline::GraphicsKey& k) { k.attrs[0].binding = 16; }},
      {"3 samples", [](pipeline::GraphicsKey& k) { k.samples = 3; }},
      {"topology 99", [](pipeline::GraphicsKey& k) { k.topology = 99; }},
      {"polygon mode 7", [](pipeline::GraphicsKey& k) { k.polygon_mode = 7; }},
      {"blend factor 40", [](pipeline::GraphicsKey& k) { k.src_alpha[0] = 40; }},
      {"blend op 9", [](pipeline::GraphicsKey& k) { k.color_op[0] = 9; }},
      {"unknown colour format", [](pipeline::GraphicsKey& k) { k.color_formats[0] = 0x7fff0000; }},
      {"unknown attribute format", [](pipeline::GraphicsKey& k) { k.attrs[1].format = 5000; }},
      {"a colour format as depth", [](pipeline::GraphicsKey& k) { k.depth_format = VK_FORMAT_R8G8B8A8_UNORM; }},
      {"33 patch points", [](pipeline::GraphicsKey& k) { k.patch_points = 33; }},
  };
  std::vector<pipeline::Rec> recs = {good};
  for (const auto& c : cases) {
    pipeline::GraphicsKey k = key_of(good);
    c.spoil(k);
    pipeline::Rec bad = good;
    // Copies only the part of the key that a record stores as state. The stage keys stay those of
    // the good record, so they cannot be the reason for the refusal.
    std::memcpy(bad.state, reinterpret_cast<const uint8_t*>(&k) + pipeline::kKeyBodyOffset, pipeline::kKeyBodyBytes);
    EXPECT_FALSE(pipeline::record_usable(bad)) << c.name;
    recs.push_back(bad);
  }
  pipeline::Rec no_shader;
  no_shader.vs_key = pipeline::kComputeMarker;  // a compute record without its shader
  recs.push_back(no_shader);
  // The unspoiled record has to pass, or the refusals above would prove nothing.
  EXPECT_TRUE(pipeline::record_usable(good));
  // append does not filter: the bad records reach the file, and it is the load that drops them.
  append(recs);
  zolt::test::LogCapture log;
  load();
  ASSERT_EQ(stored().size(), 1u);
  // One line covers the whole file: twelve spoiled keys and the compute record without a shader
  // make 13.
  EXPECT_EQ(log.count(keys_ + ": " + std::to_string(std::size(cases) + 1) +
                      " records with impossible pipeline state dropped"),
            1u);
}

TEST(RecordOfKey, StageKeysBecomeNumbersAndBadKeysAreRefused) {
  using zolt::nvn::shader_cache::ShaderInfo;
  ShaderInfo vs, fs, gs, bad, tess;
  vs.key = "00000000000000aB";
  fs.key = "0123456789abcdef";
  gs.key = "000000000000000g";
  bad.key = "xyz";
  pipeline::GraphicsKey k{};
  k.vs = &vs;
  k.fs = &fs;
  k.gs = &gs;
  k.color_count = 1;
  pipeline::Rec r;
  ASSERT_TRUE(pipeline::rec_of(k, &r));
  EXPECT_EQ(r.vs_key, 0xabu);
  EXPECT_EQ(r.fs_key, 0x0123456789abcdefull);
  // A bad key is tolerated for the geometry stage, but the vertex stage below is stricter: without
  // a readable key there, no record is made.
  EXPECT_EQ(r.gs_key, 0u);  // not hexadecimal: no shader in that slot
  // The record's state starts at kKeyBodyOffset of the key, so the offset is taken off to find
  // color_count, byte 56 of the whole key.
  EXPECT_EQ(r.state[56 - pipeline::kKeyBodyOffset], 1);
  // The text is rebuilt from the number, padded to 16 digits in lower case, so the capital B of
  // the original key is not kept.
  EXPECT_EQ(pipeline::shader_key_text(r.vs_key), "00000000000000ab");
  k.vs = &bad;
  EXPECT_FALSE(pipeline::rec_of(k, &r));
  // The good vertex shader goes back in first, so that the tessellation stage alone causes the
  // next refusal. Its pointer lies behind the part of the key that a record stores, so a record
  // could not tell such a pipeline from one without tessellation.
  k.vs = &vs;
  k.tes = &tess;
  EXPECT_FALSE(pipeline::rec_of(k, &r));
}

}  // namespace
}  // namespace prewarmtest
