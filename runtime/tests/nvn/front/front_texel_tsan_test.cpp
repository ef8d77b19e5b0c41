// CPU texel writes and reads of one level from eight threads, built with
// ThreadSanitizer: the texture entry points, the layout and the tiling are
// compiled into this test instrumented, and reached through the functions
// their family registers, called with a guest context as the thunks are.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ctx.h"
#include "nvn/front/families.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/texture.h"
#include "nvn/front/thunk.h"
#include "nvn/texture/texture_registry.h"

struct NVNcopyRegion {
  int32_t x, y, z, width, height, depth;
};

// What the texture family needs of the rest of the front-end and of the
// texture pipeline, in the least form.
namespace zolt::nvn::front {
namespace {
std::mutex g_fns_mu;
std::map<std::string, void (*)(Ctx*)> g_fns;
}  // namespace

namespace abi {
thread_local constinit bool t_cmdmem_pending __attribute__((tls_model("initial-exec"))) = false;
void cmdmem_run_pending(Ctx*) {}
bool register_checked(const char* name, void (*fn)(Ctx*), char, const char*) {
  std::lock_guard hold(g_fns_mu);
  g_fns[name] = fn;
  return true;
}
}  // namespace abi

std::atomic<int> g_dirty{0};
}  // namespace zolt::nvn::front

namespace zolt::nvn::texture {
using gpu::Texture;
void texture_registry_add(Texture*) {}
void texture_registry_remove(Texture*) {}
void texture_registry_add_virtual(Texture*) {}
void texture_registry_remove_virtual(Texture*) {}
void tev(Texture*, const char*, uint64_t, uint64_t) {}
void tx_mark(const char*, const Texture*) {}
void mark_texture_cpu_dirty(Texture*) { front::g_dirty.fetch_add(1, std::memory_order_relaxed); }
bool download_texture(Texture*, uint32_t, uint32_t, uint32_t, uint32_t) { return false; }
void release_texture_gpu(Texture*) {}
}  // namespace zolt::nvn::texture

namespace zolt::nvn::front {
namespace {

uint64_t call(const char* name, std::initializer_list<uint64_t> args) {
  void (*fn)(Ctx*) = nullptr;
  {
    std::lock_guard hold(g_fns_mu);
    fn = g_fns.at(name);
  }
  Ctx ctx{};
  int i = 0;
  for (const uint64_t a : args) ctx.x[i++] = a;
  fn(&ctx);
  return ctx.x[0];
}

template <class T>
uint64_t a(T* p) {
  return reinterpret_cast<uint64_t>(p);
}

TEST(NvnTexelConcurrency, EightWritersAndAReaderOfOneLevel) {
  register_api_texture_builder();
  register_api_texture();
  constexpr int kSize = 256, kThreads = 8, kRounds = 16;
  std::vector<uint8_t> memory(kSize * kSize * 4 + 4096);
  alignas(16) uint8_t pool_block[64] = {};
  auto* pool = new gpu::MemoryPool;
  pool->storage = a(memory.data());
  pool->gpu_address = pool->storage;
  pool->size = memory.size();
  gpu::bind_guest(pool_block, pool);

  alignas(16) uint8_t builder[128] = {};
  alignas(16) uint8_t texture[64] = {};
  call("nvnTextureBuilderSetDefaults", {a(builder)});
  call("nvnTextureBuilderSetSize2D", {a(builder), kSize, kSize});
  call("nvnTextureBuilderSetFormat", {a(builder), 37});
  call("nvnTextureBuilderSetStorage", {a(builder), a(pool_block), 0});
  ASSERT_EQ(static_cast<uint32_t>(call("nvnTextureInitialize", {a(texture), a(builder)})), 1u);

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::vector<uint32_t> strip(32 * kSize);
      for (int round = 0; round < kRounds; ++round) {
        std::fill(strip.begin(), strip.end(), static_cast<uint32_t>(i << 8 | round));
        NVNcopyRegion r{32 * i, 0, 0, 32, kSize, 1};
        call("nvnTextureWriteTexels", {a(texture), 0, a(&r), a(strip.data())});
      }
    });
  }
  // A reader beside the writers: it must see whole rows of one round.
  threads.emplace_back([&] {
    std::vector<uint32_t> row(kSize);
    for (int round = 0; round < kRounds; ++round) {
      NVNcopyRegion r{0, 7, 0, kSize, 1, 1};
      call("nvnTextureReadTexels", {a(texture), 0, a(&r), a(row.data())});
    }
  });
  for (auto& t : threads) t.join();

  std::vector<uint32_t> all(kSize * kSize);
  NVNcopyRegion whole{0, 0, 0, kSize, kSize, 1};
  call("nvnTextureReadTexels", {a(texture), 0, a(&whole), a(all.data())});
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      ASSERT_EQ(all[y * kSize + x], static_cast<uint32_t>((x / 32) << 8 | (kRounds - 1))) << x << "," << y;
    }
  }
  EXPECT_EQ(zolt::nvn::front::g_dirty.load(), kThreads * kRounds);
  call("nvnTextureFinalize", {a(texture)});
  gpu::unbind_guest(pool_block);
}

}  // namespace
}  // namespace zolt::nvn::front
