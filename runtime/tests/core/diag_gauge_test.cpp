/*
 * Exercises a shared registry of named callbacks that yield an int64_t, together with
 * GaugeCounter, an object whose name stays listed while it exists. The tests register a name, look
 * it up through read_gauge, which searches one full read, and check what is left after
 * unregistering. The registry is common to the tests in this process, so each one removes the
 * names it added.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/gauge.h"

namespace {

// Value of `name` in one read, or none when it is not listed.
std::optional<int64_t> read_gauge(const std::string& name) {
  for (const auto& [n, v] : zolt::gauge_read_all()) {
    if (n == name) return v;
  }
  return std::nullopt;
}

TEST(Gauges, SecondRegistrationWins) {
  zolt::gauge_register("test.twice", [] { return int64_t{1}; });
  zolt::gauge_register("test.twice", [] { return int64_t{2}; });
  size_t n = 0;
  // Adds 1 for each entry with this name; a registry that kept both registrations would give 2.
  for (const auto& [name, v] : zolt::gauge_read_all()) n += name == "test.twice";
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(read_gauge("test.twice"), 2);
  zolt::gauge_unregister("test.twice");
  EXPECT_EQ(read_gauge("test.twice"), std::nullopt);
  zolt::gauge_unregister("test.never_registered");
}

TEST(Gauges, ListedInByteOrder) {
  // Byte order puts 'K' (0x4B) before 'k' (0x6B), and a name before a longer one that starts with
  // it.
  const char* names[] = {"mem.aliases", "kernel.obj_event", "kernel.handles", "Kernel.upper", "kernel.handles.x"};
  for (const char* n : names) zolt::gauge_register(n, [] { return int64_t{0}; });
  std::vector<std::string> seen;
  for (const auto& [n, v] : zolt::gauge_read_all()) seen.push_back(n);
  std::vector<std::string> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(seen, sorted);
  auto pos = [&](const char* n) { return std::find(seen.begin(), seen.end(), n) - seen.begin(); };
  EXPECT_LT(pos("Kernel.upper"), pos("kernel.handles"));
  EXPECT_LT(pos("kernel.handles"), pos("kernel.handles.x"));
  EXPECT_LT(pos("kernel.handles.x"), pos("kernel.obj_event"));
  EXPECT_LT(pos("kernel.obj_event"), pos("mem.aliases"));
  for (const char* n : names) zolt::gauge_unregister(n);
}

TEST(GaugeCounters, LiveWhileTheyExist) {
  {
    zolt::GaugeCounter c("test.counter");
    c.add(5);
    c.sub(2);
    // Direct access to value counts along with add and sub: 5 - 2 + 10 = 13.
    c.value.fetch_add(10, std::memory_order_relaxed);
    EXPECT_EQ(read_gauge("test.counter"), 13);
  }
  EXPECT_EQ(read_gauge("test.counter"), std::nullopt);
  zolt::GaugeCounter again("test.counter");
  EXPECT_EQ(read_gauge("test.counter"), 0);
}

// Two owners of one name: whichever goes first must not take the other's gauge.
TEST(GaugeCounters, FirstOwnerLeavingKeepsTheSecondOwnersGauge) {
  auto first = std::make_unique<zolt::GaugeCounter>("test.shared");
  first->set(1);
  zolt::GaugeCounter second("test.shared");
  second.set(2);
  EXPECT_EQ(read_gauge("test.shared"), 2);
  first.reset();
  EXPECT_EQ(read_gauge("test.shared"), 2);

  const uint64_t id = zolt::gauge_register("test.hook", [] { return int64_t{7}; });
  zolt::gauge_register("test.hook", [] { return int64_t{8}; });
  // The id belongs to the first registration, which the second replaced, so the 8 must stay; the
  // form without an id removes the name's current gauge.
  zolt::gauge_unregister("test.hook", id);
  EXPECT_EQ(read_gauge("test.hook"), 8) << "a stale id removes nothing";
  zolt::gauge_unregister("test.hook");
}

// Readers on another thread never call a callback after its owner unregistered it.
TEST(Gauges, NoCallbackRunsAfterUnregister) {
  std::atomic<bool> stop{false};
  std::atomic<bool> alive{false};
  std::atomic<int> late_calls{0};
  std::thread reader([&] {
    while (!stop.load()) zolt::gauge_read_all();
  });
  for (int i = 0; i < 2000; ++i) {
    // Raised before registering and lowered only after unregister returns, so a callback that sees
    // false has run too late.
    alive.store(true);
    const uint64_t id = zolt::gauge_register("test.churn", [&] {
      if (!alive.load()) late_calls.fetch_add(1);
      return int64_t{1};
    });
    zolt::gauge_unregister("test.churn", id);
    alive.store(false);
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(late_calls.load(), 0);
}

}  // namespace
