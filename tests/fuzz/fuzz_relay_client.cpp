// A game's relay client on arbitrary frames and UDP packets from the relay,
// with requests opened between them: no input crashes it or makes it read
// outside a frame.
#include <cstddef>
#include <cstdint>

#include "fuzz_runtime.h"
#include "net/relay/client.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zolt::vnet::relay_detail::client_handle_stream(data, size);
  return 0;
}
