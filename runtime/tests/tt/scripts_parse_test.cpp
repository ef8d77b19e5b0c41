// The script language, its argument words and the region table: texts to
// steps or the exact error a script author reads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tt/region.h"
#include "tt/script.h"
#include "tt/script_args.h"

namespace {

namespace tt = zolt::tt;
using tt::AssertField;
using tt::AssertOp;
using tt::Script;
using tt::Step;
using tt::StepKind;

// These are the bit values the parser must give for the names a, b and plus, so A+PLUS has to read
// as 1 + 1024 = 1025.
constexpr uint64_t kA = 1u << 0, kB = 1u << 1, kPlus = 1u << 10;

constexpr const char* kTownWorld = "00112233-4455-6677-8899-aabbccddeeff";
constexpr const char* kTownArea = "0a0b0c0d-0e0f-1011-1213-141516171819";

// Builds the table the rows below look names up in. The two entries differ on purpose: town has a
// world and an area, field has a world alone, and both share the same world GUID. The rows that
// expect "region 'field' has no area" depend on that gap.
tt::RegionTable regions() {
  tt::RegionTable t;
  std::string error;
  // EXPECT is used because a fatal ASSERT returns without a value and so does not compile in a
  // function that returns a table.
  EXPECT_TRUE(t.load_text(std::string("town\t") + kTownWorld + "\t" + kTownArea + "\nfield\t" + kTownWorld + "\n",
                          &error))
      << error;
  return t;
}

// Compares stored bytes with GUID text by parsing the text first. The order of the && matters: if
// the text does not parse, the result is false and the unfilled want is not compared.
bool same_id(const uint8_t id[16], const char* text) {
  uint8_t want[16];
  return tt::tt_guid_parse(text, want) && std::memcmp(id, want, 16) == 0;
}

// Runs one table of script texts through the parser. A row with an error must fail with exactly
// that text, and a row without one must parse and then pass its own check on the steps.
TEST(ScriptLanguage, TextsBecomeStepsOrTheExactError) {
  const tt::RegionTable table = regions();
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: parses, then `check`
    // Rows that expect an error leave this empty as {}. Calling an empty std::function throws, so
    // a row whose error is empty must bring a check.
    std::function<void(const Script&)> check;
  } rows[] = {
      {"empty file", "", "", [](const Script& s) { EXPECT_TRUE(s.steps.empty()); }},
      {"blank and comment lines", "\n   \n# a comment\n\t# another\n", "",
       [](const Script& s) { EXPECT_TRUE(s.steps.empty()); }},
      {"unknown keyword on line 3", "wait 1\n\nFrobnicate now\n", "t.txt:3: unknown keyword 'Frobnicate'", {}},
      {"# cuts inside a word", "press A#note", "",
       [](const Script& s) {
         // A fatal ASSERT in a lambda leaves the lambda alone, not the test. It has to come before
         // steps[0] is read, since indexing an empty vector is undefined.
         ASSERT_EQ(s.steps.size(), 1u);
         EXPECT_EQ(s.steps[0].kind, StepKind::press);
         EXPECT_EQ(s.steps[0].buttons, kA);
         // A count of -1 records that the script gave no "for <n>", which keeps it apart from an
         // explicit "for 0".
         EXPECT_EQ(s.steps[0].count, -1);
         // The step keeps the statement without the cut comment, so "press A#note" is stored as
         // "press A".
         EXPECT_EQ(s.steps[0].text, "press A");
       }},
      {"# kept in @log and @fail", "  @LOG a #1 b  \n@fail x # y", "",
       [](const Script& s) {
         ASSERT_EQ(s.steps.size(), 2u);
         EXPECT_EQ(s.steps[0].kind, StepKind::log);
         // For these two statements the # belongs to the text. The blanks around the line go,
         // while the text inside keeps its characters.
         EXPECT_EQ(s.steps[0].arg, "a #1 b");
         // The stored text keeps the author's case, although the keyword itself was matched
         // without regard to it.
         EXPECT_EQ(s.steps[0].text, "@LOG a #1 b");
         EXPECT_EQ(s.steps[1].arg, "x # y");
       }},
      {"keywords in any case", "WAIT 5", "",
       [](const Script& s) {
         ASSERT_EQ(s.steps.size(), 1u);
         EXPECT_EQ(s.steps[0].kind, StepKind::wait);
         EXPECT_EQ(s.steps[0].count, 5);
       }},
      {"10:A+B/2", "\n10:A+B/2", "",
       [](const Script& s) {
         // One shorthand line yields two steps: "10:" becomes a wait of 10 frames, and "A+B/2"
         // becomes a press of both buttons for 2 frames.
         ASSERT_EQ(s.steps.size(), 2u);
         EXPECT_EQ(s.steps[0].kind, StepKind::wait);
         EXPECT_EQ(s.steps[0].count, 10);
         EXPECT_EQ(s.steps[1].kind, StepKind::press);
         EXPECT_EQ(s.steps[1].buttons, kA | kB);
         EXPECT_EQ(s.steps[1].count, 2);
         // Both steps carry the same line number and the whole source line. The line is 2 because
         // the blank first line counts.
         for (const Step& step : s.steps) {
           EXPECT_EQ(step.line, 2);
           EXPECT_EQ(step.text, "10:A+B/2");
         }
       }},
      {"10:A presses 4 frames", "10:A", "",
       [](const Script& s) {
         ASSERT_EQ(s.steps.size(), 2u);
         // Without "/n" the shorthand writes a count of 4 into the step, whereas a plain "press A"
         // leaves -1 there.
         EXPECT_EQ(s.steps[1].count, 4);
       }},
      {"10 waits", "10", "",
       [](const Script& s) {
         ASSERT_EQ(s.steps.size(), 1u);
         // A bare number has no key part, so it gives the wait and no press step after it.
         EXPECT_EQ(s.steps[0].kind, StepKind::wait);
         EXPECT_EQ(s.steps[0].count, 10);
       }},
      {"10 20", "10 20", "t.txt:1: wrong number of arguments, expected: <n>", {}},
      {"10:", "10:", "t.txt:1: empty button name in ''", {}},
      {"press A for", "press A for", "t.txt:1: wrong number of arguments, expected: press <keys> [for <n>]", {}},
      {"press A x 5", "press A x 5", "t.txt:1: wrong number of arguments, expected: press <keys> [for <n>]", {}},
      {"press A FOR 3", "press a FOR 3", "",
       [](const Script& s) {
         // Button names and the word "for" are both matched in any case: the script says "a FOR"
         // and still gives kA and 3.
         EXPECT_EQ(s.steps[0].buttons, kA);
         EXPECT_EQ(s.steps[0].count, 3);
       }},
      {"release ALL", "release ALL", "", [](const Script& s) { EXPECT_EQ(s.steps[0].buttons, ~0ull); }},
      {"stick R 1 -1", "stick R 1 -1", "",
       [](const Script& s) {
         const Step& st = s.steps[0];
         EXPECT_EQ(st.kind, StepKind::stick);
         // The side is stored as a number, with r giving 1.
         EXPECT_EQ(st.side, 1);
         EXPECT_EQ(st.x, 1);
         EXPECT_EQ(st.y, -1);
         // A stick without "for" has a count of 0, not the -1 that press uses for a missing count.
         EXPECT_EQ(st.count, 0);
       }},
      {"stick left 1.5 0", "stick left 1.5 0", "t.txt:1: stick x 1.5 out of range -1.0..1.0", {}},
      {"stick up", "stick up 0 0", "t.txt:1: stick side must be left, right, l or r, got 'up'", {}},
      {"stick y out of range", "stick l 0 -1.01 for 2", "t.txt:1: stick y -1.01 out of range -1.0..1.0", {}},
      {"mouse for 3", "mouse 5 -2.5 for 3", "",
       [](const Script& s) {
         // Mouse movement has no -1..1 limit as the stick has, so 5 and -2.5 are stored as
         // written.
         EXPECT_EQ(s.steps[0].x, 5);
         EXPECT_EQ(s.steps[0].y, -2.5);
         EXPECT_EQ(s.steps[0].count, 3);
       }},
      {"key for 5", "key for 5", "t.txt:1: wrong number of arguments, expected: key <name> [for <n>]", {}},
      {"a two-word key for 3", "key  Left   Shift for 3", "",
       [](const Script& s) {
         EXPECT_EQ(s.steps[0].kind, StepKind::key);
         // A key name may hold several words. The trailing "for 3" is taken off and becomes the
         // count, and the run of blanks inside the name stays as typed.
         EXPECT_EQ(s.steps[0].arg, "Left   Shift");
         EXPECT_EQ(s.steps[0].count, 3);
       }},
      {"keydown keeps a for", "keydown Page for 3", "",
       [](const Script& s) {
         // keydown takes no duration, so the rest of the line is the key's name, "for 3" included.
         EXPECT_EQ(s.steps[0].arg, "Page for 3");
         EXPECT_EQ(s.steps[0].count, -1);
       }},
      {"@goto 1 2 0", "@goto 1 2 0", "t.txt:1: @goto radius must be > 0", {}},
      {"@goto non-numeric radius", "@goto 1 2 wide", "t.txt:1: @goto radius must be > 0", {}},
      {"@goto 1 2 soft timeout=100", "@goto 1 2 soft timeout=100", "",
       [](const Script& s) {
         const Step& st = s.steps[0];
         EXPECT_EQ(st.kind, StepKind::goto_);
         EXPECT_TRUE(st.soft);
         // The two coordinates go into x and z, not x and y.
         EXPECT_EQ(st.x, 1);
         EXPECT_EQ(st.z, 2);
         // No radius was given, so r takes its default of 60; the word soft in that place is not
         // read as a radius.
         EXPECT_EQ(st.r, 60);
         EXPECT_EQ(st.timeout, 100);
       }},
      {"@run soft 5", "@run soft 5", "t.txt:1: wrong number of arguments, expected: @run <seconds> [timeout=<n>] [soft]",
       {}},
      {"@run 5 SOFT", "@run 5 SOFT", "",
       [](const Script& s) {
         EXPECT_TRUE(s.steps[0].soft);
         // The seconds are stored in x. With no timeout= word the timeout is -1, and soft is
         // recognised in any case.
         EXPECT_EQ(s.steps[0].x, 5);
         EXPECT_EQ(s.steps[0].timeout, -1);
       }},
      {"@run negative", "@run -1", "t.txt:1: @run seconds must be >= 0, got '-1'", {}},
      {"@rate 0", "@rate 0", "", [](const Script& s) { EXPECT_EQ(s.steps[0].x, 0); }},
      {"@rate 10000", "@rate 10000", "", [](const Script& s) { EXPECT_EQ(s.steps[0].x, 10000); }},
      {"@rate 0.5", "@rate 0.5", "t.txt:1: @rate hz must be 0 (real clock) or 1..10000, got '0.5'", {}},
      {"@rate 10001", "@rate 10001", "t.txt:1: @rate hz must be 0 (real clock) or 1..10000, got '10001'", {}},
      {"@pass now", "@pass now", "t.txt:1: wrong number of arguments, expected: @pass", {}},
      {"@end", "@END", "", [](const Script& s) { EXPECT_EQ(s.steps[0].kind, StepKind::pass); }},
      {"@mashuntil every 4", "@mashuntil A every 4 until frame >= 10",
       "t.txt:1: @mashuntil interval must be at least 5 frames", {}},
      {"@mashuntil", "@mashuntil A+PLUS EVERY 10 Until igt >= 5 timeout=50", "",
       [](const Script& s) {
         const Step& st = s.steps[0];
         // The fields are reused here: count holds the press interval in frames, cond_field and
         // cond_op hold the condition, and x holds the value to compare with. For "EVERY 10 Until
         // igt >= 5" that gives 10, igt, ge and 5.
         EXPECT_EQ(st.buttons, kA | kPlus);
         EXPECT_EQ(st.count, 10);
         EXPECT_EQ(st.cond_field, AssertField::igt);
         EXPECT_EQ(st.cond_op, AssertOp::ge);
         EXPECT_EQ(st.x, 5);
         EXPECT_EQ(st.timeout, 50);
       }},
      {"@watch off vely", "@watch off vely", "",
       [](const Script& s) {
         EXPECT_EQ(s.steps[0].arg, "off");
         // What to watch is encoded as a number in y, where vely is 1, while arg holds the on or
         // off word.
         EXPECT_EQ(s.steps[0].y, 1);
       }},
      {"@watch on fast", "@watch on fast", "t.txt:1: @watch on: expected vely, posy or both, got 'fast'", {}},
      {"@watch maybe", "@watch Maybe", "t.txt:1: @watch: expected on or off, got 'Maybe'", {}},
      {"CR LF and a BOM", "\xEF\xBB\xBFwait 1\r\npress B\r\n", "",
       [](const Script& s) {
         // The byte order mark must not become part of the first keyword; if it did, "wait" would
         // be unknown and the file would fail on its first line.
         ASSERT_EQ(s.steps.size(), 2u);
         EXPECT_EQ(s.steps[1].buttons, kB);
         EXPECT_EQ(s.steps[1].line, 2);
         EXPECT_EQ(s.steps[1].text, "press B");
       }},
      {"@area by region name", "@area TOWN timeout=9", "",
       [](const Script& s) {
         EXPECT_TRUE(same_id(s.steps[0].id, kTownArea));
         // The lookup ignores case, but id_text keeps the spelling from the script, TOWN.
         EXPECT_EQ(s.steps[0].id_text, "TOWN");
         EXPECT_EQ(s.steps[0].timeout, 9);
       }},
      {"@area of a region without area", "@area field", "t.txt:1: region 'field' has no area", {}},
      {"@warp world then area", "@warp field town", "",
       [](const Script& s) {
         const Step& st = s.steps[0];
         // The ids and their texts cross over. The first word, field, is resolved as a world into
         // id2 but its text is kept in id_text; the second word, town, is resolved as an area into
         // id and its text goes to id2_text. Code that reads a warp step must pair them that way.
         EXPECT_TRUE(same_id(st.id2, kTownWorld));
         EXPECT_TRUE(same_id(st.id, kTownArea));
         EXPECT_EQ(st.id_text, "field");
         EXPECT_EQ(st.id2_text, "town");
       }},
      {"@mash needs area or world", "@mash A 500 zone town", "t.txt:1: wrong number of arguments, expected: "
                                                            "@mash <keys> <period_ms> area|world <id> [timeout=<ms>]",
       {}},
      {"@pos with radius", "@pos 1 2 3 0.5", "",
       [](const Script& s) {
         EXPECT_EQ(s.steps[0].z, 3);
         // The fourth number is the radius in r; the next row shows that r becomes 1 when it is
         // left out.
         EXPECT_EQ(s.steps[0].r, 0.5);
       }},
      {"@pos default radius", "@pos 1 2 3", "", [](const Script& s) { EXPECT_EQ(s.steps[0].r, 1); }},
      {"@grant unknown", "@grant dragon", "t.txt:1: unknown item 'dragon' (an item name or a number)", {}},
      {"@grant all", "@grant ALL 5", "",
       [](const Script& s) {
         // ALL is stored as item -1. The one number given fills both x and y, so "ALL 5" sets each
         // to 5.
         EXPECT_EQ(s.steps[0].count, -1);
         EXPECT_EQ(s.steps[0].x, 5);
         EXPECT_EQ(s.steps[0].y, 5);
       }},
      {"@grant alias with capacity", "@grant Wal_let 2 9", "",
       [](const Script& s) {
         // The alias resolves to item 32 in count, and arg keeps the author's word. The second
         // number goes to y in place of a copy of the first.
         EXPECT_EQ(s.steps[0].count, 32);
         EXPECT_EQ(s.steps[0].arg, "Wal_let");
         EXPECT_EQ(s.steps[0].y, 9);
       }},
      {"@give by name and number", "@give Small_Key 2\n@give 40 1\n@give 41 1", "t.txt:3: @give: unknown item '41'",
       {}},
      {"@call offset and arguments", "@call 0x1F00 1  2 x", "",
       [](const Script& s) {
         // The offset is read as hexadecimal into count. The arguments stay one raw string, double
         // blank included.
         EXPECT_EQ(s.steps[0].count, 0x1F00);
         EXPECT_EQ(s.steps[0].arg, "1  2 x");
       }},
      {"@objs usage", "@objs", "t.txt:1: wrong number of arguments, expected: @objs <class>... (player npc enemy pickup "
                               "chest door or a vtable offset)",
       {}},
      {"@peek files", "@peek in.txt out.txt", "", [](const Script& s) { EXPECT_EQ(s.steps[0].arg, "in.txt out.txt"); }},
      {"@log needs text", "@log   # only a comment? no: kept", "",
       [](const Script& s) { EXPECT_EQ(s.steps[0].arg, "# only a comment? no: kept"); }},
      {"@log empty", "@log", "t.txt:1: @log needs text", {}},
      {"@hash without label", "@hash", "", [](const Script& s) { EXPECT_EQ(s.steps[0].arg, ""); }},
      {"@sleep negative", "@sleep -5", "t.txt:1: @sleep ms must be >= 0, got '-5'", {}},
  };
  for (const auto& row : rows) {
    Script script;
    std::string error;
    // The name "t.txt" is what the error texts begin with, followed by the line number.
    const bool ok = tt::parse_script(row.text, "t.txt", &table, script, &error);
    if (!row.error.empty()) {
      EXPECT_FALSE(ok) << row.name;
      EXPECT_EQ(error, row.error) << row.name;
      // Error rows end here because they have no check to call.
      continue;
    }
    // Fatal, because the check would go on to index steps that a failed parse did not provide.
    ASSERT_TRUE(ok) << row.name << ": " << error;
    EXPECT_EQ(script.source, "t.txt") << row.name;
    // Adds the row's name to failures reported inside the lambda, which does not know its own row.
    SCOPED_TRACE(row.name);
    row.check(script);
  }
}

// A script that already holds steps must come through a failed parse unchanged, in both its steps
// and its source name.
TEST(ScriptLanguage, AFaultKeepsTheStepsTheScriptHad) {
  Script script;
  std::string error;
  // No region table is passed; these statements name no region, so a null table does here.
  ASSERT_TRUE(tt::parse_script("wait 1\npress A\n", "old.tts", nullptr, script, &error));
  std::string text;
  for (int i = 1; i <= 8; ++i) text += "wait " + std::to_string(i) + "\n";
  text += "press Q\n";
  EXPECT_FALSE(tt::parse_script(text, "new.tts", nullptr, script, &error));
  EXPECT_EQ(error, "new.tts:9: unknown button 'Q'");
  ASSERT_EQ(script.steps.size(), 2u);
  EXPECT_EQ(script.steps[1].kind, StepKind::press);
  EXPECT_EQ(script.source, "old.tts");
  // A file that cannot be opened reports its path without a line number.
  EXPECT_FALSE(tt::parse_script_file("/nonexistent/s.tts", nullptr, script, &error));
  EXPECT_EQ(error, "cannot open /nonexistent/s.tts");
  EXPECT_FALSE(tt::parse_script("bogus", "x", nullptr, script, nullptr)) << "no error string is fine";
}

// Calls the word readers directly. The small lambdas return either the value as text or the error,
// so one string comparison covers both outcomes.
TEST(ScriptArguments, WordsReadAsTheirFormOrTheExactError) {
  const tt::RegionTable table = regions();
  const auto count = [](const std::string& w) {
    // The start value of -7 is not expected by any check, so a reader that reports success without
    // storing a value shows up.
    int64_t v = -7;
    std::string e;
    return tt::detail::count_arg(w, &v, &e) ? std::to_string(v) : e;
  };
  EXPECT_EQ(count("0x1F"), "31");
  EXPECT_EQ(count("0X10"), "16");
  EXPECT_EQ(count("1e3"), "bad number '1e3'");
  EXPECT_EQ(count("-1"), "bad number '-1'");
  EXPECT_EQ(count("00"), "0");
  EXPECT_EQ(count("0x"), "bad number '0x'");
  // The largest signed 64-bit number is accepted. One more is refused in decimal, and the same
  // value is refused in hexadecimal, instead of wrapping to a negative number.
  EXPECT_EQ(count("9223372036854775807"), "9223372036854775807");
  EXPECT_EQ(count("9223372036854775808"), "bad number '9223372036854775808'");
  EXPECT_EQ(count("0x8000000000000000"), "bad number '0x8000000000000000'");

  // Expected values also go through std::to_string, which prints six decimals, so 1e3 is compared
  // as "1000.000000".
  const auto real = [](const std::string& w) {
    double v = 0;
    std::string e;
    return tt::detail::real_arg(w, &v, &e) ? std::to_string(v) : e;
  };
  // Infinity and NaN are refused even though the C library's number parsing knows both words.
  EXPECT_EQ(real("inf"), "bad number 'inf'");
  EXPECT_EQ(real("nan"), "bad number 'nan'");
  EXPECT_EQ(real("1e3"), std::to_string(1000.0));
  EXPECT_EQ(real("0x10"), std::to_string(16.0));
  EXPECT_EQ(real("1.5x"), "bad number '1.5x'");
  EXPECT_EQ(real(""), "bad number ''");

  const auto keys = [](const std::string& w) {
    uint64_t v = 0;
    std::string e;
    return tt::detail::keys_mask(w, &v, &e) ? std::to_string(v) : e;
  };
  EXPECT_EQ(keys("a+b"), "3");
  // START and plus name the same bit, as do select and MINUS, which give bit 11.
  EXPECT_EQ(keys("START"), keys("plus"));
  EXPECT_EQ(keys("select+MINUS"), std::to_string(1u << 11));
  EXPECT_EQ(keys("A+"), "empty button name in 'A+'");
  EXPECT_EQ(keys("A+Q"), "unknown button 'Q'");
  // Twelve names give twelve bits: 0xF3FC is bits 2 to 9 and 12 to 15. The four left out are a and
  // b at 0 and 1, and plus and minus at 10 and 11.
  EXPECT_EQ(keys("down+Up+left+right+zl+zr+lstick+rstick+l+r+x+y"), std::to_string(0xF3FCu));

  // The start index of 1 skips the keyword. The timeout word is pulled out wherever it stands, and
  // the words left keep their order: {"TIMEOUT=30", "town"} gives "30 town".
  const auto timeout = [](std::vector<std::string> words) {
    std::vector<std::string> rest;
    int64_t t = 0;
    std::string e;
    if (!tt::detail::take_timeout(words, 1, &rest, &t, &e)) return e;
    std::string out = std::to_string(t);
    for (const std::string& w : rest) out += " " + w;
    return out;
  };
  EXPECT_EQ(timeout({"@area", "TIMEOUT=30", "town"}), "30 town");
  // -1 means that no timeout was given.
  EXPECT_EQ(timeout({"@area", "town"}), "-1 town");
  EXPECT_EQ(timeout({"@area", "timeout=30", "timeout=40"}), "timeout given twice");
  EXPECT_EQ(timeout({"@area", "timeout="}), "bad number ''");

  const auto id = [](const std::string& w, const tt::RegionTable* t, bool area) {
    uint8_t out[16] = {};
    std::string e;
    return tt::detail::resolve_id(w, t, area, out, &e) ? tt::tt_guid_to_text(out) : e;
  };
  EXPECT_EQ(id(kTownArea, nullptr, false), kTownArea) << "GUID text needs no table";
  EXPECT_EQ(id("town", nullptr, true), "'town' is not a GUID or a known region name");
  EXPECT_EQ(id("field", &table, true), "region 'field' has no area");
  // The flag chooses which GUID of the region is wanted. With area false, field resolves to its
  // world; with true, the same name is an error.
  EXPECT_EQ(id("field", &table, false), kTownWorld);
  EXPECT_EQ(id("nowhere", &table, false), "'nowhere' is not a GUID or a known region name");

  EXPECT_EQ(tt::detail::item_id("apple"), 0);
  EXPECT_EQ(tt::detail::item_id("Healing_Herb"), 2);
  EXPECT_EQ(tt::detail::item_id("0x10"), 16);
  // A leading zero makes the number octal, so "010" is item 8, not 10.
  EXPECT_EQ(tt::detail::item_id("010"), 8);
  // 41 is refused here, while the @give row above accepts 40.
  EXPECT_EQ(tt::detail::item_id("41"), -1);
  EXPECT_EQ(tt::detail::item_id("4x"), -1);
  EXPECT_EQ(tt::detail::item_id(""), -1);

  // Prints the field, the operator, the number and the raw word. "frame >= 0x10" therefore gives
  // field 2, operator 5, 16 and "0x10". The first two are enumerator values, so reordering those
  // enums changes the expected texts.
  const auto condition = [&table](std::vector<std::string> words) {
    Step s;
    std::string e;
    if (!tt::detail::parse_condition(words, 0, &table, &s, &e)) return e;
    return std::to_string(static_cast<int>(s.cond_field)) + " " + std::to_string(static_cast<int>(s.cond_op)) + " " +
           std::to_string(s.x) + " " + s.arg;
  };
  EXPECT_EQ(condition({"frame", ">=", "0x10"}), "2 5 " + std::to_string(16.0) + " 0x10");
  EXPECT_EQ(condition({"world", "<", "town"}), "@assert world allows only == and !=");
  EXPECT_EQ(condition({"AREA", "<=", "town"}), "@assert AREA allows only == and !=");
  // Both the field and the operator are wrong here, and the field is the one reported, so it is
  // checked first.
  EXPECT_EQ(condition({"foo", "~", "1"}), "unknown assert field 'foo'");
  EXPECT_EQ(condition({"px", "~", "1"}), "unknown operator '~'");
  EXPECT_EQ(condition({"Speed", "!=", "2.5"}), "11 1 " + std::to_string(2.5) + " 2.5");
  // frame takes whole numbers, so 1.5 is refused, while Speed above accepts 2.5.
  EXPECT_EQ(condition({"frame", "==", "1.5"}), "bad number '1.5'");
  EXPECT_EQ(condition({"area", "==", "field"}), "region 'field' has no area");
}

TEST(RegionTable, LinesLoadOrFailWithTheirNumber) {
  const std::string w = kTownWorld, a = kTownArea;
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: loads
    // Counted when the load succeeds; a row that fails is held to the three entries put in before
    // it.
    size_t entries;
  } rows[] = {
      {"comments and blank lines", "# regions\n\n   \n\t# more\n", "", 0},
      {"trailing tab", "town\t" + w + "\t\n", "", 1},
      {"four fields", "town\t" + w + "\t" + a + "\tx\n", "line 1: expected name<TAB>world-guid<TAB>area-guid", 0},
      {"one field", "# c\ntown\n", "line 2: expected name<TAB>world-guid<TAB>area-guid", 0},
      {"empty name", "\ttown\t" + w + "\n", "line 1: empty region name", 0},
      {"line numbers count comments", "# a\n\n# b\ntown\tnot-a-guid\n", "line 4: bad world GUID 'not-a-guid'", 0},
      {"bad area", "town\t" + w + "\t {" + a + "}\n", "line 1: bad area GUID '{" + a + "}'", 0},
      {"blanks around fields and CR LF", " town \t " + w + " \t " + a + " \r\nfield\t" + w + "\r\n", "", 2},
      {"upper-case GUID", "town\t00112233-4455-6677-8899-AABBCCDDEEFF\n", "", 1},
      {"32 bare digits", "town\t00112233445566778899aabbccddeeff\n",
       "line 1: bad world GUID '00112233445566778899aabbccddeeff'", 0},
      {"a BOM", "\xEF\xBB\xBFtown\t" + w, "", 1},
      {"a BOM before a comment", "\xEF\xBB\xBF# regions\ntown\t" + w + "\n", "", 1},
  };
  for (const auto& row : rows) {
    tt::RegionTable t;
    // Three blank entries stand in the table before the load. A success must replace them, so one
    // region gives 1 and not 4, and a failure must leave all 3.
    t.entries.resize(3);
    std::string error;
    const bool ok = t.load_text(row.text, &error);
    EXPECT_EQ(ok, row.error.empty()) << row.name << ": " << error;
    EXPECT_EQ(error, row.error) << row.name;
    EXPECT_EQ(t.entries.size(), ok ? row.entries : 3u) << row.name << ": a failed load keeps the entries";
  }
  {
    tt::RegionTable marked;
    std::string error;
    ASSERT_TRUE(marked.load_text("\xEF\xBB\xBFtown\t" + w + "\n", &error)) << error;
    // The entry count alone would not notice a mark glued to the name; the lookup does.
    EXPECT_NE(marked.find("town"), nullptr) << "the mark is not part of the first name";
  }
  tt::RegionTable t;
  std::string error;
  // The third line repeats town with other data, so the table holds three entries and the lookup
  // has to choose.
  ASSERT_TRUE(t.load_text(" town \t " + w + " \t " + a + " \r\nfield\t" + w + "\ntown\t" + a + "\n", &error));
  const tt::RegionTable::Entry* town = t.find("TOWN");
  ASSERT_NE(town, nullptr);
  // find returns a pointer into entries, so it holds only until that vector is changed.
  EXPECT_EQ(town, &t.entries[0]) << "the first of two";
  EXPECT_TRUE(town->has_area);
  EXPECT_TRUE(same_id(town->area, kTownArea));
  EXPECT_FALSE(t.find("field")->has_area);
  // Names match as a whole, not by prefix.
  EXPECT_EQ(t.find("fiel"), nullptr);
  EXPECT_FALSE(t.load("/nonexistent/regions.tsv", &error));
  EXPECT_EQ(error, "cannot open /nonexistent/regions.tsv");
  // The failed file load also leaves the three entries in place.
  EXPECT_EQ(t.entries.size(), 3u);
}

TEST(GuidText, BothFormsOfTheStoredBytes) {
  uint8_t bytes[16];
  // Gives the bytes 00, 11, 22 up to ff. All of them differ, so any swap shows in the text.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i * 0x11);
  EXPECT_EQ(tt::tt_guid_hex(bytes), "00112233445566778899aabbccddeeff");
  // The dashed form reverses the bytes of the first three groups: 00 11 22 33 is written 33221100,
  // 44 55 is written 5544 and 66 77 is written 7766. The last two groups keep the stored order, as
  // the plain hex form does throughout.
  EXPECT_EQ(tt::tt_guid_to_text(bytes), "33221100-5544-7766-8899-aabbccddeeff");
  uint8_t back[16];
  ASSERT_TRUE(tt::tt_guid_parse("33221100-5544-7766-8899-AABBCCDDEEFF", back));
  EXPECT_EQ(std::memcmp(back, bytes, 16), 0);
  // Each text breaks one rule: braces, no dashes, a leading blank, an underscore for a dash, a
  // letter that is not hexadecimal. The one with the blank is a digit short, so its length is
  // still 36 and a length check alone would let it through.
  for (const char* bad : {"{33221100-5544-7766-8899-aabbccddeeff}", "33221100554477668899aabbccddeeff",
                          " 33221100-5544-7766-8899-aabbccddeef", "33221100-5544-7766-8899_aabbccddeeff",
                          "3322110g-5544-7766-8899-aabbccddeeff"}) {
    EXPECT_FALSE(tt::tt_guid_parse(bad, back)) << bad;
  }
}

}  // namespace
