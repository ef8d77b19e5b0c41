// The launcher's calls that only one operating system answers, one function
// each; everything above asks here instead of naming the system's files or
// interfaces itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::platform {

// The running program's own path as the system reports it; none when it
// cannot tell.
std::optional<std::filesystem::path> executable_path();

struct DefaultRoute {
  std::string interface;
  std::uint32_t gateway = 0;  // IPv4, host order; 0 for a route without one
  bool operator==(const DefaultRoute&) const = default;
};
// The IPv4 default routes of the system's routing table; none where it
// cannot be read from here (on macOS the callers ask /sbin/route instead).
std::optional<std::vector<DefaultRoute>> default_routes();
// The default routes of the text of Linux's routing table file: the lines
// after the header whose destination and mask are 00000000.
std::vector<DefaultRoute> parse_route_table(std::string_view text);

// True when a running process has exactly this name. The kernel keeps 15
// bytes of a name; a longer one is matched by its executable's file name.
bool process_running(std::string_view name);

// The processor's name, the physical memory in bytes and the computer's
// model name; none when unknown.
std::optional<std::string> cpu_brand();
std::optional<std::uint64_t> memory_bytes();
std::optional<std::string> machine_model();

}  // namespace launcher::platform
