// IniDoc: the line-preserving reader and editor of brv.ini and controls.ini.
// An edit changes only the value it sets; comments, blank lines, order, letter
// case, line endings (a file mixing both becomes all CR LF) and the final newline
// stay. Lookups ignore ASCII case.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fsutil.h"  // write_file_atomic
#include "inigrammar/grammar.h"

namespace launcher {

struct IniDoc {
  std::vector<std::string> lines;  // without terminators, bytes as in the file
  std::string line_ending = "\n";  // "\r\n" or "\n": for lines the launcher adds
  bool final_newline = false;
  // Each line's own terminator as read ("\r\n", "\n", or "" for a last line
  // without one); empty for a document built in memory, which uses
  // `line_ending` throughout.
  std::vector<std::string> endings;
  // How the file's own reader reads it: brv.ini as the runtime's settings,
  // controls.ini as play mode, anything else by the document's own rules.
  const inigrammar::Grammar* grammar = &inigrammar::kIniDoc;
};

IniDoc ini_parse(std::string_view text, const inigrammar::Grammar& grammar = inigrammar::kIniDoc);
std::string ini_to_string(const IniDoc& doc);

// The cleaned value of the last matching key line, or none. Bytes that are
// not UTF-8 read as U+FFFD; the document keeps them as they are.
std::optional<std::string> ini_get(const IniDoc& doc, std::string_view section,
                                   std::string_view key);

// Index of the last matching key line, or none.
std::optional<std::size_t> ini_find(const IniDoc& doc, std::string_view section,
                                    std::string_view key);

// Sets the value (CR and LF removed), quoting it when the runtime's reader
// would otherwise change it. Returns false and leaves the document unchanged
// when the text cannot be stored so that it reads back the same: a value that
// holds a double quote and would need quoting, a key that is empty or holds
// "=" or starts a comment or header, a section that holds "]" or a line break.
bool ini_set(IniDoc& doc, std::string_view section, std::string_view key,
             std::string_view value);

// Why ini_set would refuse these, or none when it would store them.
// A file read without quotes (controls.ini) refuses instead of quoting.
std::optional<std::string> ini_set_problem(std::string_view section, std::string_view key,
                                           std::string_view value,
                                           const inigrammar::Grammar& grammar = inigrammar::kIniDoc);

// (section.key, value) pairs, lower-cased names, in first-seen order; keys
// above the first header are left out; a repeated name keeps its place and
// takes the later value.
std::vector<std::pair<std::string, std::string>> ini_flatten(const IniDoc& doc);

// The file's document, or none when it cannot be read (missing, a folder...).
std::optional<IniDoc> read_ini_file(const std::filesystem::path& path,
                                    const inigrammar::Grammar& grammar = inigrammar::kIniDoc);

// Writes the document through write_file_atomic, unless the file already
// reads back as these bytes: an edit that changes no value touches nothing.
Status write_ini_file(const std::filesystem::path& path, const IniDoc& doc);

// Internal steps by the document's own rules, exposed for tests.
std::optional<std::string> ini_section_name(std::string_view line);
std::optional<std::size_t> ini_key_separator(std::string_view line);
// (value part, trailing part) of the text after "=", leading white space removed.
std::pair<std::string_view, std::string_view> ini_split_value(std::string_view rest);
std::string ini_unquote(std::string_view value);

}  // namespace launcher
