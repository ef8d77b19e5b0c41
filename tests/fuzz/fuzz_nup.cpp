// The .nup header, table of contents and folder walk on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "kernel/nup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zolt::nup::Content content;
  std::string error;
  const bool ok = zolt::nup::detail::parse(data, size, "fuzz", content, &error);
  if (!ok && error.empty()) __builtin_trap();
  // Every listed range lies inside the package.
  for (const auto* list : {&content.exefs, &content.romfs})
    for (const auto& f : *list)
      if (ok && f.size != 0 && (f.offset > size || f.size > size - f.offset)) __builtin_trap();
  return 0;
}
