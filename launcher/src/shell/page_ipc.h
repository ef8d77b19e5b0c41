// The text that passes between the shell and the page's bridge script.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher::shell {

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool valid_event_name(std::string_view name);

// The script that hands an event to the page's listeners.
std::string event_script(std::string_view name, const nlohmann::ordered_json& payload);

// The script that settles the page's pending request `id`.
std::string settle_script(std::uint64_t id, bool ok, const nlohmann::ordered_json& value);

// The local paths of a text/uri-list drop; other schemes and comments skipped.
std::vector<std::string> parse_uri_list(std::string_view text);

// One message of the page, as its bridge posts it.
struct PageMessage {
  enum class Kind { invoke, window, dialog } kind = Kind::invoke;
  std::uint64_t id = 0;
  std::string name;  // command name, window operation or dialog kind
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  std::string text;  // dialog text
};

// Null for anything but a well-formed message.
std::optional<PageMessage> parse_page_message(std::string_view text);

}  // namespace launcher::shell
