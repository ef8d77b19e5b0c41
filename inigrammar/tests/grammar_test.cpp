/*
 * Checks the four grammars against small INI samples. The table test calls find for each sample
 * under each grammar, so the columns of want and the order of kKinds have to stay in step. The
 * other tests call read_line and split_value directly, for results that find does not show:
 * offsets, spelling as written, line kinds and the text after a value.
 */
#include "inigrammar/grammar.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using inigrammar::Grammar;

// The file kinds, in the column order of the table below.
const Grammar* const kKinds[] = {&inigrammar::kBrvIni, &inigrammar::kControlsIni, &inigrammar::kWinProfile,
                                 &inigrammar::kIniDoc};
// Stands for a key that must not be found, as opposed to "", which is a key found with an empty
// value.
constexpr const char* kAbsent = nullptr;

// The name appears only in the failure trace; section and key are passed to find as they are, so a
// row may use "" for either.
struct Case {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  // What each kind reads: brv.ini, controls.ini, win profile, ini document.
  const char* want[4];
};

// Each row shows one rule on a few lines; where the kinds disagree, each
// column is what the file kind's own reader gives.
const Case kCases[] = {
    {"a repeated key", "[s]\nk = 1\nk = 2\n", "s", "k", {"2", "2", "1", "2"}},
    {"a repeated section", "[s]\nk=1\n[t]\nk=3\n[S]\nk=2\n", "s", "k", {"2", "2", "1", "2"}},
    {"a quoted value", "[s]\nk = \"a ; b \"\n", "s", "k", {"a ; b ", "\"a", "\"a ; b \"", "a ; b "}},
    {"text after the closing quote", "[s]\nk = \"x\" tail\n", "s", "k", {"x", "\"x\" tail", "\"x\" tail", "x"}},
    {"a lone opening quote", "[s]\nk = \"abc \n", "s", "k", {"abc", "\"abc", "\"abc", "\"abc"}},
    {"an inline comment", "[s]\nk = v ; note\n", "s", "k", {"v", "v", "v ; note", "v"}},
    {"a mark without a blank before it", "[s]\nk = a;b#c\n", "s", "k", {"a;b#c", "a;b#c", "a;b#c", "a;b#c"}},
    {"a comment right after the blank after '='", "[s]\nk = #x\n", "s", "k", {"", "", "#x", "#x"}},
    {"a mark right after '='", "[s]\nk=#x\n", "s", "k", {"#x", "#x", "#x", "#x"}},
    {"a tab before the comment", "[s]\nk = v\t# c\n", "s", "k", {"v", "v", "v\t# c", "v"}},
    {"a vertical tab before the comment", "[s]\nk = v\v# c\n", "s", "k", {"v", "v\v# c", "v\v# c", "v\v# c"}},
    {"a comment on a header line", "[s] ; c\nk = 1\n", "s", "k", {"1", "1", "1", "1"}},
    {"names in any case with blanks", "[ S ]\n  K  = 1\n", "s", "k", {"1", "1", "1", "1"}},
    {"a key above every header", "k = 0\n[s]\n", "", "k", {"0", kAbsent, kAbsent, "0"}},
    {"an unclosed header", "[s]\nk = 1\n[t\nk = 2\n", "s", "k", {"2", kAbsent, "1", "2"}},
    {"an unclosed header names a section", "[tt\nk = 2\n", "tt", "k", {kAbsent, kAbsent, "2", kAbsent}},
    {"an empty header", "[s]\nk = 1\n[]\nk = 2\n", "", "k", {"2", "2", kAbsent, "2"}},
    {"text after the header's ']'", "[s] x\nk = 1\n", "s", "k", {"1", kAbsent, "1", "1"}},
    {"a ']' inside the header", "[s]]\nk = 1\n", "s]", "k", {kAbsent, "1", kAbsent, kAbsent}},
    {"an empty key", "[s]\n= 5\n", "s", "", {kAbsent, "5", "5", "5"}},
    {"a value holding '='", "[s]\nk = a=b\n", "s", "k", {"a=b", "a=b", "a=b", "a=b"}},
    {"blanks inside a value", "[s]\nk =   a  b  \n", "s", "k", {"a  b", "a  b", "a  b", "a  b"}},
    {"carriage returns at the line ends", "[s]\r\nk = 1\r\r\n", "s", "k", {"1", "1", "1", "1"}},
    {"a no-break space at the end", "[s]\nk = v\xC2\xA0\n", "s", "k", {"v\xC2\xA0", "v\xC2\xA0", "v\xC2\xA0", "v"}},
    {"a form feed at the end", "[s]\nk = v\f\n", "s", "k", {"v", "v", "v\f", "v"}},
    {"a comment line", "[s]\n; k = 1\n# k = 2\n", "s", "k", {kAbsent, kAbsent, kAbsent, kAbsent}},
    {"a line without '='", "[s]\nk\n", "s", "k", {kAbsent, kAbsent, kAbsent, kAbsent}},
    {"a last line without a line feed", "[s]\nk = 9", "s", "k", {"9", "9", "9", "9"}},
};

TEST(IniGrammar, EveryFileKindReadsTheTableAsItsReaderDoes) {
  for (const Case& c : kCases) {
    // The bound equals the length of both kKinds and want; a further file kind needs a change in
    // all three places.
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(std::string(c.name) + " in " + kKinds[k]->kind);
      // A text no row expects, so a miss that still wrote to the string would show.
      std::string value = "untouched";
      const bool found = inigrammar::find(c.text, *kKinds[k], c.section, c.key, &value);
      // Compares pointers, not text. The null has to be caught here, since below it would be
      // compared with a std::string as if it were text.
      if (c.want[k] == kAbsent) {
        EXPECT_FALSE(found);
        EXPECT_EQ(value, "untouched");
      } else {
        EXPECT_TRUE(found);
        EXPECT_EQ(value, c.want[k]);
      }
    }
  }
}

// Every kind must agree on these positions and names, whatever it makes of the "; fast" at the
// end, so the value is not compared.
TEST(IniGrammar, ALineKeepsWhereItsKeyAndSeparatorStand) {
  for (const Grammar* g : kKinds) {
    SCOPED_TRACE(g->kind);
    const std::string line = "  Speed = 2 ; fast";
    const inigrammar::Line l = inigrammar::read_line(line, *g);
    ASSERT_EQ(l.kind, inigrammar::LineKind::key);
    EXPECT_EQ(l.key, "speed");
    EXPECT_EQ(l.key_as_written, "Speed");
    // Two blanks, five letters and one more blank put the '=' at offset 8, counted from the start
    // of the untrimmed line.
    EXPECT_EQ(l.separator, 8u);
    const inigrammar::Line h = inigrammar::read_line(" [ Net ] ", *g);
    ASSERT_EQ(h.kind, inigrammar::LineKind::header);
    EXPECT_EQ(h.name, "net");
    EXPECT_EQ(h.name_as_written, "Net");
  }
}

// The sample also holds '=', yet no kind may read it as a key: the '[' in front settles the matter
// first.
TEST(IniGrammar, AnUnclosedHeaderIsWhatTheKindSays) {
  const struct {
    const Grammar* g;
    inigrammar::LineKind kind;
  } rows[] = {
      {&inigrammar::kBrvIni, inigrammar::LineKind::other},
      {&inigrammar::kControlsIni, inigrammar::LineKind::bad_header},
      {&inigrammar::kWinProfile, inigrammar::LineKind::header},
      {&inigrammar::kIniDoc, inigrammar::LineKind::other},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.g->kind);
    EXPECT_EQ(inigrammar::read_line("[open = 1", *r.g).kind, r.kind);
  }
  // Two bytes are below this kind's minimum of 3, so the line ends the current section rather than
  // opening one with an empty name.
  EXPECT_EQ(inigrammar::read_line("[]", inigrammar::kWinProfile).kind, inigrammar::LineKind::no_section);
}

// Covers the routes through split_value: a comment after blanks, a closed quote holding a mark, an
// open quote, a mark without a blank before it, and empty text. In each row value and trailing
// join to rest.
TEST(IniGrammar, TheEditorsSplitKeepsTheTrailingComment) {
  const struct {
    const char* rest;
    const char* value;
    const char* trailing;
  } rows[] = {
      {"2   # fast", "2", "   # fast"},
      {"\"a # b\" # c", "\"a # b\"", " # c"},
      {"\"open # c", "\"open", " # c"},
      {"a;b  ", "a;b", "  "},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rest);
    const inigrammar::ValueSplit s = inigrammar::split_value(r.rest, inigrammar::kIniDoc);
    EXPECT_EQ(s.value, r.value);
    EXPECT_EQ(s.trailing, r.trailing);
  }
}

}  // namespace
