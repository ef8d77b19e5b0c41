// Input recordings: the text format's entries and exact errors, the text
// round trip, run-length recording and the pad in force at a frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "tt/input_trace.h"
#include "tt_child.h"

namespace {

using zolt::tt::InputTrace;
using zolt::tt::PadFrame;

// The mouse_dy, ly, rx and ry fields are not set here, and the tests count on PadFrame leaving
// them at zero: the file test expects pad(0x10, -3) to be written with zeros in the other five
// columns.
PadFrame pad(uint64_t buttons, int16_t lx = 0, float dx = 0) {
  PadFrame p;
  p.buttons = buttons;
  p.lx = lx;
  p.mouse_dx = dx;
  return p;
}

TEST(RecordingText, ParsesToEntriesOrTheExactError) {
  const struct {
    const char* name;
    const char* text;
    const char* error;  // empty: parses
    size_t entries;
    // Zero also stands for a text that parses but has no 'end' line, as in the "largest frame"
    // row.
    uint64_t end;
  } rows[] = {
      {"empty", "", "line 1: missing header '# nxin 1'", 0, 0},
      {"blank lines only", "\n  \t\n\n", "line 1: missing header '# nxin 1'", 0, 0},
      {"no blank after #", "#nxin 1\n", "line 1: expected header '# nxin 1' as the first line", 0, 0},
      {"header with more", "\n# nxin 1 x\n", "line 2: expected header '# nxin 1' as the first line", 0, 0},
      {"header with blanks", "  #\t nxin   1 \r\n", "", 0, 0},
      {"header and end only", "# nxin 1\nend 100\n", "", 0, 100},
      {"last line without newline", "# nxin 1\n3 0x1 0 0 0 0 0 0", "", 1, 0},
      {"same frame twice", "# nxin 1\n7 0x0 0 0 0 0 0 0\n7 0x0 0 0 0 0 0 0\n",
       "line 3: frame 7 is not above previous frame 7", 0, 0},
      {"end below last entry", "# nxin 1\n10 0x0 0 0 0 0 0 0\nend 5\n",
       "line 3: end frame 5 is below last entry frame 10", 0, 0},
      {"end at last entry", "# nxin 1\n10 0x0 0 0 0 0 0 0\nend 10\n", "", 1, 10},
      {"entry after end", "# nxin 1\nend 10\n# note\n\n11 0x0 0 0 0 0 0 0\n", "line 2: 'end' must be the last line", 0,
       0},
      {"comments and blanks after end", "# nxin 1\nend 10\n# note\n\n", "", 0, 10},
      {"second end", "# nxin 1\nend 10\nend 11\n", "line 3: duplicate 'end' line", 0, 0},
      {"end without number", "# nxin 1\nend\n", "line 2: 'end' line needs exactly one frame number", 0, 0},
      {"end with a sign", "# nxin 1\nend +4\n", "line 2: non-numeric end frame '+4'", 0, 0},
      {"seven fields", "# nxin 1\n1 0x0 0 0 0 0 0\n", "line 2: expected 8 fields, got 7", 0, 0},
      {"frame too large", "# nxin 1\n18446744073709551616 0x0 0 0 0 0 0 0\n",
       "line 2: out of range frame '18446744073709551616'", 0, 0},
      {"largest frame", "# nxin 1\n18446744073709551615 0x0 0 0 0 0 0 0\n", "", 1, 0},
      {"stick -32768", "# nxin 1\n1 0x0 -32768 0 0 0 0 0\n", "line 2: out of range stick lx '-32768'", 0, 0},
      {"stick +5", "# nxin 1\n1 0x0 0 +5 0 0 0 0\n", "", 1, 0},
      {"lone minus", "# nxin 1\n1 0x0 0 0 - 0 0 0\n", "line 2: non-numeric stick rx '-'", 0, 0},
      {"long stick", "# nxin 1\n1 0x0 0 0 0 000000000000000000099999 0 0\n",
       "line 2: out of range stick ry '000000000000000000099999'", 0, 0},
      {"stick with a letter", "# nxin 1\n1 0x0 0 0 0 -1234567890123x 0 0\n",
       "line 2: non-numeric stick ry '-1234567890123x'", 0, 0},
      {"bare 0x", "# nxin 1\n1 0x 0 0 0 0 0 0\n", "line 2: non-numeric buttons '0x'", 0, 0},
      {"no prefix", "# nxin 1\n1 12 0 0 0 0 0 0\n", "line 2: non-numeric buttons '12'", 0, 0},
      {"seventeen hex digits", "# nxin 1\n1 0X1FFFFFFFFFFFFFFFF 0 0 0 0 0 0\n",
       "line 2: out of range buttons '0X1FFFFFFFFFFFFFFFF'", 0, 0},
      {"leading zeros", "# nxin 1\n1 0x0000000000000000000aB 0 0 0 0 0 0\n", "", 1, 0},
      {"mouse exponent, inf, nan", "# nxin 1\n1 0x0 0 0 0 0 1e3 -inf\n2 0x0 0 0 0 0 nan 0\n", "", 2, 0},
      {"mouse word", "# nxin 1\n1 0x0 0 0 0 0 0 fast\n", "line 2: non-numeric mouse-dy 'fast'", 0, 0},
  };
  for (const auto& row : rows) {
    InputTrace t;
    // The target starts with one entry at frame 99, so both outcomes can be told apart. A good
    // parse has to replace it ("header with blanks" expects 0 entries, not 1), and a failed parse
    // has to leave it alone.
    t.record(99, pad(1));
    std::string error;
    const bool ok = t.from_text(row.text, &error);
    // An empty expected error means the text must parse. The next check then also requires the
    // error string to stay empty on success.
    EXPECT_EQ(ok, *row.error == 0) << row.name;
    EXPECT_EQ(error, row.error) << row.name;
    if (ok) {
      EXPECT_EQ(t.entries.size(), row.entries) << row.name;
      EXPECT_EQ(t.end_frame, row.end) << row.name;
    } else {
      // This is an ASSERT because the next line indexes entries[0], which needs at least one
      // entry.
      ASSERT_EQ(t.entries.size(), 1u) << row.name << ": a failed parse keeps the recording";
      EXPECT_EQ(t.entries[0].frame, 99u) << row.name;
    }
  }
}

TEST(RecordingText, ParsedValuesAndThePadInForce) {
  InputTrace t;
  // The first entry mixes leading zeros, hex letters of both cases, both stick limits and a plus
  // sign. The second, at frame 6, changes the buttons and centres the sticks, so lookups between
  // and after the two give different pads.
  ASSERT_TRUE(t.from_text("# nxin 1\n2 0x0000000000000000000aB -7 32767 -32767 +5 1.5 -2\n6 0x40 0 0 0 0 0 0\n"
                          "end 9\n"));
  ASSERT_EQ(t.entries.size(), 2u);
  const PadFrame& p = t.entries[0].pad;
  EXPECT_EQ(p.buttons, 0xABu);
  EXPECT_EQ(p.lx, -7);
  EXPECT_EQ(p.ly, 32767);
  EXPECT_EQ(p.rx, -32767);
  EXPECT_EQ(p.ry, 5);
  EXPECT_EQ(t.at(1).buttons, 0u) << "before the first entry";
  EXPECT_EQ(t.at(2).mouse_dx, 1.5f) << "motion on its own frame";
  // Frame 3 has no entry of its own, so the entry at frame 2 still holds for buttons and sticks,
  // but not for mouse motion.
  EXPECT_EQ(t.at(3).buttons, 0xABu);
  EXPECT_EQ(t.at(3).mouse_dx, 0.0f) << "motion only on its own frame";
  EXPECT_EQ(t.at(3).lx, -7);
  // The 'end 9' line does not limit lookups: the last entry's pad stays in force at frame 100.
  EXPECT_EQ(t.at(100).buttons, 0x40u);
  EXPECT_TRUE(t.has_last);
  EXPECT_EQ(t.last_frame, 6u);
  // A loaded recording goes on recording.
  t.record(6, pad(1));
  // Frame 6 is already the last frame, so the call above is ignored although its buttons differ.
  // Frame 8 is later and differs from 0x40, which makes it the third entry. Its end of 8 + 1
  // equals the 9 that was read, so end_frame does not move.
  t.record(8, pad(2));
  EXPECT_EQ(t.entries.size(), 3u);
  EXPECT_EQ(t.end_frame, 9u);
}

TEST(RecordingText, TextRoundTripKeepsEveryValue) {
  // The fixed seed gives the same 300 pads on each run, so a failing index can be reproduced.
  std::mt19937_64 rng(12345);
  InputTrace t;
  uint64_t frame = 0;
  for (int i = 0; i < 300; ++i) {
    // The step is 1 to 5, so frames strictly rise, as both record and the parser require, and some
    // frames are skipped.
    frame += 1 + rng() % 5;
    PadFrame p;
    // The shift of 0 to 63 bits spreads the values over short and long hex numbers.
    p.buttons = rng() >> (rng() % 64);
    // The remainder is 0 to 65534, so the stick value lies in -32767 to 32767. The value -32768
    // has to stay out, because the parser rejects it as out of range.
    p.lx = static_cast<int16_t>(static_cast<int>(rng() % 65535) - 32767);
    p.ly = static_cast<int16_t>(static_cast<int>(rng() % 65535) - 32767);
    p.rx = static_cast<int16_t>(static_cast<int>(rng() % 65535) - 32767);
    p.ry = static_cast<int16_t>(static_cast<int>(rng() % 65535) - 32767);
    uint32_t bits = static_cast<uint32_t>(rng());
    // Copying raw bits reaches floats that arithmetic would seldom give, such as subnormals,
    // infinities and NaNs, without breaking the aliasing rules.
    std::memcpy(&p.mouse_dx, &bits, 4);
    if (i % 7 == 0) p.mouse_dy = std::numeric_limits<float>::quiet_NaN();
    // This comes after the random bits so that negative zero replaces them. At i = 0 and i = 77
    // the same pad also has a NaN in mouse_dy.
    if (i % 11 == 0) p.mouse_dx = -0.0f;
    t.record(frame, p);
  }
  InputTrace back;
  std::string error;
  ASSERT_TRUE(back.from_text(t.to_text(), &error)) << error;
  ASSERT_EQ(back.entries.size(), t.entries.size());
  EXPECT_EQ(back.end_frame, t.end_frame);
  for (size_t i = 0; i < t.entries.size(); ++i) {
    const PadFrame& a = t.entries[i].pad;
    const PadFrame& b = back.entries[i].pad;
    EXPECT_EQ(back.entries[i].frame, t.entries[i].frame);
    EXPECT_TRUE(a.same_pad(b)) << i;
    // Motion is compared by hand because == is wrong at both edges: NaN never equals itself, and
    // -0.0 equals 0.0.
    for (const auto& [x, y] : {std::pair{a.mouse_dx, b.mouse_dx}, std::pair{a.mouse_dy, b.mouse_dy}}) {
      // A NaN only has to come back as some NaN; its sign and payload bits may change in the text.
      if (std::isnan(x)) {
        EXPECT_TRUE(std::isnan(y)) << i;
      } else {
        // Comparing bytes catches a lost sign on zero and a text form with too few digits to
        // restore the same float.
        EXPECT_EQ(std::memcmp(&x, &y, 4), 0) << i << ": " << x << " read back as " << y;
      }
    }
  }
}

TEST(Recording, UnchangedPadsAreOneEntry) {
  InputTrace t;
  t.record(1, pad(0));
  t.record(2, pad(0));
  t.record(3, pad(0));
  EXPECT_EQ(t.entries.size(), 1u) << "the first call always appends, even a zero pad";
  // end_frame is one past the last recorded frame, here 3 + 1, and it moves on even when no entry
  // is added.
  EXPECT_EQ(t.end_frame, 4u);
  // Frame 4 is never recorded. Frame 5 brings new buttons and motion and becomes the second entry.
  t.record(5, pad(4, 0, 2.5f));
  // The buttons equal those of frame 5, but the motion has stopped, so this is the third entry.
  // Frame 7 repeats it and only moves the end to 8.
  t.record(6, pad(4));
  t.record(7, pad(4));
  ASSERT_EQ(t.entries.size(), 3u) << "the frame after a motion frame is written out";
  EXPECT_EQ(t.entries[2].frame, 6u);
  t.record(3, pad(9));
  t.record(7, pad(9));
  EXPECT_EQ(t.entries.size(), 3u) << "earlier and repeated frames are ignored";
  EXPECT_EQ(t.end_frame, 8u);
  // The buttons are still 4, so the NaN alone causes this entry. Since NaN differs from zero in a
  // != test, it takes the motion path.
  t.record(8, pad(4, 0, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(t.entries.size(), 4u) << "NaN counts as motion";
  t.record(9, pad(4, 0, -0.0f));
  EXPECT_EQ(t.entries.size(), 5u) << "after motion";
  t.record(10, pad(4, 0, -0.0f));
  EXPECT_EQ(t.entries.size(), 5u) << "negative zero is no motion";
}

TEST(RecordingFile, WriteAndReadNameThePath) {
  const std::string dir = tttest::temp_dir("recfile");
  InputTrace t;
  t.record(4, pad(0x10, -3));
  std::string error;
  ASSERT_TRUE(t.write(dir + "/a.nxin", &error)) << error;
  // One recorded frame gives a header, one entry with hex buttons, and an end line at 4 + 1.
  EXPECT_EQ(tttest::read_text(dir + "/a.nxin"), "# nxin 1\n4 0x10 -3 0 0 0 0 0\nend 5\n");
  InputTrace back;
  ASSERT_TRUE(back.read(dir + "/a.nxin", &error)) << error;
  EXPECT_EQ(back.at(4).lx, -3);
  EXPECT_FALSE(back.read(dir + "/none.nxin", &error));
  EXPECT_EQ(error, "cannot open " + dir + "/none.nxin");
  // The failed read of the missing file left the recording loaded before it in place.
  EXPECT_EQ(back.entries.size(), 1u);
  // Writing does not create missing parent folders, and the error names the full path, as it does
  // for read.
  EXPECT_FALSE(t.write(dir + "/no/such/folder.nxin", &error));
  EXPECT_EQ(error, "cannot open " + dir + "/no/such/folder.nxin");
}

}  // namespace
