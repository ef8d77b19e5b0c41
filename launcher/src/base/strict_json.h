// The strict JSON reader of the files the launcher must not half-read: a key
// given twice in any object, or text after the value, is an error, and typed
// fields name themselves in the error ("missing field `entries`").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace launcher::strict_json {

// The value of the text, or the reader's account of why not ("duplicate field
// `hash`", "syntax error while parsing value ...").
Result<nlohmann::json> parse(std::string_view text);

// A member of an object; absent gives null for an optional field and
// "missing field `key`" for a required one.
Result<const nlohmann::json*> member(const nlohmann::json& object, std::string_view key,
                                     bool required);

// Typed members: an optional one that is absent reads as "" or 0; a value of
// another type gives the decoder's "invalid type: ..., expected ...".
Result<std::string> text_field(const nlohmann::json& object, std::string_view key, bool required);
Result<std::uint64_t> u64_field(const nlohmann::json& object, std::string_view key, bool required);

Result<std::string> as_text(const nlohmann::json& value);
Result<std::uint64_t> as_u64(const nlohmann::json& value);

}  // namespace launcher::strict_json
