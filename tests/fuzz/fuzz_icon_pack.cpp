// The button-prompt icon pack reader on arbitrary bytes: nothing crashes,
// a refused pack says why, and every icon an accepted pack names lies
// wholly inside the file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "play/icon_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zolt::play::IconPack pack;
  if (!pack.load_memory(std::vector<uint8_t>(data, data + size))) {
    if (pack.error.empty()) fuzz::finding();
    return 0;
  }
  const size_t icon = size_t(pack.width) * pack.height * 4;
  for (const zolt::play::IconPack::Entry& e : pack.entries) {
    const uint8_t* px = pack.find(e.name);
    if (!px) fuzz::finding();
    if (px < pack.bytes.data() || px + icon > pack.bytes.data() + pack.bytes.size()) fuzz::finding();
  }
  return 0;
}
