// A fuzz target for the corpus replay that ends the process on the input
// "exit".
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 4 && std::memcmp(data, "exit", 4) == 0) std::exit(0);
  return 0;
}
