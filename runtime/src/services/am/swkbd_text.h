// The software keyboard's texts: the console's UTF-16 and the overlay's
// UTF-8, and cuts that never split a character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::services::am {

// A high surrogate followed by a low one is one code point; every other
// unit, a lone surrogate too, is encoded by itself.
std::string utf16_to_utf8(std::u16string_view text);
// A byte that cannot start a sequence gives U+FFFD alone; a sequence cut
// off by the end gives U+FFFD for its lead byte; a sequence broken by a
// byte that does not continue it gives U+FFFD for the bytes before that
// byte. Code points above U+10FFFF give U+FFFD; overlong forms and
// surrogate code points pass unchanged.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-16LE units from `offset` while two bytes remain, up to a zero unit or
// `max_units` units; units below 0x20 other than a line feed are dropped
// (they still count).
std::string read_u16_text(const std::vector<uint8_t>& bytes, size_t offset, size_t max_units);

// Cut to at most `units` units, before a surrogate pair the cut would split.
void cut_utf16(std::u16string& text, size_t units);
// Cut to at most `bytes` bytes, before a sequence the cut would split.
void cut_utf8(std::string& text, size_t bytes);
// Code points in well-formed UTF-8 (bytes that do not continue a sequence).
size_t utf8_length(std::string_view text);

}  // namespace zolt::services::am
