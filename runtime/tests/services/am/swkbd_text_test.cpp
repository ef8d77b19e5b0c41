// The keyboard's texts between the console's UTF-16 and the overlay's
// UTF-8: malformed input, lone surrogates, control units, and cuts that
// must not split a character.
#include "services/am/swkbd_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using zolt::services::am::cut_utf16;
using zolt::services::am::cut_utf8;
using zolt::services::am::read_u16_text;
using zolt::services::am::utf16_to_utf8;
using zolt::services::am::utf8_length;
using zolt::services::am::utf8_to_utf16;

TEST(KeyboardText, Utf8DecodesAndReplacesWhatItCannotRead) {
  // An escape such as \x80 takes in every hex digit that follows, so literals before an A are
  // split in two. A sequence broken by another byte gives one replacement for what was read, so F0
  // 9F A yields one and the A. A sequence cut off by the end gives one for each byte.
  const struct {
    const char* name;
    std::string in;
    std::u16string out;
  } cases[] = {
      {"ascii", "Hello", u"Hello"},
      {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
      {"four bytes", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"cut off by the end", "\xE2\x82", {0xFFFD, 0xFFFD}},
      {"continuation alone",
       "\x80"
       "A",
       {0xFFFD, 'A'}},
      {"bytes that start nothing", "\xF8\xFF", {0xFFFD, 0xFFFD}},
      {"broken after the lead",
       "\xE2"
       "A",
       {0xFFFD, 'A'}},
      {"broken after two bytes",
       "\xF0\x9F"
       "A",
       {0xFFFD, 'A'}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD}},
      {"largest code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {"surrogate code point passes", "\xED\xA0\x80", {0xD800}},
      {"overlong form passes", "\xC1\x81", {0x41}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16(c.in), c.out) << c.name;
}

TEST(KeyboardText, Utf16EncodesPairsAndLoneSurrogatesAlike) {
  // A pair becomes one four-byte character: D83D DE00 is U+1F600. A surrogate without its partner
  // is written as three bytes and not replaced, and as the decoder accepts that form, D800
  // survives both directions.
  const struct {
    const char* name;
    std::u16string in;
    std::string out;
  } cases[] = {
      {"pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"lone high",
       {0xD800, 'A'},
       "\xED\xA0\x80"
       "A"},
      {"lone low", {0xDC00}, "\xED\xB0\x80"},
      {"high at the end", {'A', 0xD83D}, "A\xED\xA0\xBD"},
      {"reversed pair", {0xDE00, 0xD83D}, "\xED\xB8\x80\xED\xA0\xBD"},
      {"one to three bytes", u"A\u00E9\u20AC", "A\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.out) << c.name;
}

// Stores each unit low byte first behind lead filler bytes. An odd lead, such as 3, places the
// text at an unaligned offset.
std::vector<uint8_t> units(std::initializer_list<uint16_t> list, size_t lead = 0) {
  std::vector<uint8_t> b(lead, 0xAA);
  for (uint16_t u : list) {
    b.push_back(static_cast<uint8_t>(u));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return b;
}

// The maximum limits the units read, not those kept. With 07 41 42 and a maximum of 2, the dropped
// 07 uses up one, so only A remains. Of the control units in these rows, the line feed alone is
// kept.
TEST(KeyboardText, Utf16FieldsStopAtZeroAndDropControlUnits) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t offset, max;
    std::string out;
  } cases[] = {
      {"control unit and zero", units({0x41, 0x07, 0x42, 0x00, 0x43}), 0, 10, "AB"},
      {"dropped units count", units({0x07, 0x41, 0x42}), 0, 2, "A"},
      {"line feed kept", units({0x41, 0x0A, 0x0D, 0x42}), 0, 10, "A\nB"},
      {"at an offset", units({0x48, 0x69}, 3), 3, 10, "Hi"},
      {"odd trailing byte", {0x41, 0x00, 0x42}, 0, 10, "A"},
      {"offset past the end", units({0x41}), 9, 10, ""},
      {"a pair", units({0xD83D, 0xDE00}), 0, 10, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_u16_text(c.bytes, c.offset, c.max), c.out) << c.name;
}

TEST(KeyboardText, CutsNeverSplitACharacter) {
  const std::u16string with_pair = {'a', 'b', 0xD83D, 0xDE00, 'c'};
  const struct {
    size_t units;
    std::u16string out;
  } utf16[] = {
      {3, {'a', 'b'}}, {4, {'a', 'b', 0xD83D, 0xDE00}}, {2, {'a', 'b'}}, {9, with_pair}, {0, {}},
  };
  for (const auto& c : utf16) {
    // The cut works in place, so each row starts from a fresh copy.
    std::u16string t = with_pair;
    cut_utf16(t, c.units);
    EXPECT_EQ(t, c.out) << c.units;
  }
  // The cut steps back only between the two halves of a pair. Here the unit after 0xD800 is a
  // plain b, so both units are kept.
  std::u16string lone = {'a', 0xD800, 'b'};
  cut_utf16(lone, 2);
  EXPECT_EQ(lone, (std::u16string{'a', 0xD800})) << "a lone high surrogate is a unit of its own";

  // Three bytes long. After 2001 letters it would end at 2004, past the limit of 2003, so all of
  // it goes. After 2000 letters it ends exactly at 2003 and stays.
  const std::string euro = "\xE2\x82\xAC";
  const struct {
    const char* name;
    std::string in;
    size_t bytes;
    size_t kept;
  } utf8[] = {
      {"sequence across the cut", std::string(2001, 'a') + euro, 2003, 2001},
      {"sequence ends at the cut", std::string(2000, 'a') + euro + "b", 2003, 2003},
      {"four bytes across the cut", std::string(2000, 'a') + "\xF0\x9F\x98\x80", 2003, 2000},
      {"short enough", "ab" + euro, 2003, 5},
  };
  for (const auto& c : utf8) {
    std::string t = c.in;
    cut_utf8(t, c.bytes);
    EXPECT_EQ(t, c.in.substr(0, c.kept)) << c.name;
  }
  // The length counts characters: a, b, the euro sign and one four-byte character make 4, though
  // the string has 9 bytes.
  EXPECT_EQ(utf8_length("ab" + euro + "\xF0\x9F\x98\x80"), 4u);
}

}  // namespace
