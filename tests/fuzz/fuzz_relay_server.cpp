// The relay a hosting game runs inside itself, on arbitrary frames from two
// connections and UDP packets from their endpoints: no input crashes it or
// makes it read outside a frame, whatever state the frames before left.
#include <cstddef>
#include <cstdint>

#include "fuzz_runtime.h"
#include "net/relay/server.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zolt::vnet::relay_detail::handle_stream(data, size);
  return 0;
}
