// Named 64-bit statistics ("area.name") read by the diagnostics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zolt {

// Stores `fn` under `name`, replacing an earlier registration of the name.
// Returns a registration id: pass it to gauge_unregister so that an owner
// only ever removes its own registration.
uint64_t gauge_register(const char* name, std::function<int64_t()> fn);
// Removes the name whatever registered it.
void gauge_unregister(const char* name);
// Removes the name only while it still holds the registration `id`.
void gauge_unregister(const char* name, uint64_t id);

// One pass over all gauges in byte order of their names. Callbacks run under
// the registry lock: they must be quick and never call the registry.
std::vector<std::pair<std::string, int64_t>> gauge_read_all();

// A counter that is a gauge while it lives. It must not move: the registered
// callback refers to it.
class GaugeCounter {
 public:
  explicit GaugeCounter(const char* name);
  ~GaugeCounter();
  GaugeCounter(const GaugeCounter&) = delete;
  GaugeCounter& operator=(const GaugeCounter&) = delete;

  void add(int64_t n = 1) { value.fetch_add(n, std::memory_order_relaxed); }
  void sub(int64_t n = 1) { value.fetch_sub(n, std::memory_order_relaxed); }
  void set(int64_t v) { value.store(v, std::memory_order_relaxed); }
  int64_t get() const { return value.load(std::memory_order_relaxed); }
  const std::string& name() const { return name_; }

  std::atomic<int64_t> value{0};

 private:
  std::string name_;
  uint64_t id_ = 0;
};

}  // namespace zolt
