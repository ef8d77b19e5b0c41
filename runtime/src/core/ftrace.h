// Frame trace: timed zones of every runtime thread on one nanosecond clock,
// written once a second to a text file for a timeline tool.
#pragma once

#include <atomic>
#include <cstdint>

namespace zolt::ft {

// 1 while the trace records. Test it before reading the clock.
extern std::atomic<uint8_t> g_on;

// Called once by the runtime's initialisation: [prof] trace, trace_events, stall_ms.
void start_from_config();

// Id of a zone name, in order of first use. Look it up once, keep it in a static.
uint16_t zone_id(const char* name);

// The performance counter in nanoseconds.
uint64_t now_ns();

namespace detail {
void record(uint16_t zone, uint64_t start_ns, uint64_t end_ns, uint32_t arg);
void mark_slow(const char* name, uint32_t arg);
void frame_slow();
// Tests: a nanosecond clock in place of the performance counter (null restores it).
void set_clock(uint64_t (*ns)());
}  // namespace detail

inline bool on() { return g_on.load(std::memory_order_relaxed) == 1; }

inline void event(uint16_t zone, uint64_t start_ns, uint64_t end_ns, uint32_t arg) {
  if (on()) detail::record(zone, start_ns, end_ns, arg);
}

// A zero-length event of zone `name`.
inline void mark(const char* name, uint32_t arg = 0) {
  if (on()) detail::mark_slow(name, arg);
}

// Frame boundary; the render thread calls it at each present.
inline void frame() {
  if (on()) detail::frame_slow();
}

// A zone around a scope, kept only when it lasted at least `threshold_ns`.
class Scope {
 public:
  Scope(uint16_t zone, uint32_t arg = 0, uint64_t threshold_ns = 0)
      : zone_(zone), arg_(arg), threshold_ns_(threshold_ns), start_ns_(on() ? now_ns() : 0) {}
  ~Scope() {
    if (start_ns_ == 0) return;
    const uint64_t end = now_ns();
    if (end - start_ns_ >= threshold_ns_) event(zone_, start_ns_, end, arg_);
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  void set_arg(uint32_t arg) { arg_ = arg; }

 private:
  uint16_t zone_;
  uint32_t arg_;
  uint64_t threshold_ns_;
  uint64_t start_ns_;
};

}  // namespace zolt::ft
