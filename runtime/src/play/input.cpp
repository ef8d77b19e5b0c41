/*
 * Keeps the current input source behind a mutex and hands out shared ownership, so a replaced
 * source lives until its last user drops it.
 */
#include "play/input.h"

#include <mutex>

namespace zolt::hid {
namespace {

std::mutex g_mu;
std::shared_ptr<InputSource>& current() {
  static auto* src = new std::shared_ptr<InputSource>;
  return *src;
}

}  // namespace

void set_input_source(std::shared_ptr<InputSource> source) {
  // Declared outside the lock's scope, so the old source's destructor runs unlocked.
  std::shared_ptr<InputSource> old;
  {
    std::lock_guard g(g_mu);
    old = std::move(current());
    current() = std::move(source);
  }
}

std::shared_ptr<InputSource> input_source() {
  std::lock_guard g(g_mu);
  return current();
}

}  // namespace zolt::hid
