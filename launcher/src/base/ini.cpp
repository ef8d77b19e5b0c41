#include "base/ini.h"

#include <unordered_map>

#include "base/text.h"

namespace launcher {

namespace {

using inigrammar::Grammar;

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_start_unicode(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

bool is_blank(std::string_view line) { return trim_unicode(line).empty(); }

bool has_edge_space(std::string_view value) {
  return !value.empty() && trim_unicode(value).size() != value.size();
}

// A ';' or '#' after white space starts an inline comment for the runtime's
// reader (any ASCII space) and for ini_get (space or tab).
bool has_comment_marker(std::string_view value) {
  return inigrammar::comment_mark(value, inigrammar::Blanks::ascii) != std::string_view::npos;
}

std::string strip_line_breaks(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

// How a value is written so that ini_get and the file's reader both give it
// back: quoted when its edges, a leading comment mark or an inner comment
// mark would be cut otherwise. None when that needs quotes but it holds one,
// or when the file's reader takes no quotes off.
std::optional<std::string> written_form(const std::string& value, const Grammar& g) {
  if (g.quotes == inigrammar::Quotes::literal) {
    const bool kept = inigrammar::trim(value, g.blanks).size() == value.size() &&
                      inigrammar::comment_mark(value, g.comment_after) == std::string::npos &&
                      (value.empty() || (value[0] != ';' && value[0] != '#'));
    if (kept) return value;
    return std::nullopt;
  }
  const bool needs_quotes = has_edge_space(value) || has_comment_marker(value) ||
                            (!value.empty() && (value[0] == ';' || value[0] == '#' || value[0] == '"'));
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

std::optional<std::string> section_of(std::string_view line, const Grammar& g) {
  std::string name;
  if (!inigrammar::header_name(line, g, &name)) return std::nullopt;
  return name;
}

struct KeyLine {
  std::string_view key;   // as written, trimmed
  std::size_t separator;  // index of the first '='
  std::string value;      // as the file's reader reads it
};

std::optional<KeyLine> key_line(std::string_view line, const Grammar& g) {
  inigrammar::Line l = inigrammar::read_line(line, g);
  if (l.kind != inigrammar::LineKind::key) return std::nullopt;
  return KeyLine{l.key_as_written, l.separator, std::move(l.value)};
}

}  // namespace

std::optional<std::string> ini_section_name(std::string_view line) {
  return section_of(line, inigrammar::kIniDoc);
}

std::optional<std::size_t> ini_key_separator(std::string_view line) {
  const auto kl = key_line(line, inigrammar::kIniDoc);
  if (!kl) return std::nullopt;
  return kl->separator;
}

std::pair<std::string_view, std::string_view> ini_split_value(std::string_view rest) {
  const inigrammar::ValueSplit split = inigrammar::split_value(rest, inigrammar::kIniDoc);
  return {split.value, split.trailing};
}

std::string ini_unquote(std::string_view value) { return inigrammar::clean_value(value, inigrammar::kIniDoc); }

IniDoc ini_parse(std::string_view text, const Grammar& grammar) {
  IniDoc doc;
  doc.grammar = &grammar;
  doc.final_newline = !text.empty() && text.back() == '\n';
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
    if (crlf) doc.line_ending = "\r\n";
    start = end + 1;
  }
  // One CR LF anywhere makes the whole file CR LF: a file mixing both styles
  // is written back in one, the one Windows editors would keep.
  if (doc.line_ending == "\r\n") {
    for (std::string& ending : doc.endings) {
      if (ending == "\n") ending = "\r\n";
    }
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
    if (auto name = section_of(line, *doc.grammar)) {
      current = std::move(*name);
      continue;
    }
    if (current != want_section) continue;
    auto kl = key_line(line, *doc.grammar);
    if (kl && ascii_iequals(kl->key, want_key)) found = i;
  }
  return found;
}

std::optional<std::string> ini_get(const IniDoc& doc, std::string_view section,
                                   std::string_view key) {
  const auto index = ini_find(doc, section, key);
  if (!index) return std::nullopt;
  return utf8_lossy(key_line(doc.lines[*index], *doc.grammar)->value);
}

std::optional<std::string> ini_set_problem(std::string_view section, std::string_view key,
                                           std::string_view value, const Grammar& grammar) {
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
  if (!written_form(strip_line_breaks(value), grammar)) {
    if (grammar.quotes == inigrammar::Quotes::literal) {
      return std::string("a value in ") + grammar.kind +
             " cannot start with \";\" or \"#\", have spaces at its ends or hold a space before \";\" or \"#\"";
    }
    return "a value that holds a double quote cannot start with one, have spaces at its ends "
           "or hold a space before \";\" or \"#\"";
  }
  return std::nullopt;
}

bool ini_set(IniDoc& doc, std::string_view section, std::string_view key,
             std::string_view value) {
  const Grammar& g = *doc.grammar;
  if (ini_set_problem(section, key, value, g)) return false;
  const std::string clean = strip_line_breaks(value);
  std::string written = *written_form(clean, g);

  if (const auto index = ini_find(doc, section, key)) {
    std::string& line = doc.lines[*index];
    const std::size_t sep = key_line(line, g)->separator;
    const std::string_view after = std::string_view(line).substr(sep + 1);
    const std::string_view rest = trim_start_unicode(after);
    std::string_view spacing = after.substr(0, after.size() - rest.size());
    std::string_view trailing = inigrammar::split_value(rest, g).trailing;
    if (!keepable_trailing(trailing)) trailing = {};
    // An empty value before a comment would let the comment read as the value.
    if (written.empty() && !is_blank(trailing) && g.quotes != inigrammar::Quotes::literal) written = "\"\"";
    // The runtime looks for an opening quote past spaces and tabs only.
    if (!written.empty() && written[0] == '"' && spacing.find_first_not_of(" \t") != std::string_view::npos) {
      spacing = " ";
    }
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
    if (auto name = section_of(doc.lines[i], g)) current = std::move(*name);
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
    if (auto name = section_of(line, *doc.grammar)) {
      current = std::move(*name);
      continue;
    }
    if (!current) continue;
    auto kl = key_line(line, *doc.grammar);
    if (!kl) continue;
    std::string name = *current + "." + ascii_lower(kl->key);
    std::string value = utf8_lossy(kl->value);
    const auto [it, fresh] = index.try_emplace(name, out.size());
    if (fresh) {
      out.emplace_back(std::move(name), std::move(value));
    } else {
      out[it->second].second = std::move(value);
    }
  }
  return out;
}

std::optional<IniDoc> read_ini_file(const std::filesystem::path& path, const Grammar& grammar) {
  Result<std::string> bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return ini_parse(*bytes, grammar);
}

Status write_ini_file(const std::filesystem::path& path, const IniDoc& doc) {
  const std::string text = ini_to_string(doc);
  // A mixed-ending file whose values stay as they are is not rewritten in
  // CR LF just for being read.
  if (Result<std::string> current = read_file(path); current && ini_to_string(ini_parse(*current)) == text) {
    return {};
  }
  return write_file_atomic(path, text);
}

}  // namespace launcher
