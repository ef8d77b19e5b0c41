/*
 * Converts text between UTF-16 and UTF-8 and shortens it to a limit. Malformed input never fails:
 * each converter always moves forward and puts something in place of what it cannot decode. The
 * byte-classifying helpers at the top serve both directions, so decoding, cutting and counting
 * agree on where a character starts.
 */
#include "services/am/swkbd_text.h"

namespace zolt::services::am {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool continues(unsigned char b) { return (b & 0xC0) == 0x80; }

// Picks the shortest form for `cp` and checks nothing, so a lone surrogate takes the three-byte
// branch. U+20AC gives E2 82 AC.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (is_high(u) && i + 1 < text.size() && is_low(text[i + 1])) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      put_utf8(out, 0x10000 + ((uint32_t{u} - 0xD800) << 10) + (uint32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t cp = 0;
    if (lead < 0x80) {
      length = 1, cp = lead;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      length = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      length = 4, cp = lead & 0x07;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t k = 1;
    while (k < length && i + k < text.size() && continues(static_cast<unsigned char>(text[i + k]))) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      ++k;
    }
    // E2 82 41 stops at k = 2 and resumes at 41, giving U+FFFD and "A". E2 82 at the end resumes
    // at 82, which gives a second U+FFFD.
    if (k < length) {
      out.push_back(kReplacement);
      // Cut off by the end: only the lead byte goes; broken by a byte that
      // does not continue it: everything before that byte goes.
      i += i + k < text.size() ? k : 1;
      continue;
    }
    i += length;
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else if (cp <= 0x10FFFF) {
      // U+1F600 leaves 0xF600, split into 0x3D and 0x200: D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(kReplacement);
    }
  }
  return out;
}

std::string read_u16_text(const std::vector<uint8_t>& bytes, size_t offset, size_t max_units) {
  std::u16string kept;
  // `offset` is compared with the size first, so the subtraction cannot wrap and an offset past
  // the end reads nothing.
  for (size_t n = 0; n < max_units && offset <= bytes.size() && bytes.size() - offset >= 2; ++n, offset += 2) {
    const auto u = static_cast<char16_t>(bytes[offset] | (bytes[offset + 1] << 8));
    if (u == 0) break;
    if (u < 0x20 && u != 0x0A) continue;
    kept.push_back(u);
  }
  return utf16_to_utf8(kept);
}

void cut_utf16(std::u16string& text, size_t units) {
  if (text.size() <= units) return;
  // `text[units]` exists because the text is longer than `units`. Cutting "a" D83D DE00 to 2 units
  // keeps only "a".
  if (units > 0 && is_high(text[units - 1]) && is_low(text[units])) --units;
  text.resize(units);
}

// Steps back from the first byte to be dropped until that byte starts a character. "a" E2 82 AC
// cut to 3 bytes steps from AC to E2 and keeps "a".
void cut_utf8(std::string& text, size_t bytes) {
  if (text.size() <= bytes) return;
  while (bytes > 0 && continues(static_cast<unsigned char>(text[bytes]))) --bytes;
  text.resize(bytes);
}

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += continues(static_cast<unsigned char>(c)) ? 0 : 1;
  return n;
}

}  // namespace zolt::services::am
