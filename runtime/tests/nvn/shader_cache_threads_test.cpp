// The cache under several threads at once: one record for a shader many
// threads look up first together, and key-only records whose words stay
// while any caller holds them. Also runs under ThreadSanitizer and
// AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache.h"
#include "nvn/shader_cache_blocks.h"
#include "nvn/shader_cache_fixture.h"

namespace {

using namespace zolt::nvn::be;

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

}  // namespace
