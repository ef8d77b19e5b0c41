// The registry under ThreadSanitizer: textures filed and taken out on four
// threads while two report CPU writes and a virtual pool is remapped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "registry_kit.h"

namespace {

namespace front = zolt::nvn::front;
namespace texture = zolt::nvn::texture;

// The four filing threads end on their own count or the 300 ms deadline. The other three also
// watch stop, so they can go on disturbing the registry while the filing lasts.
TEST(TexRegistryThreads, AddRemoveWriteAndRemapAtOnce) {
  std::vector<uint8_t> backing_bytes(0x10000);
  gpu::Ref<gpu::MemoryPool> backing = gpu::make_ref<gpu::MemoryPool>();
  backing->storage = reinterpret_cast<uint64_t>(backing_bytes.data());
  backing->size = backing_bytes.size();
  gpu::Ref<gpu::MemoryPool> vpool = gpu::make_ref<gpu::MemoryPool>();
  vpool->is_virtual = 1;
  vpool->mappings.push_back({0, 0x10000, backing, 0});
  gpu::Ref<gpu::Texture> vt = regkit::virtual_texture(vpool.get(), 0, 0x8000);
  texture::texture_registry_add_virtual(vt.get());

  constexpr uint64_t kBase = 0x200000000ull;
  std::atomic<bool> stop{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
        // Each thread cycles through 16 pages inside its own 1 MiB stretch, so no two threads file
        // the same address: thread 2 at i = 17 uses kBase + 0x200000 + 0x1000.
        gpu::Ref<gpu::Texture> t = regkit::texture(kBase + uint64_t(n) * 0x100000 + (i % 16) * 0x1000, 0x1000);
        texture::texture_registry_add(t.get());
        texture::texture_registry_remove(t.get());
      }
    });
  }
  for (int n = 0; n < 2; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        texture::textures_cpu_wrote(reinterpret_cast<const void*>(kBase + (i % 64) * 0x1000 + n), 0x800);
        // These writes end below 0x1000, inside the 0x4000 bytes that stay mapped whichever size
        // the remapping thread has just set, so they land under the virtual texture throughout.
        texture::textures_cpu_wrote(backing_bytes.data() + (i % 16) * 0x100, 0x40);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      {
        std::lock_guard hold(vpool->mapping_lock);
        vpool->mappings[0].size = i % 2 ? 0x10000 : 0x4000;
      }
      texture::virtual_textures_remapped(vpool.get(), 0, 0x4000);
    }
  });
  // The first four entries are the filing threads. Setting stop before they are joined would let
  // the writers and the remapper quit early.
  for (int n = 0; n < 4; ++n) threads[n].join();
  stop.store(true);
  for (size_t n = 4; n < threads.size(); ++n) threads[n].join();
  texture::texture_registry_remove_virtual(vt.get());
  EXPECT_EQ(texture::texture_registry_size(), 0u);
  EXPECT_EQ(vt->cpu_written.load(), 1);
}

}  // namespace
