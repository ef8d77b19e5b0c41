// The ini grammar every settings file of the game folder is read with. The
// files differ in a few rules (which repeat of a key counts, whether quotes
// are taken off, where an inline comment starts, what an unclosed header
// means); each difference is an option, and each file kind is one preset.
// Plain C++, no runtime or launcher dependency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace inigrammar {

// Which bytes count as white space at the ends of names and values.
enum class Blanks : uint8_t {
  space_tab,  // ' ' and '\t'
  ascii,      // C isspace: '\t' to '\r' and ' '
  unicode,    // Unicode white space in UTF-8; ASCII space bytes alike
};

enum class Repeat : uint8_t { last_wins, first_wins };

enum class Quotes : uint8_t {
  literal,     // quote characters are part of the value
  between,     // the bytes between the first two quotes, the rest dropped; a
               // lone opening quote gives the rest, trimmed
  outer_pair,  // the value part runs through the next quote; the trimmed part
               // loses one surrounding pair; a lone quote stays
};

enum class Comments : uint8_t {
  none,        // ';' and '#' after the first byte belong to the text
  in_value,    // scanned in the text after '=' (see `comment_from_raw`)
  in_line,     // scanned over the whole trimmed line, before anything else
};

enum class HeaderEnd : uint8_t {
  first_close,  // the first ']' ends the name; text after it is ignored
  last_byte,    // the line must end with ']'; the name is what lies between
};

enum class OpenHeader : uint8_t {
  ignored,    // '[' without ']' is a line of no kind
  to_end,     // the name runs to the end of the line
  error,      // the file is malformed at that line
};

struct Grammar {
  const char* kind;  // the file kind, for messages and test names
  Blanks blanks;
  Repeat repeat;
  Quotes quotes;
  Comments comments;
  Blanks comment_after;   // what must stand before an inline comment mark
  bool comment_from_raw;  // in_value: the scan sees the blanks after '=' too
  HeaderEnd header_end;
  OpenHeader open_header;
  // A header line shorter than this leaves every section (0: none does).
  uint8_t min_header;
  bool empty_key_ok;  // false: "= v" is a line of no kind
  // false: keys above the first header match nothing (else the empty section).
  bool keys_before_header;
};

// The runtime's settings file, brv.ini.
extern const Grammar kBrvIni;
// Play mode's controls.ini (its fixed sections; bindings rows split at their
// last '=' and are the play reader's own).
extern const Grammar kControlsIni;
// Any file read through the classic Win32 profile call.
extern const Grammar kWinProfile;
// The launcher's line-preserving document of a file of no named kind.
extern const Grammar kIniDoc;

enum class LineKind : uint8_t {
  blank,
  comment,
  header,      // `name` holds the section, trimmed, ASCII lower-cased
  no_section,  // a header too short to name one: no key matches until the next
  key,         // `key` (trimmed, lower-cased), `value` as the grammar reads it
  other,       // no '=' or an empty key: carried, never matched
  bad_header,  // OpenHeader::error: '[' without its closing ']'
};

struct Line {
  LineKind kind = LineKind::blank;
  std::string name;  // header
  std::string_view name_as_written;  // into the line: trimmed, case kept
  std::string key;   // key
  std::string value;
  std::string_view body;            // into the line: trimmed, any in_line comment cut
  std::string_view key_as_written;  // into the line: key, trimmed, case kept
  std::size_t separator = 0;        // index of the '=' in the line given
};

// One line, without its terminator.
Line read_line(std::string_view line, const Grammar& g);

std::string_view trim(std::string_view text, Blanks blanks);
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Index of the inline comment mark in `text` (searched from its second byte),
// or npos.
std::size_t comment_mark(std::string_view text, Blanks after);

// The text after '=' as (value part, trailing part): a quoted value runs
// through its closing quote, else the value part ends before an inline
// comment or the trailing blanks; `rest` starts past the blanks that follow
// '='. The launcher's editor keeps the trailing part.
struct ValueSplit {
  std::string_view value;
  std::string_view trailing;
};
ValueSplit split_value(std::string_view rest, const Grammar& g);

// The value's text as the grammar reads it from its value part.
std::string clean_value(std::string_view part, const Grammar& g);

// Header rule alone: the section name, or none when `line` is no header.
bool header_name(std::string_view line, const Grammar& g, std::string* name);

// Splits text at every line feed; a piece after the last one is a line too.
// A carriage return before the line feed stays in the line (trimming takes it).
std::vector<std::string_view> split_lines(std::string_view text);

struct Entry {
  std::string section;
  std::string key;
  std::string value;
  std::size_t line = 0;  // from 1
};

// Every key line of the text in file order with its section; repeats are all
// kept (first_wins and last_wins apply in `find`).
std::vector<Entry> read_entries(std::string_view text, const Grammar& g);

// The value of (section, key), compared without ASCII case and outer blanks,
// under the grammar's repeat rule; false when absent.
bool find(std::string_view text, const Grammar& g, std::string_view section, std::string_view key,
          std::string* value);

// Unicode white space (the same set trim uses for Blanks::unicode).
bool is_unicode_space(char32_t c);
// Decodes one UTF-8 scalar at `i`; returns its length, 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out);

}  // namespace inigrammar
