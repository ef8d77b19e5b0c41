/*
 * Picks the default routes out of the Linux kernel's routing table text, giving each one's
 * interface name and its gateway address in host byte order.
 */
#include <arpa/inet.h>

#include "platform/platform.h"

namespace launcher::platform {

std::vector<DefaultRoute> parse_route_table(std::string_view text) {
  std::vector<DefaultRoute> routes;
  bool header = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline leaves nothing here, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Destination and mask must both be zero; blank and short lines drop out here too.
    if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") continue;
    std::uint32_t value = 0;
    bool hex = true;
    for (const char c : fields[2]) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) hex = false;
      value = value << 4 | static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    // One bad digit drops the row rather than store a wrong gateway. On a little-endian machine
    // 0101A8C0 becomes 0xC0A80101, which is 192.168.1.1.
    if (!hex) continue;
    // The kernel prints the network-order word as a native number.
    routes.push_back({std::string(fields[0]), ntohl(value)});
  }
  return routes;
}

}  // namespace launcher::platform
