#include "base/ini.h"

#include <unordered_map>

#include "base/text.h"

namespace launcher {

namespace {

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The runtime's reader treats these bytes as white space.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_start_unicode(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

std::string_view trim_end_unicode(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

bool is_blank(std::string_view line) { return trim_unicode(line).empty(); }

bool has_edge_space(std::string_view value) {
  return !value.empty() && trim_unicode(value).size() != value.size();
}

// A ';' or '#' after white space starts an inline comment for the runtime's
// reader (any ASCII space) and for ini_get (space or tab).
bool has_comment_marker(std::string_view value) {
  for (std::size_t i = 1; i < value.size(); ++i) {
    if ((value[i] == ';' || value[i] == '#') && is_ascii_space(value[i - 1])) return true;
  }
  return false;
}

std::string strip_line_breaks(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

// How a value is written so that ini_get and the runtime's reader both give
// it back: quoted when its edges, a leading comment mark or an inner comment
// mark would be cut otherwise. None when that needs quotes but it holds one.
std::optional<std::string> written_form(const std::string& value) {
  const bool needs_quotes = has_edge_space(value) || has_comment_marker(value) ||
                            (!value.empty() && (value[0] == ';' || value[0] == '#' ||
                                                value[0] == '"'));
  if (!needs_quotes) return value;
  if (value.find('"') != std::string::npos) return std::nullopt;
  return "\"" + value + "\"";
}

// A trailing part worth keeping behind a new value: white space, or white
// space and a comment. Text left after an old closing quote is dropped, since
// behind an unquoted value it would become part of it.
bool keepable_trailing(std::string_view trailing) {
  std::size_t i = 0;
  while (i < trailing.size() && is_space_or_tab(trailing[i])) ++i;
  if (i == trailing.size()) return is_blank(trailing);
  return i > 0 && (trailing[i] == ';' || trailing[i] == '#');
}

struct KeyLine {
  std::string_view key;   // as written, trimmed
  std::size_t separator;  // index of the first '='
};

std::optional<KeyLine> key_line(std::string_view line) {
  const auto sep = ini_key_separator(line);
  if (!sep) return std::nullopt;
  return KeyLine{trim_unicode(line.substr(0, *sep)), *sep};
}

}  // namespace

std::optional<std::string> ini_section_name(std::string_view line) {
  const std::string_view trimmed = trim_unicode(line);
  if (trimmed.empty() || trimmed[0] != '[') return std::nullopt;
  const std::size_t close = trimmed.find(']', 1);
  if (close == std::string_view::npos) return std::nullopt;
  return ascii_lower(trim_unicode(trimmed.substr(1, close - 1)));
}

std::optional<std::size_t> ini_key_separator(std::string_view line) {
  const std::string_view start = trim_start_unicode(line);
  if (start.empty() || start[0] == '#' || start[0] == ';' || start[0] == '[') return std::nullopt;
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return eq;
}

std::pair<std::string_view, std::string_view> ini_split_value(std::string_view rest) {
  if (!rest.empty() && rest[0] == '"') {
    const std::size_t close = rest.find('"', 1);
    if (close != std::string_view::npos) return {rest.substr(0, close + 1), rest.substr(close + 1)};
  }
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if ((rest[i] == '#' || rest[i] == ';') && is_space_or_tab(rest[i - 1])) {
      std::size_t end = i;
      while (end > 0 && is_space_or_tab(rest[end - 1])) --end;
      return {rest.substr(0, end), rest.substr(end)};
    }
  }
  const std::string_view value = trim_end_unicode(rest);
  return {value, rest.substr(value.size())};
}

std::string ini_unquote(std::string_view value) {
  const std::string_view trimmed = trim_unicode(value);
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
    return std::string(trimmed.substr(1, trimmed.size() - 2));
  }
  return std::string(trimmed);
}

IniDoc ini_parse(std::string_view text) {
  IniDoc doc;
  doc.final_newline = !text.empty() && text.back() == '\n';
  bool ending_seen = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      doc.lines.emplace_back(text.substr(start));
      doc.endings.emplace_back();
      break;
    }
    std::string_view line = text.substr(start, end - start);
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    doc.lines.emplace_back(line);
    doc.endings.emplace_back(crlf ? "\r\n" : "\n");
    // Lines the launcher adds follow the file's first line.
    if (!ending_seen) doc.line_ending = doc.endings.back();
    ending_seen = true;
    start = end + 1;
  }
  return doc;
}

std::string ini_to_string(const IniDoc& doc) {
  std::string out;
  if (doc.endings.size() == doc.lines.size() && !doc.lines.empty()) {
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
      out += doc.lines[i];
      out += doc.endings[i];
    }
    return out;
  }
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    if (i) out += doc.line_ending;
    out += doc.lines[i];
  }
  if (doc.final_newline) out += doc.line_ending;
  return out;
}

namespace {

// Inserts a line, keeping each line's terminator: a line added after a last
// line that had none gives that line the document's ending and takes over
// its missing one.
void insert_line(IniDoc& doc, std::size_t at, std::string line) {
  const bool tracked = doc.endings.size() == doc.lines.size() && !doc.lines.empty();
  if (tracked) {
    std::string ending = doc.line_ending;
    if (at == doc.lines.size() && doc.endings.back().empty()) {
      doc.endings.back() = doc.line_ending;
      ending.clear();
    }
    doc.endings.insert(doc.endings.begin() + static_cast<std::ptrdiff_t>(at), std::move(ending));
  } else {
    doc.endings.clear();
  }
  doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

}  // namespace

std::optional<std::size_t> ini_find(const IniDoc& doc, std::string_view section,
                                    std::string_view key) {
  const std::string want_section = ascii_lower(trim_unicode(section));
  const std::string want_key = ascii_lower(trim_unicode(key));
  std::string current;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const std::string& line = doc.lines[i];
    if (auto name = ini_section_name(line)) {
      current = std::move(*name);
      continue;
    }
    if (current != want_section) continue;
    auto kl = key_line(line);
    if (kl && ascii_iequals(kl->key, want_key)) found = i;
  }
  return found;
}

namespace {

std::string value_of_line(std::string_view line, std::size_t separator) {
  const std::string_view rest = trim_start_unicode(line.substr(separator + 1));
  return utf8_lossy(ini_unquote(ini_split_value(rest).first));
}

}  // namespace

std::optional<std::string> ini_get(const IniDoc& doc, std::string_view section,
                                   std::string_view key) {
  const auto index = ini_find(doc, section, key);
  if (!index) return std::nullopt;
  const std::string& line = doc.lines[*index];
  return value_of_line(line, *ini_key_separator(line));
}

std::optional<std::string> ini_set_problem(std::string_view section, std::string_view key,
                                           std::string_view value) {
  if (section.find_first_of("]\r\n") != std::string_view::npos) {
    return "the section name cannot hold \"]\" or a line break";
  }
  const std::string_view k = trim_unicode(key);
  if (k.empty()) return "the key name is empty";
  if (key.find_first_of("=\r\n") != std::string_view::npos) {
    return "the key name cannot hold \"=\" or a line break";
  }
  if (k[0] == '#' || k[0] == ';' || k[0] == '[') {
    return "the key name cannot start with \"#\", \";\" or \"[\"";
  }
  if (!written_form(strip_line_breaks(value))) {
    return "a value that holds a double quote cannot start with one, have spaces at its ends "
           "or hold a space before \";\" or \"#\"";
  }
  return std::nullopt;
}

bool ini_set(IniDoc& doc, std::string_view section, std::string_view key,
             std::string_view value) {
  if (ini_set_problem(section, key, value)) return false;
  const std::string clean = strip_line_breaks(value);
  std::string written = *written_form(clean);

  if (const auto index = ini_find(doc, section, key)) {
    std::string& line = doc.lines[*index];
    const std::size_t sep = *ini_key_separator(line);
    const std::string_view after = std::string_view(line).substr(sep + 1);
    const std::string_view rest = trim_start_unicode(after);
    const std::string_view spacing = after.substr(0, after.size() - rest.size());
    std::string_view trailing = ini_split_value(rest).second;
    if (!keepable_trailing(trailing)) trailing = {};
    // An empty value before a comment would let the comment read as the value.
    if (written.empty() && !is_blank(trailing)) written = "\"\"";
    std::string rebuilt;
    rebuilt.reserve(line.size() + written.size());
    rebuilt.append(line, 0, sep + 1);
    rebuilt.append(spacing);
    rebuilt.append(written);
    rebuilt.append(trailing);
    line = std::move(rebuilt);
    return true;
  }

  std::string new_line = std::string(key) + " = " + written;
  const std::string want_section = ascii_lower(trim_unicode(section));
  std::optional<std::size_t> last_in_section;
  std::optional<std::string> current;  // none above the first header
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    if (auto name = ini_section_name(doc.lines[i])) current = std::move(*name);
    if (current && *current == want_section && !is_blank(doc.lines[i])) last_in_section = i;
  }
  if (last_in_section) {
    insert_line(doc, *last_in_section + 1, std::move(new_line));
    return true;
  }
  if (!doc.lines.empty() && !is_blank(doc.lines.back())) insert_line(doc, doc.lines.size(), std::string());
  insert_line(doc, doc.lines.size(), "[" + std::string(section) + "]");
  insert_line(doc, doc.lines.size(), std::move(new_line));
  return true;
}

std::vector<std::pair<std::string, std::string>> ini_flatten(const IniDoc& doc) {
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_map<std::string, std::size_t> index;
  std::optional<std::string> current;
  for (const std::string& line : doc.lines) {
    if (auto name = ini_section_name(line)) {
      current = std::move(*name);
      continue;
    }
    if (!current) continue;
    auto kl = key_line(line);
    if (!kl) continue;
    std::string name = *current + "." + ascii_lower(kl->key);
    std::string value = value_of_line(line, kl->separator);
    const auto [it, fresh] = index.try_emplace(name, out.size());
    if (fresh) {
      out.emplace_back(std::move(name), std::move(value));
    } else {
      out[it->second].second = std::move(value);
    }
  }
  return out;
}

std::optional<IniDoc> read_ini_file(const std::filesystem::path& path) {
  Result<std::string> bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return ini_parse(*bytes);
}

Status write_ini_file(const std::filesystem::path& path, const IniDoc& doc) {
  const std::string text = ini_to_string(doc);
  if (Result<std::string> current = read_file(path); current && *current == text) return {};
  return write_file_atomic(path, text);
}

}  // namespace launcher
