// The cache under several threads at once: one record for a shader many
// threads look up first together, key-only records whose words stay while
// any caller holds them, and lookups beside every background thread of the
// cache. Also runs under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache.h"
#include "nvn/shader_cache/shader_cache_blocks.h"
#include "nvn/shader_cache/shader_cache_fixture.h"
#include "nvn/shader_cache/shader_cache_packs.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace {

using namespace zolt::nvn::shader_cache;

struct Shader {
  shadertest::Bytes code = shadertest::code_block(11, 256);
  shadertest::Bytes control = shadertest::control_201(256, 1);
  std::string key = shader_hash(code.data(), 256);
};

// A cache folder holding `spv` for the shader's key.
std::string folder_with(const Shader& s, const std::string& name, const std::vector<uint32_t>& spv) {
  const std::string dir = shadertest::temp_dir(name);
  shadertest::write_file(dir + "/results.tsv", "key\tresources\n" + s.key + "\tcb3=s0b9\n");
  shadertest::write_file(dir + "/" + s.key + ".spv", shadertest::as_bytes(spv));
  return dir;
}

TEST(ShaderCacheThreads, SixteenFirstLookupsMakeOneRecord) {
  const Shader s;
  ShaderCache cache;
  ASSERT_TRUE(cache.open(folder_with(s, "sixteen", shadertest::fixture("fp_c3.frag"))));
  constexpr int kThreads = 16;
  std::vector<const ShaderInfo*> seen(kThreads, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[i] = cache.find(s.code.data(), s.control.data());
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const ShaderInfo* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->key, s.key);
  EXPECT_EQ(seen[0]->reflection.bindings.size(), 1u);
  EXPECT_EQ(cache.loaded_count(), 1u);
  EXPECT_EQ(cache.missing_count(), 0u);
}

// Two prepare threads use one key at once: neither may see the words
// freed (or refilled) under it while it reads them.
TEST(ShaderCacheThreads, HeldStubWordsStayWhileAnotherThreadReleases) {
  const Shader s;
  const std::vector<uint32_t> spv = shadertest::fixture("fp_c3.frag");
  ShaderCache cache;
  ASSERT_TRUE(cache.open(folder_with(s, "stubs", spv)));
  std::atomic<int> bad{0};
  std::atomic<const ShaderInfo*> record{nullptr};
  auto cycle = [&] {
    for (int i = 0; i < 300; ++i) {
      const ShaderInfo* info = cache.load_stub(s.key);
      if (!info) {
        bad.fetch_add(1);
        continue;
      }
      const ShaderInfo* expected = nullptr;
      if (!record.compare_exchange_strong(expected, info) && expected != info) bad.fetch_add(1);
      uint64_t sum = 0;
      for (const uint32_t w : info->spirv) sum += w;
      if (info->spirv.size() != spv.size() || info->spirv[0] != 0x07230203u || sum == 0) bad.fetch_add(1);
      cache.release_stub_spirv(info);
    }
  };
  std::thread a(cycle), b(cycle);
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_NE(record.load(), nullptr);
  EXPECT_TRUE(record.load()->spirv.empty());  // the last hold went
}

// Game threads look shaders up while the preload workers, the pack reader
// and writer, the rescan thread and a translator run: shaders come from
// the pack, the archive and loose files, missing ones are dumped, and the
// translator's late rows turn them into records.
TEST(ShaderCacheThreads, LookupsBesideEveryBackgroundThread) {
  namespace spack = fixtures::spack;
  shadertest::CacheFolder f("threads-all");
  std::vector<shadertest::Shader> translated, missing;
  for (uint32_t i = 0; i < 18; ++i) translated.emplace_back(700 + i);
  for (uint32_t i = 0; i < 4; ++i) missing.emplace_back(800 + i);
  const fixtures::Bytes spv = shadertest::fixture_bytes("per_vertex.vert");
  std::vector<spack::Entry> pack, segment;
  std::vector<std::string> order;
  for (size_t i = 0; i < translated.size(); ++i) {
    const std::string& key = translated[i].key;
    order.push_back(key);
    if (i % 3 == 2) {
      f.loose(key, spv);
      continue;  // its row comes later
    }
    f.row(key);
    (i % 3 == 0 ? pack : segment).push_back(f.pack_entry(key, spv));
  }
  f.write(f.pack_path(), spack::write_entries(pack));
  f.write(f.segment_path("000001.pack"), spack::write_entries(segment));
  f.order(order);
  zolt::nvn::shader_cache::ShaderCacheSettings s = f.settings(4);
  s.rescan_ms = 1;
  s.dump_dir = f.root() + "/dumps";
  ShaderCache cache(s);
  ASSERT_TRUE(cache.open(f.dir()));

  std::atomic<bool> translator_done{false};
  std::thread translator([&] {
    for (size_t i = 2; i < translated.size(); i += 3) f.row(translated[i].key);
    for (const auto& m : missing) {
      shadertest::eventually([&] { return std::filesystem::exists(s.dump_dir + "/code_" + m.key + ".bin"); });
      f.loose(m.key, spv);
      f.row(m.key);
    }
    translator_done = true;
  });
  constexpr int kThreads = 6;
  std::vector<std::map<std::string, const ShaderInfo*>> seen(kThreads);
  std::vector<std::thread> game;
  for (int t = 0; t < kThreads; ++t) {
    game.emplace_back([&, t] {
      auto all_found = [&] {
        for (size_t n = 0; n < translated.size(); ++n) {
          const auto& sh = translated[(n + t * 5) % translated.size()];
          const ShaderInfo* info = cache.find(sh.code.data(), sh.control.data());
          if (info) seen[t][sh.key] = info;
        }
        bool every = true;
        for (const auto& m : missing) {
          const ShaderInfo* info = cache.find(m.code.data(), m.control.data());
          if (info) seen[t][m.key] = info;
          every = every && info;
        }
        return every && translator_done.load();
      };
      shadertest::eventually(all_found);
    });
  }
  for (std::thread& t : game) t.join();
  translator.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t].size(), translated.size() + missing.size()) << t;
    for (const auto& [key, info] : seen[t]) {
      EXPECT_EQ(info, seen[0][key]) << key;
      EXPECT_EQ(info->key, key);
    }
  }
  cache.stop();
  EXPECT_EQ(cache.missing_count(), 0u);
  EXPECT_EQ(cache.loaded_count(), translated.size() + missing.size());
  const shader_cache::ShaderCache::ReadCounts reads = cache.read_counts();
  EXPECT_GE(reads.pack, 1u);
  EXPECT_GE(reads.archive, 1u);
}

}  // namespace
