/*
 * Reads JSON strictly and hands out typed members. parse watches the parser's events to catch
 * repeated keys, which the finished value could no longer show. text_field and u64_field look a
 * key up through member and then convert it with as_text or as_u64, passing errors on as text.
 */
#include "base/strict_json.h"

#include <optional>
#include <set>
#include <vector>

#include "base/json_decode.h"
#include "base/json_text.h"

namespace launcher::strict_json {

using nlohmann::json;

Result<json> parse(std::string_view text) {
  // One set of seen keys per object still open, innermost last. {"a":1,"b":{"a":2}} passes because
  // the inner "a" goes into its own set; {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        // insert reports false for a key already in the set. Only the first repeat is kept for the
        // message.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && !repeated) {
          repeated = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // true keeps the element; false would make the parser drop it from the value.
    return true;
  };
  json value;
  try {
    value = json_text::parse(text, callback);
  } catch (const json::exception& e) {
    std::string why = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!why.empty() && why.front() == '[') {
      const std::size_t end = why.find("] ");
      if (end != std::string::npos) why.erase(0, end + 2);
    }
    return fail(why);
  }
  // Checked after parsing, so a syntax error anywhere wins over a repeated key.
  if (repeated) return fail("duplicate field `" + *repeated + "`");
  return value;
}

Result<const json*> member(const json& object, std::string_view key, bool required) {
  if (!object.is_object()) return fail(json_decode::invalid_type(object, "a map"));
  const auto it = object.find(key);
  if (it == object.end()) {
    if (required) return fail("missing field `" + std::string(key) + "`");
    return static_cast<const json*>(nullptr);
  }
  // Points into `object`, so it holds only while that object lives unchanged.
  return &*it;
}

Result<std::string> as_text(const json& value) { return json_decode::text(value); }

Result<std::uint64_t> as_u64(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, but a value built in code from an int is
  // signed; 5 is accepted either way. -1 and 1.0 get the type error.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return fail(json_decode::invalid_type(value, "u64"));
}

Result<std::string> text_field(const json& object, std::string_view key, bool required) {
  auto found = member(object, key, required);
  if (!found) return fail(found.error());
  // Success with a null pointer means an absent optional field. A present JSON null is not absent
  // and goes on to as_text.
  if (!*found) return std::string();
  return as_text(**found);
}

Result<std::uint64_t> u64_field(const json& object, std::string_view key, bool required) {
  auto found = member(object, key, required);
  if (!found) return fail(found.error());
  if (!*found) return std::uint64_t{0};
  return as_u64(**found);
}

}  // namespace launcher::strict_json
