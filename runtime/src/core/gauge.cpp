#include "core/gauge.h"

#include <map>
#include <mutex>
#include <string_view>

namespace zolt {
namespace {

struct Entry {
  uint64_t id;
  std::function<int64_t()> fn;
};

// Created on first use and never destroyed: static initialisers of any unit
// register, and static destructors of any unit unregister.
struct Registry {
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> gauges;
  uint64_t next_id = 1;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

uint64_t gauge_register(const char* name, std::function<int64_t()> fn) {
  if (!name || !fn) return 0;
  Registry& r = registry();
  std::function<int64_t()> old;
  std::lock_guard<std::mutex> lock(r.mu);
  const uint64_t id = r.next_id++;
  Entry& e = r.gauges[name];
  old.swap(e.fn);
  e.id = id;
  e.fn = std::move(fn);
  return id;
}

void gauge_unregister(const char* name) {
  if (!name) return;
  Registry& r = registry();
  std::function<int64_t()> old;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.gauges.find(std::string_view(name));
  if (it == r.gauges.end()) return;
  old.swap(it->second.fn);
  r.gauges.erase(it);
}

void gauge_unregister(const char* name, uint64_t id) {
  if (!name) return;
  Registry& r = registry();
  std::function<int64_t()> old;
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.gauges.find(std::string_view(name));
  if (it == r.gauges.end() || it->second.id != id) return;
  old.swap(it->second.fn);
  r.gauges.erase(it);
}

std::vector<std::pair<std::string, int64_t>> gauge_read_all() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<std::pair<std::string, int64_t>> out;
  out.reserve(r.gauges.size());
  for (const auto& [name, e] : r.gauges) out.emplace_back(name, e.fn());
  return out;
}

GaugeCounter::GaugeCounter(const char* name) : name_(name ? name : "") {
  id_ = gauge_register(name_.c_str(), [this] { return value.load(std::memory_order_relaxed); });
}

GaugeCounter::~GaugeCounter() {
  // A later owner of the same name keeps its gauge.
  gauge_unregister(name_.c_str(), id_);
}

}  // namespace zolt
