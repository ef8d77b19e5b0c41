#include "play/back_end.h"

#include <atomic>

namespace zolt::play {
namespace {

const BackEndCalls kNone;
// A record once installed stays: a reader on another thread may hold it.
std::atomic<const BackEndCalls*> g_calls{&kNone};

}  // namespace

void set_back_end_calls(const BackEndCalls& calls) {
  g_calls.store(new BackEndCalls(calls), std::memory_order_release);
}

const BackEndCalls& back_end_calls() { return *g_calls.load(std::memory_order_acquire); }

}  // namespace zolt::play
