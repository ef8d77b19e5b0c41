// The ring protocol under ThreadSanitizer: a reader on another thread takes
// entries while the writer appends flat out, and accepts only entries
// whose sequence word was even and unchanged around the copy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "services/hid/hid_layout.h"

namespace {

namespace layout = zolt::services::hid_layout;

uint64_t load(const uint8_t* p, int order) { return __atomic_load_n(reinterpret_cast<const uint64_t*>(p), order); }

TEST(RingRace, AReaderNeverAcceptsAHalfWrittenEntry) {
  std::vector<uint64_t> storage(layout::kShmBytes / 8);
  auto* shm = reinterpret_cast<uint8_t*>(storage.data());
  layout::init_shm(shm);
  layout::ShmCursors cursors;
  layout::SlotState slots;
  const layout::NpadSettings settings;
  std::atomic<bool> stop{false};

  std::thread writer([&] {
    zolt::hid::InputSnapshot s;
    s.pads[0].connected = true;
    uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      ++n;
      // Every word of the state derives from the same number, so a torn
      // entry shows as a mismatch.
      s.pads[0].buttons = n;
      s.pads[0].left_stick = {static_cast<int32_t>(n & 0x3FFF), static_cast<int32_t>(n & 0x3FFF)};
      layout::write_npads(shm, cursors, s, settings, slots);
    }
  });

  const uint8_t* ring = shm + 0x9A00 + 0x28;  // slot 0, full key
  uint64_t accepted = 0;
  uint64_t last_sampling = 0;
  for (uint64_t tries = 0; accepted < 1'000'000 && tries < 100'000'000; ++tries) {
    const uint64_t index = load(ring + 0x10, __ATOMIC_ACQUIRE);
    ASSERT_LT(index, 17u);
    const uint8_t* e = ring + 0x20 + index * 0x30;
    const uint64_t before = load(e, __ATOMIC_ACQUIRE);
    if (before & 1) continue;
    const uint64_t sampling = load(e + 0x08, __ATOMIC_RELAXED);
    const uint64_t buttons = load(e + 0x10, __ATOMIC_RELAXED);
    const uint64_t sticks = load(e + 0x18, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (load(e, __ATOMIC_RELAXED) != before) continue;
    if (before == 0) continue;  // not written yet
    ++accepted;
    ASSERT_EQ(sampling * 2, before) << "the sampling number matches its word";
    ASSERT_GE(sampling, last_sampling);
    last_sampling = sampling;
    const uint64_t n = buttons & 0xFFFF;  // without the stick bits
    const uint64_t lx = sticks & 0xFFFFFFFF;
    ASSERT_EQ(lx, n & 0x3FFF) << "buttons and stick from different samples";
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(accepted, 1'000'000u);
}

}  // namespace
