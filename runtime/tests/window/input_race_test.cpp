// The input queue, the accumulator and the pad table under
// ThreadSanitizer: the harness pushes from its own threads while the game
// thread drains, and nothing is lost but what is counted as dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "window/input.h"

namespace {

using namespace zolt;

TEST(InputRace, HarnessThreadsPushWhileTheGameThreadDrains) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  input::queue_clear();
  // The counters keep running across tests in a process, so the checks compare differences from
  // these starting values.
  const uint64_t pushed0 = input::queue_pushed();
  const uint64_t dropped0 = input::queue_dropped();
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &running] {
      for (int i = 0; i < kEach; ++i) {
        input::Event e;
        e.type = i % 3 ? input::kKeyDown : input::kMouseMotion;
        e.key.scancode = static_cast<uint32_t>(t);
        input::queue_push(e);
        input::mouse_delta_add(1, 0);
        if (i % 1000 == 0) {
          input::GamepadInfo info;
          // Each thread has an id of its own, 100 to 103, and removes it right after adding it, so
          // the table must be empty at the end.
          info.id = static_cast<uint32_t>(100 + t);
          input::gamepad_set_info(info);
          input::gamepad_remove_info(info.id);
        }
      }
      running.fetch_sub(1);
    });
  uint64_t drained = 0;
  double motion = 0;
  input::Event out[256];
  for (;;) {
    // Read before draining. If it is already 0, every push has happened and this round takes the
    // rest; read afterwards, late events could be missed.
    const bool last = running.load() == 0;
    for (size_t n; (n = input::queue_drain(out, 256)) > 0;) drained += n;
    motion += input::mouse_delta_take().dx;
    input::GamepadInfo list[8];
    input::gamepad_list(list, 8);
    if (last) break;
  }
  for (std::thread& t : threads) t.join();
  for (size_t n; (n = input::queue_drain(out, 256)) > 0;) drained += n;
  motion += input::mouse_delta_take().dx;
  EXPECT_EQ(input::queue_pushed() - pushed0, uint64_t{kThreads} * kEach);
  EXPECT_EQ(drained + (input::queue_dropped() - dropped0), uint64_t{kThreads} * kEach);
  // A double holds whole numbers of this size exactly, so 80000 steps of 1 can be compared for
  // equality.
  EXPECT_EQ(motion, double{kThreads} * kEach);
  EXPECT_EQ(input::gamepad_count(), 0u);
}

}  // namespace
