#include "base/json_decode.h"

#include <cmath>
#include <cstdio>

#include "base/json_text.h"

namespace launcher::json_decode {

namespace {

std::string float_text(double d) {
  // Shortest text that reads back the same, with ".0" for whole numbers.
  char buf[64];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string out = buf;
  if (std::isfinite(d) && out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + json_text::dump(nlohmann::json(value.get<std::string>()));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

Result<std::string> text(const nlohmann::json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> boolean(const nlohmann::json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint16_t> u16(const nlohmann::json& value) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    const bool negative = value.is_number_integer() && value.get<std::int64_t>() < 0;
    if (negative || value.get<std::uint64_t>() > 0xFFFF) {
      return fail("invalid value: " + describe(value) + ", expected u16");
    }
    return static_cast<std::uint16_t>(value.get<std::uint64_t>());
  }
  return fail(invalid_type(value, "u16"));
}

Result<double> number(const nlohmann::json& value) {
  if (!value.is_number()) return fail(invalid_type(value, "f64"));
  return value.get<double>();
}

Result<std::vector<std::string>> text_list(const nlohmann::json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto t = text(item);
    if (!t) return fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::map<std::string, std::string>> text_map(const nlohmann::json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : value.items()) {
    auto t = text(item);
    if (!t) return fail(t.error());
    out[key] = std::move(*t);
  }
  return out;
}

}  // namespace launcher::json_decode
