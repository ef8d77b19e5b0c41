// The JSON library's reader and writer, compiled once here. Every other unit
// that parsed or wrote a value itself compiled the library's parser, lexer
// and serializer again, for each input type and for both kinds of value.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace launcher::json_text {

// nlohmann::json::parse over the text's bytes, with the library's callback,
// exceptions and errors (a discarded value when allow_exceptions is false).
nlohmann::json parse(std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr,
                     bool allow_exceptions = true);
nlohmann::ordered_json parse_ordered(std::string_view text, bool allow_exceptions = true);

// The library's dump with a space indent (-1: one line), never escaping
// non-ASCII; `invalid` says what becomes of bytes that are not UTF-8.
std::string dump(const nlohmann::json& value, int indent = -1,
                 nlohmann::json::error_handler_t invalid = nlohmann::json::error_handler_t::strict);
std::string dump(const nlohmann::ordered_json& value, int indent = -1,
                 nlohmann::json::error_handler_t invalid = nlohmann::json::error_handler_t::strict);

}  // namespace launcher::json_text
