// The controls.ini reader on arbitrary text, with the game's factory text
// registered: nothing crashes, and whatever it accepts the writer puts down
// in a form it accepts again with the same bindings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/game.h"
#include "fuzz_input.h"
#include "games/brv/descriptor.h"
#include "play/controls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    zolt::game::set_current(&zolt::games::brv::data_info());
    return true;
  }();
  (void)registered;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zolt::play::Settings s;
  std::string error;
  std::vector<std::string> warnings;
  if (!zolt::play::parse_settings(text, &s, &error, &warnings)) {
    if (error.empty()) fuzz::finding();
    return 0;
  }
  zolt::play::Settings back;
  if (!zolt::play::parse_settings(zolt::play::format_settings(s), &back, &error, nullptr)) fuzz::finding();
  if (back.bindings.size() != s.bindings.size()) fuzz::finding();
  return 0;
}
