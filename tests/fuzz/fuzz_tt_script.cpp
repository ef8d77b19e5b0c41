// The test harness's script language on arbitrary text, with and without a
// region table (itself read from the input): no text crashes the parser, a
// refused script says where with "<source>:<line>: " and leaves the script
// as it was, and every step of an accepted one names a line of the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_runtime.h"
#include "tt/region.h"
#include "tt/script.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // A form feed parts the region table from the script.
  const size_t cut = input.find('\f');
  const std::string text = cut == std::string::npos ? input : input.substr(cut + 1);
  zolt::tt::RegionTable regions;
  const bool with_regions = cut != std::string::npos;
  if (with_regions) {
    std::string error;
    if (!regions.load_text(input.substr(0, cut), &error) && error.rfind("line ", 0) != 0) fuzz::finding();
  }
  zolt::tt::Script script;
  script.steps.resize(1);
  script.source = "before";
  std::string error;
  const bool ok = zolt::tt::parse_script(text, "fuzz.tt", with_regions ? &regions : nullptr, script, &error);
  if (!ok) {
    if (error.rfind("fuzz.tt:", 0) != 0 || script.steps.size() != 1 || script.source != "before") fuzz::finding();
    return 0;
  }
  const int32_t lines = static_cast<int32_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  for (const zolt::tt::Step& s : script.steps)
    if (s.line < 1 || s.line > lines) fuzz::finding();
  return 0;
}
