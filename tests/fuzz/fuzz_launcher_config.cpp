// launcher.json on arbitrary text: what was read, written and read again is
// the same record, with nothing defaulted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const launcher::ConfigRead first = launcher::parse_launcher_config(text);
  if (!first.readable) return 0;
  const launcher::ConfigRead again = launcher::parse_launcher_config(launcher::config_file_text(first.config));
  if (!again.readable || !again.defaulted.empty() || !(again.config == first.config)) fuzz::finding();
  return 0;
}
