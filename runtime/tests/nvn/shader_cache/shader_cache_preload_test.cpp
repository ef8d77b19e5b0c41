// Preload in first-use order, the order file, and the rescan of rows the
// translator appends while the game runs.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "guest/kit.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache.h"
#include "nvn/shader_cache/shader_cache_packs.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace {

using namespace zolt::nvn::shader_cache;
using shadertest::CacheFolder;
using shadertest::eventually;
using shadertest::fixture_bytes;
using shadertest::Shader;
using zolt::test::LogCapture;
namespace spack = fixtures::spack;

// Seeds run from `first` to `first + n - 1`, so shaders(300, 2) uses 300 and 301. The tests start
// from seeds far enough apart that their ranges do not overlap.
std::vector<Shader> shaders(uint32_t first, size_t n) {
  std::vector<Shader> v;
  for (size_t i = 0; i < n; ++i) v.emplace_back(first + static_cast<uint32_t>(i));
  return v;
}

std::vector<std::string> keys_of(const std::vector<Shader>& v) {
  std::vector<std::string> keys;
  for (const Shader& s : v) keys.push_back(s.key);
  return keys;
}

// Translated shaders: a row and a loose file each.
void translate(CacheFolder& f, const std::vector<Shader>& v) {
  // The row's resources column stays empty. Callers do this before they open a cache, so the table
  // and the files are already there at open().
  for (const Shader& s : v) {
    f.row(s.key);
    f.loose(s.key, fixture_bytes("per_vertex.vert"));
  }
}

// `n` translated shaders, listed in the order file in their order.
std::vector<Shader> listed(CacheFolder& f, uint32_t first, size_t n) {
  // The order file has to exist before open(), which is when the preload picks up its list. A
  // cache opened without one preloads nothing.
  std::vector<Shader> v = shaders(first, n);
  translate(f, v);
  f.order(keys_of(v));
  return v;
}

TEST(ShaderPreload, WorkerCountsAndTheOrderList) {
  const std::vector<Shader> v = shaders(300, 2);
  CacheFolder f("preload-list");
  translate(f, v);
  // Repeats, empty lines and anything but a key are not listed.
  f.order({v[0].key, v[1].key, v[0].key, "", "../spirv/" + v[0].key, "0123456789ABCDEF", v[1].key + "\r"});
  // A request for 40 threads is cut to 16, 1 is taken as it is, and 0 starts no preload at all.
  const struct {
    int64_t threads;
    std::string line;  // "" when no preload starts
  } rows[] = {
      {40, "on 16 threads"},
      {1, "on 1 threads"},
      {0, ""},
  };
  for (const auto& r : rows) {
    // An earlier round may have left a new pack behind. Without this removal the last round, which
    // expects none, would fail on that leftover.
    std::filesystem::remove(f.pack_path(".new"));
    LogCapture log;
    ShaderCache cache(f.settings(r.threads));
    ASSERT_TRUE(cache.open(f.dir()));
    if (!r.line.empty()) {
      // Seven lines go into the order file and two shaders come out: the path, the upper-case text
      // and the empty line are dropped, and the repeats of both keys add nothing.
      EXPECT_EQ(log.count("shader preload: 2 shaders from " + f.order_path() + " " + r.line), 1u) << r.threads;
      EXPECT_EQ(cache.preload_state().listed, 2u);
      ASSERT_TRUE(eventually([&] { return cache.preload_state().running == 0; }));
      // No lookup claims a copy in this test, so both preloaded shaders are still held once the
      // workers have ended.
      EXPECT_EQ(cache.preload_state().held, 2u);
      // The last worker logs just after it stops counting as running.
      ASSERT_TRUE(eventually([&] { return log.count("shader preload: done after ") == 1u; }));
      EXPECT_EQ(log.count("(0 .spv reads from preload.pack, 0 from the shader archive, 2 from separate files so far)"),
                1u);
    }
    // The checks for absence come after stop(), when no background work is left that could still
    // log or write a pack.
    cache.stop();
    if (r.line.empty()) {
      // No pack either, although there is none yet.
      EXPECT_EQ(log.count("shader preload"), 0u);
      EXPECT_EQ(log.count("shader pack"), 0u);
      EXPECT_FALSE(std::filesystem::exists(f.pack_path(".new")));
      EXPECT_EQ(cache.preload_state().running, 0);
    }
  }
}

TEST(ShaderPreload, ALookupOfAKeyInFlightWaitsAndReadsOnce) {
  CacheFolder f("preload-inflight");
  const std::vector<Shader> v = listed(f, 310, 1);
  zolt::nvn::shader_cache::ShaderCacheSettings s = f.settings(1);
  s.pack = false;
  std::mutex mu;
  std::condition_variable cv;
  bool in_hook = false, go = false;
  // The hook runs on the preload worker and parks it with its key in flight. It uses `mu`, `cv`
  // and both flags by reference, so they are declared ahead of the cache and outlive it. The 20 s
  // limit lets the worker go even if the test gives up early.
  s.before_preload = [&](const std::string&) {
    std::unique_lock lock(mu);
    in_hook = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return go; });
  };
  ShaderCache cache(s);
  ASSERT_TRUE(cache.open(f.dir()));
  {
    std::unique_lock lock(mu);
    // The lookup may start only once the worker sits in the hook. Started sooner, it could reach
    // the key first and read the file itself, and nobody would wait.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return in_hook; }));
  }
  const ShaderInfo* found = nullptr;
  std::thread lookup([&] { found = cache.find(v[0].code.data(), v[0].control.data()); });
  // A waiting count of 1 shows that the lookup has met the key in flight and is blocked on it;
  // only then is the worker released.
  ASSERT_TRUE(eventually([&] { return cache.preload_state().waiting == 1; }));
  {
    // `go` changes under the mutex, so the worker cannot test it, miss the notify and then sleep
    // until its time limit.
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  // `found` is a plain pointer written by the other thread; the join makes it fit to read here.
  lookup.join();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->stage, shader_cache::ShaderStage::vertex);
  // One file read served both sides, and the lookup took the copy over, so none stays held.
  EXPECT_EQ(cache.read_counts().file, 1u);
  EXPECT_EQ(cache.preload_state().held, 0u);
}

TEST(ShaderPreload, AFullBudgetStallsTheWorkersUntilALookupOrStop) {
  CacheFolder f("preload-budget");
  const std::vector<Shader> v = listed(f, 320, 8);
  zolt::nvn::shader_cache::ShaderCacheSettings s = f.settings(2);
  s.pack = false;
  // A budget of 1 is used up by the first copy held, whatever the size of the shader.
  s.preload_budget = 1;
  ShaderCache cache(s);
  ASSERT_TRUE(cache.open(f.dir()));
  // Nothing in flight would also be true before the workers take their first key, so at least one
  // held copy is asked for as well.
  auto quiet = [&] {
    const shader_cache::ShaderCache::PreloadState st = cache.preload_state();
    return st.in_flight == 0 && st.held >= 1;
  };
  ASSERT_TRUE(eventually(quiet));
  const size_t taken = cache.preload_state().taken;
  // Both workers may take a key before the first copy fills the budget, hence up to two and not
  // exactly one.
  EXPECT_LE(taken, 2u);
  // A stalled worker still counts as running; it waits for budget and has not ended.
  EXPECT_EQ(cache.preload_state().running, 2);

  // Claiming a preloaded copy frees budget: a worker takes the next key.
  for (const Shader& sh : v) ASSERT_NE(cache.find(sh.code.data(), sh.control.data()), nullptr);
  // `taken` gets to all 8 keys no matter whether a worker or one of the lookups above reached a
  // shader first.
  EXPECT_TRUE(eventually([&] { return cache.preload_state().taken == v.size(); }));
  EXPECT_GT(cache.preload_state().taken, taken);

  cache.stop();
  EXPECT_EQ(cache.preload_state().running, 0);
}

TEST(ShaderPreload, StopReleasesStalledWorkers) {
  CacheFolder f("preload-stall");
  const std::vector<Shader> v = listed(f, 330, 6);
  // The pack stays switched on here, unlike in the budget test, because the checks at the end look
  // at what its writer leaves behind.
  zolt::nvn::shader_cache::ShaderCacheSettings s = f.settings(3);
  s.preload_budget = 1;
  LogCapture log;
  ShaderCache cache(s);
  ASSERT_TRUE(cache.open(f.dir()));
  ASSERT_TRUE(eventually([&] { return cache.preload_state().in_flight == 0 && cache.preload_state().held >= 1; }));
  // Three workers can take at most three of the six keys before the budget stalls them, so part of
  // the list is still open when stop() comes.
  EXPECT_LT(cache.preload_state().taken, v.size());
  cache.stop();
  EXPECT_EQ(cache.preload_state().running, 0);
  // The closing line is logged once for the whole preload, not per worker, and also when it is cut
  // short.
  EXPECT_EQ(log.count("shader preload: done after "), 1u);
  // The writer waited for the preload and stopped with it.
  EXPECT_FALSE(std::filesystem::exists(f.pack_path(".new")));
  EXPECT_FALSE(std::filesystem::exists(f.pack_path(".tmp")));
}

TEST(ShaderOrderFile, KeysAreAppendedInBatchesAndTheTailAtStop) {
  const std::vector<Shader> v = shaders(400, 80);
  CacheFolder f("order-batches");
  // These shaders have a loose file but no row in the table, and the lookups below still find
  // them.
  for (const Shader& s : v) f.loose(s.key, fixture_bytes("per_vertex.vert"));
  ShaderCache cache(f.settings(6));  // no order file yet: nothing preloads
  ASSERT_TRUE(cache.open(f.dir()));
  // A file that does not exist counts as 0 bytes. The error_code overload keeps file_size from
  // throwing in that case.
  auto size = [&] {
    std::error_code e;
    const auto n = std::filesystem::file_size(f.order_path(), e);
    return e ? uint64_t{0} : static_cast<uint64_t>(n);
  };
  for (size_t i = 0; i < 77; ++i) ASSERT_NE(cache.find(v[i].code.data(), v[i].control.data()), nullptr);
  // Looked up again: no new line.
  ASSERT_NE(cache.find(v[3].code.data(), v[3].control.data()), nullptr);
  EXPECT_EQ(size(), 0u);  // 77 lines of 17 bytes: 1309 pending
  // The 78th line brings the pending text to 78 * 17 = 1326 bytes and the whole batch is written.
  // The limit thus lies above 1309 bytes and no higher than 1326.
  ASSERT_NE(cache.find(v[77].code.data(), v[77].control.data()), nullptr);
  EXPECT_EQ(size(), 1326u);
  // Key-only records are not noted.
  ASSERT_NE(cache.load_stub(v[79].key), nullptr);
  ASSERT_NE(cache.find(v[78].code.data(), v[78].control.data()), nullptr);
  EXPECT_EQ(size(), 1326u);
  // The 79th line alone is too little for a batch; stop() writes it, which gives 1326 + 17 = 1343
  // bytes.
  cache.stop();
  EXPECT_EQ(size(), 1343u);
  // After the stop nothing is held back.
  ASSERT_NE(cache.find(v[79].code.data(), v[79].control.data()), nullptr);
  EXPECT_EQ(size(), 1360u);
  std::string expected;
  // Lines follow the order of the first full lookups, which is the order of `v`. Had load_stub
  // noted v[79], its key would stand before that of v[78].
  for (const Shader& s : v) expected += s.key + "\n";
  EXPECT_EQ(shadertest::read_all(f.order_path()), expected);

  // No order path: no file.
  CacheFolder g("order-none");
  g.loose(v[0].key, fixture_bytes("per_vertex.vert"));
  ShaderCache none(shadertest::quiet_settings());
  ASSERT_TRUE(none.open(g.dir()));
  ASSERT_NE(none.find(v[0].code.data(), v[0].control.data()), nullptr);
  none.stop();
  EXPECT_FALSE(std::filesystem::exists(g.order_path()));
}

TEST(ShaderRescan, ALineAndAHalf) {
  const std::vector<Shader> v = shaders(500, 2);
  CacheFolder f("rescan-half");
  ShaderCache cache(shadertest::quiet_settings());
  ASSERT_TRUE(cache.open(f.dir()));
  // Both lookups fail first, so that the cache has the two keys down as missing when their rows
  // arrive.
  for (const Shader& s : v) EXPECT_EQ(cache.find(s.code.data(), s.control.data()), nullptr);
  for (const Shader& s : v) f.loose(s.key, fixture_bytes("per_vertex.vert"));
  const std::string table = f.dir() + "/results.tsv";
  // The second row breaks off after 9 of its key's 16 characters, as when a rescan catches the
  // translator in the middle of a write.
  shadertest::append_file(table, v[0].key + "\t\n" + v[1].key.substr(0, 9));
  EXPECT_EQ(cache.rescan(), 1u);
  EXPECT_NE(cache.find(v[0].code.data(), v[0].control.data()), nullptr);
  // The loose file of v[1] is already there, but half a row does not release the key from the
  // missing ones.
  EXPECT_EQ(cache.find(v[1].code.data(), v[1].control.data()), nullptr);
  EXPECT_EQ(cache.rescan(), 0u);  // still unfinished
  // The remaining 7 characters join the 9 already in the table into one row, and its "\r\n" ending
  // is accepted like a plain "\n".
  shadertest::append_file(table, v[1].key.substr(9) + "\t\r\n");
  EXPECT_EQ(cache.rescan(), 1u);
  EXPECT_NE(cache.find(v[1].code.data(), v[1].control.data()), nullptr);
  EXPECT_EQ(cache.rescan(), 0u);
}

TEST(ShaderRescan, AMissingShaderGainsARow) {
  const Shader s(510), other(511);
  CacheFolder f("rescan-missing");
  LogCapture log;
  ShaderCache cache(shadertest::quiet_settings());
  ASSERT_TRUE(cache.open(f.dir()));
  EXPECT_EQ(cache.find(s.code.data(), s.control.data()), nullptr);
  EXPECT_EQ(cache.load_stub(s.key), nullptr);
  EXPECT_EQ(cache.find(other.code.data(), other.control.data()), nullptr);
  // `s` failed both in find and in load_stub but counts once; `other` is the second.
  EXPECT_EQ(cache.missing_count(), 2u);
  const uint64_t epoch = cache.missing_epoch.load();
  f.loose(s.key, fixture_bytes("per_vertex.vert"));
  // A missing shader is not tried again before its row comes.
  EXPECT_EQ(cache.find(s.code.data(), s.control.data()), nullptr);
  f.row(s.key);
  EXPECT_EQ(cache.rescan(), 1u);
  EXPECT_EQ(cache.missing_count(), 1u);
  // The epoch goes up by one for a rescan that turned up a missing shader, so a changed value
  // tells that a failed lookup is worth repeating.
  EXPECT_EQ(cache.missing_epoch.load(), epoch + 1);
  EXPECT_EQ(log.count("shader cache: 1 new record(s), 1 missing shader(s) now translated"), 1u);
  const ShaderInfo* info = cache.find(s.code.data(), s.control.data());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->stage, shader_cache::ShaderStage::vertex);
  EXPECT_NE(cache.load_stub(s.key), nullptr);  // its failure mark went too
  // The key-only record from load_stub does not add to the loaded count.
  EXPECT_EQ(cache.loaded_count(), 1u);
  // Nothing new: no epoch.
  EXPECT_EQ(cache.rescan(), 0u);
  EXPECT_EQ(cache.missing_epoch.load(), epoch + 1);
}

TEST(ShaderRescan, ALoadedKeyAddedAgainNoLongerReadsItsPackCopy) {
  const Shader s(520);
  CacheFolder f("rescan-stale");
  f.row(s.key);
  // The row has to be written before this, since pack_entry hashes the key's current row into the
  // entry.
  f.write(f.pack_path(), spack::write_entries({f.pack_entry(s.key, fixture_bytes("per_vertex.vert"))}));
  ShaderCache cache(shadertest::quiet_settings());
  ASSERT_TRUE(cache.open(f.dir()));
  const ShaderInfo* info = cache.find(s.code.data(), s.control.data());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(cache.read_counts().pack, 1u);
  // The loose file holds a fragment shader and the pack a vertex shader, so the stage of a record
  // shows which copy it was read from.
  f.loose(s.key, fixture_bytes("c2.frag"));
  // The new row has the same text as the first, so its hash still matches the pack entry. It is
  // the arrival of the row, not a changed hash, that puts the pack copy out of use.
  f.row(s.key, "");  // translated again
  // A row for a key that is already loaded does not count as a find.
  EXPECT_EQ(cache.rescan(), 0u);
  // The record handed out earlier stays as it is, at the same address, so pointers that callers
  // keep remain valid.
  EXPECT_EQ(cache.find(s.code.data(), s.control.data()), info);
  EXPECT_EQ(info->stage, shader_cache::ShaderStage::vertex);
  // load_stub makes a fresh read, which now goes to the loose file: the file count rises to 1 and
  // the pack count stays at 1.
  const ShaderInfo* stub = cache.load_stub(s.key);
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->stage, shader_cache::ShaderStage::fragment);
  EXPECT_EQ(cache.read_counts().pack, 1u);
  EXPECT_EQ(cache.read_counts().file, 1u);
}

// A table that was empty at open takes its first appended line as its
// header, so a row's resources column is read, not its key.
TEST(ShaderRescan, AnEmptyTableTakesItsFirstLineAsHeader) {
  const Shader s(530);
  CacheFolder f("rescan-header");
  const std::string table = f.dir() + "/results.tsv";
  // This replaces the header that CacheFolder wrote, and must happen before open().
  shadertest::write_file(table, "");
  LogCapture log;
  ShaderCache cache(shadertest::quiet_settings());
  ASSERT_TRUE(cache.open(f.dir()));
  EXPECT_EQ(cache.find(s.code.data(), s.control.data()), nullptr);
  f.loose(s.key, fixture_bytes("t_cbx_10.frag"));
  shadertest::append_file(table, "key\tstage\tresources\r\n");
  EXPECT_EQ(cache.rescan(), 0u);
  // `resources` is the third column here. Taken from the second, where the folder's usual header
  // has it, the value would be "fragment" and not the texture binding.
  shadertest::append_file(table, s.key + "\tfragment\ttex[c2:12]=s0b3\n");
  EXPECT_EQ(cache.rescan(), 1u);
  const ShaderInfo* info = cache.find(s.code.data(), s.control.data());
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->reflection.bindings.size(), 1u);
  EXPECT_EQ(info->reflection.bindings[0].meaning, shader_cache::BindingMeaning::texture);
  EXPECT_EQ(info->reflection.bindings[0].meaning_index, 2);

  // A late header without the column makes the table unusable, as at open.
  const Shader t(531);
  CacheFolder g("rescan-badheader");
  shadertest::write_file(g.dir() + "/results.tsv", "");
  ShaderCache bad(shadertest::quiet_settings());
  ASSERT_TRUE(bad.open(g.dir()));
  EXPECT_EQ(bad.find(t.code.data(), t.control.data()), nullptr);
  g.loose(t.key, fixture_bytes("per_vertex.vert"));
  // The header says "resource", one letter short, so the complete row behind it in the same append
  // is not used either.
  shadertest::append_file(g.dir() + "/results.tsv", "key\tresource\n" + t.key + "\t\n");
  EXPECT_EQ(bad.rescan(), 0u);
  EXPECT_EQ(log.count("shader cache " + g.dir() + ": results.tsv has no resources column"), 1u);
  shadertest::append_file(g.dir() + "/results.tsv", t.key + "\t\n");
  // The table stays unusable for later rows too; a good row does not bring it back.
  EXPECT_EQ(bad.rescan(), 0u);
  EXPECT_EQ(bad.find(t.code.data(), t.control.data()), nullptr);
}

TEST(ShaderRescan, TheThreadPicksRowsUpOnItsOwn) {
  const Shader s(540);
  CacheFolder f("rescan-thread");
  zolt::nvn::shader_cache::ShaderCacheSettings settings = shadertest::quiet_settings();
  settings.rescan_ms = 1;
  ShaderCache cache(settings);
  ASSERT_TRUE(cache.open(f.dir()));
  EXPECT_EQ(cache.find(s.code.data(), s.control.data()), nullptr);
  // The rescan thread may read the table at any moment, so the file is in place before the row
  // that announces it.
  f.loose(s.key, fixture_bytes("per_vertex.vert"));
  f.row(s.key);
  // The test never calls rescan() itself, so only the thread can have moved the epoch from 0 to 1.
  ASSERT_TRUE(eventually([&] { return cache.missing_epoch.load() == 1; }));
  EXPECT_NE(cache.find(s.code.data(), s.control.data()), nullptr);
  cache.stop();
}

}  // namespace
