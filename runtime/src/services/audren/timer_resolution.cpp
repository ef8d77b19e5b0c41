/*
 * Counts live scopes across threads, so overlapping ones share a single timer request.
 */
#include "services/audren/timer_resolution.h"

#include <atomic>

#include "win/thread.h"

namespace zolt::audren {
namespace {

std::atomic<int> g_holders{0};

}  // namespace

TimerResolutionScope::TimerResolutionScope() {
  if (g_holders.fetch_add(1, std::memory_order_acq_rel) == 0) timeBeginPeriod(1);
}

TimerResolutionScope::~TimerResolutionScope() {
  // fetch_sub returns the count before the decrement: 1 means none remain.
  if (g_holders.fetch_sub(1, std::memory_order_acq_rel) == 1) timeEndPeriod(1);
}

}  // namespace zolt::audren
