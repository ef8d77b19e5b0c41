#include "gfx/tonemap_variant.h"

#include <atomic>

namespace zolt::extras {
namespace {
std::atomic<bool (*)(const std::vector<uint32_t>&, const char*, std::vector<uint32_t>&)> g_tonemap_for_test{nullptr};
}

bool hdr_tonemap_variant(const std::vector<uint32_t>& words, const char* key, std::vector<uint32_t>& out) {
  if (auto fn = g_tonemap_for_test.load()) return fn(words, key, out);
  return false;
}

void detail::set_hdr_tonemap_for_test(bool (*fn)(const std::vector<uint32_t>&, const char*,
                                                  std::vector<uint32_t>&)) {
  g_tonemap_for_test.store(fn);
}
}  // namespace zolt::extras
