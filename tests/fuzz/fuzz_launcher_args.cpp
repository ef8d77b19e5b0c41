// The web page's command arguments on arbitrary input: the first byte picks
// the command, the rest is its JSON (or raw bytes when it is not JSON). A
// decode that succeeds holds every argument the command requires.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/dispatch.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto commands = launcher::Dispatcher::commands();
  const launcher::CommandEntry& entry = commands[data[0] % commands.size()];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  launcher::Call call;
  call.name = std::string(entry.name);
  nlohmann::json value = nlohmann::json::parse(rest, nullptr, false);
  if (value.is_discarded()) {
    call.payload = launcher::BytesPayload{rest};
  } else {
    call.payload = std::move(value);
  }
  const launcher::Result<launcher::Args> args = launcher::Dispatcher::decode_args(entry, call);
  if (!args) {
    if (args.error().empty()) fuzz::finding();
    return 0;
  }
  for (const launcher::ArgEntry& a : entry.args) {
    if (!a.optional && !args->has(a.key)) fuzz::finding();
  }
  return 0;
}
