/*
 * Reads INI text under one of four grammars, each a constant row of settings, so that one reader
 * can follow the differing habits of several file kinds. Text is cut by split_lines, each line is
 * classified by read_line, read_entries carries the current section from line to line, and find
 * picks the first or last match. Names are compared in ASCII lower case. The pieces that
 * split_lines, trim and split_value return are views into the caller's text, which has to outlive
 * them.
 */
#include "inigrammar/grammar.h"

namespace inigrammar {

//                             kind            blanks            repeat               quotes                comments            comment_after      raw    header_end              open_header          min empty before
const Grammar kBrvIni      = {"brv.ini",      Blanks::ascii,    Repeat::last_wins,  Quotes::between,     Comments::in_value, Blanks::ascii,     true,  HeaderEnd::first_close, OpenHeader::ignored, 0,  false, true};
// With last_byte the header must end in ']', so "[s]]" names "s]" while "[s] x" counts as
// unclosed, and OpenHeader::error then voids the whole text in read_entries.
const Grammar kControlsIni = {"controls.ini", Blanks::ascii,    Repeat::last_wins,  Quotes::literal,     Comments::in_line,  Blanks::space_tab, false, HeaderEnd::last_byte,   OpenHeader::error,   0,  true,  false};
// The minimum of 3 makes "[]" leave the current section instead of opening one. Comments::none
// keeps " ; note" in a value, yet a line starting with a mark is still a comment.
const Grammar kWinProfile  = {"win profile",  Blanks::space_tab, Repeat::first_wins, Quotes::literal,    Comments::none,     Blanks::space_tab, false, HeaderEnd::first_close, OpenHeader::to_end,  3,  true,  false};
const Grammar kIniDoc      = {"ini document", Blanks::unicode,  Repeat::last_wins,  Quotes::outer_pair,  Comments::in_value, Blanks::space_tab, false, HeaderEnd::first_close, OpenHeader::ignored, 0,  true,  true};

namespace {

// Any mode but space_tab also takes line feed, vertical tab, form feed and carriage return, so
// "v\f" loses its last byte in controls.ini and keeps it in a win profile.
bool is_blank(unsigned char c, Blanks b) {
  if (c == ' ' || c == '\t') return true;
  return b != Blanks::space_tab && c >= 0x0A && c <= 0x0D;
}

std::string_view trim_front(std::string_view s, Blanks b) {
  if (b == Blanks::unicode) {
    std::size_t start = 0;
    while (start < s.size()) {
      char32_t cp;
      const std::size_t n = decode_utf8(s, start, cp);
      // A malformed byte decodes to length 0 and ends the trim, so broken UTF-8 stays in the text
      // and the loop cannot stall.
      if (n == 0 || !is_unicode_space(cp)) break;
      start += n;
    }
    return s.substr(start);
  }
  std::size_t i = 0;
  while (i < s.size() && is_blank(static_cast<unsigned char>(s[i]), b)) ++i;
  return s.substr(i);
}

std::string_view trim_back(std::string_view s, Blanks b) {
  if (b == Blanks::unicode) {
    std::size_t end = s.size();
    while (end > 0) {
      // Steps back over continuation bytes to the start of the last character: in "v\xC2\xA0" end
      // is 3 and back moves from 2 to 1.
      std::size_t back = end - 1;
      while (back > 0 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
      char32_t cp;
      const std::size_t n = decode_utf8(s, back, cp);
      // The character has to fill the span exactly. A stray continuation byte after a space gives
      // n = 1 for a span of 2, and nothing is cut.
      if (n != end - back || !is_unicode_space(cp)) break;
      end = back;
    }
    return s.substr(0, end);
  }
  std::size_t e = s.size();
  while (e > 0 && is_blank(static_cast<unsigned char>(s[e - 1]), b)) --e;
  return s.substr(0, e);
}

bool is_mark(char c) { return c == ';' || c == '#'; }

std::string value_of(std::string_view raw, const Grammar& g) {
  if (g.quotes == Quotes::between) {
    std::size_t i = 0;
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
    // Text between the quotes is returned untrimmed and whatever follows the closing quote is
    // dropped. Without a closing quote the rest is trimmed, and comment marks in it stay.
    if (i < raw.size() && raw[i] == '"') {
      const std::string_view quoted = raw.substr(i + 1);
      const std::size_t close = quoted.find('"');
      if (close != std::string_view::npos) return std::string(quoted.substr(0, close));
      return std::string(trim(quoted, g.blanks));
    }
  } else if (g.quotes == Quotes::outer_pair) {
    // The front is trimmed first because split_value sees an opening quote only at byte 0.
    return clean_value(split_value(trim_front(raw, g.blanks), g).value, g);
  }
  std::string_view v = raw;
  if (g.comments == Comments::in_value) {
    // This decides what " #x" means: untrimmed, the mark follows a blank and the value is empty;
    // trimmed, the mark comes first, where comment_mark does not look, and "#x" is the value.
    if (!g.comment_from_raw) v = trim_front(v, g.blanks);
    const std::size_t mark = comment_mark(v, g.comment_after);
    if (mark != std::string_view::npos) v = v.substr(0, mark);
  }
  return std::string(trim(v, g.blanks));
}

}  // namespace

// The set is Unicode's White_Space property; the zero width space 0x200B lies just past the range
// and is not in it.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns the byte length of the character at i, or 0 for a malformed or cut-off sequence, in
// which case out is not written. The lead byte is read unchecked, so i must be below s.size().
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  // These bounds apply to the second byte only. Narrowing them for four lead bytes rejects
  // overlong forms, surrogates and code points above 0x10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cc = b(i + k);
    if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) return 0;
    // Each continuation byte adds six bits: C2 A0 starts as 2 and becomes 2 * 64 + 0x20 = 0xA0.
    cp = (cp << 6) | (cc & 0x3F);
  }
  out = cp;
  return len;
}

std::string_view trim(std::string_view text, Blanks blanks) { return trim_back(trim_front(text, blanks), blanks); }

// Folds A to Z only, whatever the locale, so names that differ in the case of a non-ASCII letter
// remain different.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Finds the first mark that directly follows a blank: 4 in "a;b #c". The search starts at 1, so
// callers must test for a mark in first place themselves.
std::size_t comment_mark(std::string_view text, Blanks after) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (is_mark(text[i]) && is_blank(static_cast<unsigned char>(text[i - 1]), after)) return i;
  }
  return std::string_view::npos;
}

// Value and trailing part always join back to rest, so the value can be replaced while the blanks
// and the comment after it are kept.
ValueSplit split_value(std::string_view rest, const Grammar& g) {
  // A closed quote is taken whole before comments are looked for, which keeps the mark in "a # b"
  // part of the value. An unclosed one falls through to the comment search.
  if (g.quotes != Quotes::literal && !rest.empty() && rest[0] == '"') {
    const std::size_t close = rest.find('"', 1);
    if (close != std::string_view::npos) return {rest.substr(0, close + 1), rest.substr(close + 1)};
  }
  if (g.comments != Comments::none) {
    const std::size_t mark = comment_mark(rest, g.comment_after);
    if (mark != std::string_view::npos) {
      const std::string_view value = trim_back(rest.substr(0, mark), g.comment_after);
      return {value, rest.substr(value.size())};
    }
  }
  const std::string_view value = trim_back(rest, g.blanks);
  return {value, rest.substr(value.size())};
}

std::string clean_value(std::string_view part, const Grammar& g) {
  const std::string_view t = trim(part, g.blanks);
  // The size check keeps a lone quote from serving as both ends of a pair.
  if (g.quotes == Quotes::outer_pair && t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    return std::string(t.substr(1, t.size() - 2));
  }
  return std::string(t);
}

bool header_name(std::string_view line, const Grammar& g, std::string* name) {
  const Line l = read_line(line, g);
  if (l.kind != LineKind::header) return false;
  if (name) *name = l.name;
  return true;
}

Line read_line(std::string_view line, const Grammar& g) {
  Line out;
  // Line ends of any style go first, also where the blanks do not take them.
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::string_view t = trim(line, g.blanks);
  if (t.empty()) return out;
  // The comment goes before the line is classified, because last_byte needs "[s] ; c" to end in
  // ']'. The first byte is neither blank nor a mark here, so t cannot become empty.
  if (g.comments == Comments::in_line) {
    if (is_mark(t[0])) {
      out.kind = LineKind::comment;
      return out;
    }
    const std::size_t mark = comment_mark(t, g.comment_after);
    if (mark != std::string_view::npos) t = trim(t.substr(0, mark), g.blanks);
  }
  out.body = t;
  if (t[0] == '[') {
    if (t.size() < g.min_header) {
      out.kind = LineKind::no_section;
      return out;
    }
    std::string_view inner;
    bool closed;
    if (g.header_end == HeaderEnd::first_close) {
      const std::size_t close = t.find(']', 1);
      closed = close != std::string_view::npos;
      inner = closed ? t.substr(1, close - 1) : t.substr(1);
    } else {
      closed = t.size() >= 2 && t.back() == ']';
      inner = closed ? t.substr(1, t.size() - 2) : t.substr(1);
    }
    if (!closed && g.open_header != OpenHeader::to_end) {
      out.kind = g.open_header == OpenHeader::error ? LineKind::bad_header : LineKind::other;
      return out;
    }
    out.kind = LineKind::header;
    out.name_as_written = trim(inner, g.blanks);
    out.name = ascii_lower(out.name_as_written);
    return out;
  }
  if (is_mark(t[0])) {
    out.kind = LineKind::comment;
    return out;
  }
  const std::size_t eq = t.find('=');
  out.kind = LineKind::other;
  if (eq == std::string_view::npos) return out;
  const std::string_view key = trim(t.substr(0, eq), g.blanks);
  if (key.empty() && !g.empty_key_ok) return out;
  out.kind = LineKind::key;
  out.key_as_written = key;
  out.key = ascii_lower(key);
  // t is a view into line, so the pointer difference is the count of blanks trimmed in front. The
  // result is an offset into the untrimmed line.
  out.separator = static_cast<std::size_t>(t.data() - line.data()) + eq;
  out.value = value_of(t.substr(eq + 1), g);
  return out;
}

// A final line feed adds no empty line, while empty lines in between are kept so that line numbers
// stay right.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<Entry> read_entries(std::string_view text, const Grammar& g) {
  std::vector<Entry> out;
  std::string section;
  bool in_section = g.keys_before_header;
  std::size_t n = 0;
  for (std::string_view raw : split_lines(text)) {
    ++n;
    Line l = read_line(raw, g);
    switch (l.kind) {
      case LineKind::header:
        section = std::move(l.name);
        in_section = true;
        break;
      case LineKind::no_section:
        // The old section name remains in place, but keys are dropped until the next header.
        in_section = false;
        break;
      case LineKind::key:
        if (in_section) out.push_back({section, std::move(l.key), std::move(l.value), n});
        break;
      case LineKind::bad_header:
        // The whole file is malformed: nothing of it counts.
        return {};
      default:
        break;
    }
  }
  return out;
}

// A null value pointer asks only whether the key exists. On a miss the string is left as it was.
bool find(std::string_view text, const Grammar& g, std::string_view section, std::string_view key,
          std::string* value) {
  const std::string want_section = ascii_lower(trim(section, g.blanks));
  const std::string want_key = ascii_lower(trim(key, g.blanks));
  bool found = false;
  for (Entry& e : read_entries(text, g)) {
    if (e.section != want_section || e.key != want_key) continue;
    if (value) *value = std::move(e.value);
    found = true;
    // Otherwise the loop runs on and each later match overwrites the value, so the last one stays.
    if (g.repeat == Repeat::first_wins) break;
  }
  return found;
}

}  // namespace inigrammar
