// Small text helpers shared by the launcher's modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Bytes as a message can quote them: valid, printable UTF-8 as it is; a tab
// as "\t", other control characters and each byte of an invalid sequence as
// "\xHH" (C1 controls as "\u{HH}"). Past `limit` shown characters the rest
// becomes "..." (a character or escape is never cut).
std::string shown_escaped(std::string_view bytes, std::size_t limit = std::string::npos);

// Decodes one UTF-8 scalar value at `i`; its length in bytes, 0 when invalid.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out);

// Unicode white space (the White_Space property).
bool is_unicode_space(char32_t c);

// Trims Unicode white space from both ends.
std::string_view trim_unicode(std::string_view text);

// Lower-cases A to Z only.
std::string ascii_lower(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);

// Unsigned decimal with an optional leading "+"; none when empty, not all
// digits or past 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The runs of text between ASCII white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Local time as "YYYYMMDD-HHMMSS", the stamp in the names of kept-aside files.
std::string local_stamp(std::time_t now);

}  // namespace launcher
