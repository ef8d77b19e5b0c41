// NSO header, segment and LZ4 checks on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "core/log.h"
#include "kernel/nso.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zolt::LogOptions quiet;
  quiet.path = "";
  quiet.level = uint32_t(zolt::LogLevel::error);
  quiet.echo_stderr = 0;
  zolt::log_init(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zolt::nso::Converted out;
  std::string error;
  // A small limit keeps the zero-filled image cheap.
  if (!zolt::nso::convert(data, size, 1u << 22, "fuzz", out, &error) && error.empty()) __builtin_trap();
  return 0;
}
