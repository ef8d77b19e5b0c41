/*
 * Builds the scripts the shell runs in the page and parses the text that comes in from it.
 * event_script and settle_script pass their data through js_value, so it enters the script as a
 * JavaScript literal and not as code. parse_page_message turns the bridge's JSON into a
 * PageMessage, and parse_uri_list turns dropped text into local paths. The functions share no
 * state.
 */
#include "shell/page_ipc.h"

#include "base/json_text.h"

namespace launcher::shell {

namespace {

// JSON is a JavaScript expression; only the two line separators that older
// engines reject inside strings need escaping.
std::string js_value(const nlohmann::ordered_json& value) {
  // The replace handler asks for invalid UTF-8 to be substituted, where the strict one would
  // throw.
  const std::string text = json_text::dump(value, -1, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so two more bytes must exist before
    // the compare, and the loop then skips both.
    if (i + 2 < text.size() && text[i] == '\xe2' && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string event_script(std::string_view name, const nlohmann::ordered_json& payload) {
  // The && makes the script do nothing in a page where the bridge object is not set.
  return "window.__BRV_IPC__&&window.__BRV_IPC__.event(" + js_value(std::string(name)) + "," +
         js_value(payload) + ")";
}

std::string settle_script(std::uint64_t id, bool ok, const nlohmann::ordered_json& value) {
  return "window.__BRV_IPC__&&window.__BRV_IPC__.settle(" + std::to_string(id) + "," +
         (ok ? "true" : "false") + "," + js_value(value) + ")";
}

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is taken whole, and the emptied text ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kFile = "file://";
    if (line.size() < kFile.size() || line.substr(0, kFile.size()) != kFile) continue;
    std::string_view rest = line.substr(kFile.size());
    // file:///path or file://localhost/path; another host is not a local file.
    if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
    if (rest.empty() || rest.front() != '/') continue;
    std::string path;
    bool bad = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != '%') {
        path += rest[i];
        continue;
      }
      // An escape needs two more characters: "%41" gives 4 * 16 + 1 = 65, an "A", while a cut-off
      // "%4" drops the whole line.
      const bool whole = i + 2 < rest.size();
      const int hi = whole ? hex_digit(rest[i + 1]) : -1;
      const int lo = whole ? hex_digit(rest[i + 2]) : -1;
      // A NUL byte cannot be part of a path.
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
        bad = true;
        break;
      }
      path += char(hi * 16 + lo);
      i += 2;
    }
    if (!bad) paths.push_back(std::move(path));
  }
  return paths;
}

std::optional<PageMessage> parse_page_message(std::string_view text) {
  const nlohmann::ordered_json j = json_text::parse_ordered(text, false);
  if (!j.is_object()) return std::nullopt;
  const auto kind = j.find("kind");
  const auto id = j.find("id");
  const auto name = j.find("name");
  // Negative and fractional ids are refused here, so reading the id as a uint64 below cannot
  // change its value.
  if (kind == j.end() || !kind->is_string() || id == j.end() || !id->is_number_unsigned() ||
      name == j.end() || !name->is_string()) {
    return std::nullopt;
  }
  PageMessage m;
  m.id = id->get<std::uint64_t>();
  m.name = name->get<std::string>();
  const std::string k = kind->get<std::string>();
  if (k == "invoke") {
    m.kind = PageMessage::Kind::invoke;
    const auto args = j.find("args");
    // A missing or null args leaves the empty object that PageMessage starts with.
    if (args != j.end() && !args->is_null()) m.args = *args;
  } else if (k == "window") {
    m.kind = PageMessage::Kind::window;
  } else if (k == "dialog") {
    m.kind = PageMessage::Kind::dialog;
    const auto t = j.find("text");
    if (t != j.end() && t->is_string()) m.text = t->get<std::string>();
  } else {
    return std::nullopt;
  }
  return m;
}

}  // namespace launcher::shell
