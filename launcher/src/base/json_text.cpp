#include "base/json_text.h"

namespace launcher::json_text {

nlohmann::json parse(std::string_view text, const nlohmann::json::parser_callback_t& callback,
                     bool allow_exceptions) {
  return nlohmann::json::parse(text.data(), text.data() + text.size(), callback, allow_exceptions);
}

nlohmann::ordered_json parse_ordered(std::string_view text, bool allow_exceptions) {
  return nlohmann::ordered_json::parse(text.data(), text.data() + text.size(), nullptr, allow_exceptions);
}

std::string dump(const nlohmann::json& value, int indent, nlohmann::json::error_handler_t invalid) {
  return value.dump(indent, ' ', false, invalid);
}

std::string dump(const nlohmann::ordered_json& value, int indent, nlohmann::json::error_handler_t invalid) {
  return value.dump(indent, ' ', false, invalid);
}

}  // namespace launcher::json_text
