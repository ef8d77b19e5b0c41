// Decoding JSON values into the launcher's records, with the decoder's own
// account of a mismatch ("invalid type: integer `5`, expected a string").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace launcher::json_decode {

// How the decoder names a value: "integer `5`", "string \"x\"", "null", "map"...
std::string describe(const nlohmann::json& value);

// "invalid type: {described}, expected {expected}".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

Result<std::string> text(const nlohmann::json& value);
Result<bool> boolean(const nlohmann::json& value);
Result<std::uint16_t> u16(const nlohmann::json& value);
Result<double> number(const nlohmann::json& value);  // f64: integers accepted
Result<std::vector<std::string>> text_list(const nlohmann::json& value);
Result<std::map<std::string, std::string>> text_map(const nlohmann::json& value);

}  // namespace launcher::json_decode
