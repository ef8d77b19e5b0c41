// pool_lookup against a sorted-map model while other threads register and
// remove pools of their own, built with ThreadSanitizer: the lock-free
// per-thread cache must never answer a pool removed before the lookup.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"

namespace zolt::nvn::gpu {
namespace {

std::unique_ptr<MemoryPool> make_pool(uint64_t gpu, uint64_t size) {
  auto p = std::make_unique<MemoryPool>();
  p->storage = gpu;
  p->gpu_address = gpu;
  p->size = size;
  return p;
}

// What the model says holds `a`: the pool with the greatest base not above it.
MemoryPool* model_lookup(const std::map<uint64_t, MemoryPool*>& model, uint64_t a) {
  auto it = model.upper_bound(a);
  if (it == model.begin()) return nullptr;
  --it;
  return a - it->first < it->second->size ? it->second : nullptr;
}

TEST(NvnPoolConcurrency, LookupsMatchTheModelWhileOtherThreadsChurn) {
  constexpr uint64_t kMine = 0x7100000000ull;    // the checking thread's pools
  constexpr uint64_t kTheirs = 0x7200000000ull;  // the other threads' pools
  constexpr uint64_t kSlot = 0x10000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&stop, t] {
      std::mt19937_64 rng(t);
      std::vector<std::unique_ptr<MemoryPool>> live;
      for (int i = 0; i < 3000 && !stop.load(std::memory_order_relaxed); ++i) {
        auto p = make_pool(kTheirs + (t * 1000 + rng() % 1000) * kSlot, kSlot);
        pool_register(p.get());
        // Lookups from this thread too, so its own cache is exercised.
        (void)pool_lookup(p->gpu_address + 1);
        live.push_back(std::move(p));
        if (live.size() > 8) {
          pool_unregister(live.front().get());
          live.erase(live.begin());
        }
      }
      for (auto& p : live) pool_unregister(p.get());
    });
  }

  std::mt19937_64 rng(99);
  std::map<uint64_t, MemoryPool*> model;
  std::vector<std::unique_ptr<MemoryPool>> owned;
  for (int step = 0; step < 4000; ++step) {
    const uint64_t base = kMine + (rng() % 64) * kSlot;
    if (rng() % 3 == 0) {
      const auto it = model.find(base);
      if (it != model.end()) {
        MemoryPool* gone = it->second;
        pool_unregister(gone);
        model.erase(it);
        // A stale cache entry never answers the pool just removed.
        const PoolHit after = pool_lookup(base);
        ASSERT_NE(after.pool, gone);
      }
    } else if (!model.count(base) && !model_lookup(model, base) && !model_lookup(model, base + kSlot / 2 - 1)) {
      owned.push_back(make_pool(base, kSlot / 2));
      pool_register(owned.back().get());
      model[base] = owned.back().get();
    }
    for (int probe = 0; probe < 4; ++probe) {
      const uint64_t a = kMine + rng() % (64 * kSlot);
      const PoolHit hit = pool_lookup(a);
      MemoryPool* expect = model_lookup(model, a);
      ASSERT_EQ(hit.pool, expect) << std::hex << a;
      if (expect) {
        ASSERT_EQ(hit.offset, a - expect->gpu_address);
      }
    }
    if (!model.empty()) {
      const auto& [b, pool] = *model.begin();
      ASSERT_EQ(pool_lookup(b + pool->size - 1).pool, pool);                             // the last byte hits
      ASSERT_EQ(pool_lookup(b + pool->size).pool, model_lookup(model, b + pool->size));  // the next misses
    }
  }
  stop.store(true);
  for (auto& t : churn) t.join();
  for (const auto& [b, pool] : model) pool_unregister(pool);
}

}  // namespace
}  // namespace zolt::nvn::gpu
