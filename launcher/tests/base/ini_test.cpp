// IniDoc: edits keep the file as the user wrote it, and what it writes reads
// back the same through the game runtime's own reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/ini.h"
#include "runtime_ini_reader.h"
#include "test_util.h"

namespace launcher {
namespace {

using launcher_test::read_text;
using launcher_test::runtime_read_ini;
using launcher_test::TempDir;
using launcher_test::write_text;

// Parsing and writing back without an edit keeps every byte except in a file with mixed endings.
// There a single CR LF, wherever it stands, turns all endings into CR LF. A last line without an
// ending stays without one.
TEST(IniDocText, ParseAndWriteBackKeepsTheBytes) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"crlf without final newline", "a = 1\r\n; c\r\n\r\n[s]\r\nk=v", "a = 1\r\n; c\r\n\r\n[s]\r\nk=v"},
      {"mixed endings become all crlf", "x=1\r\ny=2\n", "x=1\r\ny=2\r\n"},
      {"a later crlf makes the whole file crlf", "x=1\ny=2\r\nz=3", "x=1\r\ny=2\r\nz=3"},
      {"invalid bytes stay as they are", "; \xFF\xFE\nk=\xC3\n", "; \xFF\xFE\nk=\xC3\n"},
      {"lf with final newline", "[a]\nk=1\n", "[a]\nk=1\n"},
      {"two terminators keep an empty line", "k=1\n\n", "k=1\n\n"},
      {"lone cr stays in its line", "k=a\rb\n", "k=a\rb\n"},
      {"empty text", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ini_to_string(ini_parse(c.before)), c.after) << c.name;
  }
  // An ending closes its line and does not open another, so "k=1\n\n" is the line k=1 and one
  // empty line, not three lines.
  EXPECT_EQ(ini_parse("k=1\n\n").lines.size(), 2u);
  EXPECT_EQ(ini_parse("x=1\ny=2\r\n").line_ending, "\r\n");
  EXPECT_EQ(ini_parse("x=1\ny=2\n").line_ending, "\n");
  EXPECT_TRUE(ini_parse("").lines.empty());
}

TEST(IniDocLookup, MatchesSectionsAndKeysIgnoringCase) {
  IniDoc doc = ini_parse("[Net]\nUID = 5\n");
  EXPECT_EQ(ini_get(doc, "net", "uid"), "5");
  EXPECT_EQ(ini_get(doc, "NET", "Uid"), "5");
  // The lookup ignores case, but the edit leaves [Net] and UID as the file spells them.
  ASSERT_TRUE(ini_set(doc, "net", "uid", "7"));
  EXPECT_EQ(ini_to_string(doc), "[Net]\nUID = 7\n");
}

TEST(IniDocLookup, ValuesAreCleanedAsTheGrammarSays) {
  struct Case {
    const char* line;
    std::optional<std::string> value;
  };
  // A comment mark counts only after a blank: "a;b" is kept whole, and "a ;b" ends at "a". Quotes
  // protect spaces and marks only when they are closed, so a lone opening quote is part of the
  // value. An empty value is "", which is not the same as a key that is not there.
  const Case cases[] = {
      {"key=a;b", "a;b"},
      {"key=a ;b", "a"},
      {"key = \"open quote text", "\"open quote text"},
      {"key = \" spaced ; \" # note", " spaced ; "},
      {"key =", ""},
      {"key = #x", "#x"},
      {"key = value\t# tab comment", "value"},
      {"# key = 1", std::nullopt},
      {"[broken = 1", std::nullopt},
  };
  for (const Case& c : cases) {
    IniDoc doc = ini_parse(std::string("[s]\n") + c.line + "\n");
    EXPECT_EQ(ini_get(doc, "s", "key"), c.value) << c.line;
  }
}

TEST(IniDocLookup, RepeatedKeyReadsAndRewritesTheLastOne) {
  // [net] and [NET] are one section to the reader, so uid is a repeated key whose last line
  // counts. ini_set must change that same line; changing the first one would have no effect on
  // what is read.
  IniDoc doc = ini_parse("[net]\nuid = 1\n[other]\nx=1\n[NET]\nuid = 2\n");
  EXPECT_EQ(ini_get(doc, "net", "uid"), "2");
  ASSERT_TRUE(ini_set(doc, "net", "uid", "3"));
  EXPECT_EQ(ini_to_string(doc), "[net]\nuid = 1\n[other]\nx=1\n[NET]\nuid = 3\n");
  // A repeated key gives one entry, which stands where the key first appeared but holds the last
  // value. So net.uid comes before other.x and is "3".
  const auto flat = ini_flatten(doc);
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[0], (std::pair<std::string, std::string>{"net.uid", "3"}));
  EXPECT_EQ(flat[1], (std::pair<std::string, std::string>{"other.x", "1"}));
}

TEST(IniDocEdit, KeepsCommentsSpacingOrderAndCase) {
  const std::string before =
      "; hand-written settings\r\n"
      "top = 1\r\n"
      "[Gfx]\r\n"
      "  Speed   =   1   # fast\r\n"
      "Quality=high\r\n"
      "\r\n"
      "[audio]\r\n"
      "volume = 80";
  IniDoc doc = ini_parse(before);
  // Only the characters of the value are replaced. The indent, the wide spacing around '=' and the
  // comment on the Speed line all stay.
  ASSERT_TRUE(ini_set(doc, "gfx", "speed", "2"));
  // The new key goes after Quality and before the blank line, so the gap between the sections
  // stays in its place.
  ASSERT_TRUE(ini_set(doc, "gfx", "new_key", "x"));
  ASSERT_TRUE(ini_set(doc, "audio", "volume", "50"));
  EXPECT_EQ(ini_to_string(doc),
            "; hand-written settings\r\n"
            "top = 1\r\n"
            "[Gfx]\r\n"
            "  Speed   =   2   # fast\r\n"
            "Quality=high\r\n"
            "new_key = x\r\n"
            "\r\n"
            "[audio]\r\n"
            "volume = 50");
}

TEST(IniDocEdit, NewKeysAndSectionsGoWhereAReaderExpectsThem) {
  struct Case {
    const char* name;
    std::string before;
    const char* section;
    std::string after;
  };
  // A new key follows the last line of its section that is not blank, and if the section occurs
  // twice, it goes into the last one. A new section is set off by one blank line, which is not
  // added if the file already ends with one. An empty document gets no final line ending.
  const Case cases[] = {
      {"after the last line of the section", "[a]\nk=1\n\n[b]\n", "a", "[a]\nk=1\nn = v\n\n[b]\n"},
      {"a header alone", "[a]\n[b]\n", "a", "[a]\nn = v\n[b]\n"},
      {"comments count as lines", "[a]\nk=1\n; end of a\n\n[b]\n", "a",
       "[a]\nk=1\n; end of a\nn = v\n\n[b]\n"},
      {"second occurrence of the section", "[a]\nk=1\n[b]\n[A]\nj=2\n", "a",
       "[a]\nk=1\n[b]\n[A]\nj=2\nn = v\n"},
      {"empty document", "", "sec", "[sec]\nn = v"},
      {"new section after a blank line", "[a]\nk=1\n", "Sec", "[a]\nk=1\n\n[Sec]\nn = v\n"},
      {"no second blank line", "[a]\nk=1\n\n", "sec", "[a]\nk=1\n\n[sec]\nn = v\n"},
  };
  for (const Case& c : cases) {
    IniDoc doc = ini_parse(c.before);
    ASSERT_TRUE(ini_set(doc, c.section, "n", "v")) << c.name;
    EXPECT_EQ(ini_to_string(doc), c.after) << c.name;
  }
}

// Whatever ini_set stores, both the launcher and the game read back as set.
TEST(IniDocEdit, StoredValuesReadBackTheSameThroughTheRuntimeReader) {
  // These values probe each way a plain spelling could be misread: blanks at the ends, comment
  // marks after a space, a tab or a vertical tab, and quotes in several places. "#starts" needs
  // quotes because of the game: written bare, the default rules of ini_parse keep it whole, but
  // those of kBrvIni read it as empty.
  const std::string values[] = {
      "plain",          "",              " leading",       "trailing ",     "a ; b",
      "a # b",          "a;b",           "a#b",            "#starts",       ";starts",
      "tab\t#x",        "vt\v;x",        "say \"hi\"",     "a\"b",          "quote at end\"",
      "\xC2\xA0nbsp",   "x = y",         "[not a header]", "multi\r\nline", "  both  ",
  };
  // The layouts differ in what surrounds the old value: nothing, a comment, text after a closing
  // quote, or no such section at all. A new value must not run into what is left on the line.
  const std::string layouts[] = {
      "[s]\nk = old\n",
      "[s]\nk = old ; keep this comment\n",
      "[s]\nk = \"old\" trailing junk\n",
      "[s]\nk=old\t# tab comment\n",
      "[other]\nx = 1\n",
      "[s]\nk =\v old\n",
  };
  for (const std::string& layout : layouts) {
    for (const std::string& value : values) {
      IniDoc doc = ini_parse(layout);
      ASSERT_TRUE(ini_set(doc, "s", "k", value)) << value;
      std::string expected;
      // Line breaks are the one thing ini_set drops, since a value has to fit on one line:
      // "multi\r\nline" is stored as "multiline".
      for (char c : value) {
        if (c != '\r' && c != '\n') expected += c;
      }
      const std::string text = ini_to_string(doc);
      // The written text is parsed again instead of asking doc, so the check covers what a reader
      // of the file would get.
      EXPECT_EQ(ini_get(ini_parse(text), "s", "k"), expected) << layout << " | " << text;
      EXPECT_EQ(runtime_read_ini(text)["s\x1fk"], expected) << layout << " | " << text;
    }
  }
}

// A repeated key, a quoted value and an inline comment read in the launcher
// as the file's own reader in the game reads them.
TEST(IniDocKinds, EachFileReadsAsTheGameReadsIt) {
  // The same text can give different values under different rules. A lone quote in front of abc is
  // removed for brv.ini and kept elsewhere, and '#x' is empty for brv.ini but a value elsewhere. A
  // document therefore has to be parsed with the grammar of the file it came from.
  const struct {
    const char* name;
    const inigrammar::Grammar* kind;
    const char* text;
    const char* want;
  } rows[] = {
      {"brv.ini: the later line", &inigrammar::kBrvIni, "[s]\nk = 1\nk = 2\n", "2"},
      {"brv.ini: a lone quote", &inigrammar::kBrvIni, "[s]\nk = \"abc \n", "abc"},
      {"brv.ini: a comment after the blank", &inigrammar::kBrvIni, "[s]\nk = #x\n", ""},
      {"brv.ini: a comment after a vertical tab", &inigrammar::kBrvIni, "[s]\nk = v\v# c\n", "v"},
      {"controls.ini: the later line", &inigrammar::kControlsIni, "[s]\nk = 1\nk = 2 ; two\n", "2"},
      {"controls.ini: quotes stay", &inigrammar::kControlsIni, "[s]\nk = \"a b\"\n", "\"a b\""},
      {"controls.ini: a quoted comment is cut", &inigrammar::kControlsIni, "[s]\nk = \"a ; b\"\n", "\"a"},
      {"any other file: a lone quote", &inigrammar::kIniDoc, "[s]\nk = \"abc \n", "\"abc"},
      {"any other file: '#' right after the blank", &inigrammar::kIniDoc, "[s]\nk = #x\n", "#x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ini_get(ini_parse(r.text, *r.kind), "s", "k"), r.want);
    // ini_flatten must clean a value exactly as ini_get does, and must count the repeated key
    // once.
    const auto flat = ini_flatten(ini_parse(r.text, *r.kind));
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_EQ(flat[0].second, r.want);
  }
}

TEST(IniDocKinds, ControlsIniTakesNoQuotesSoAnEditThatWouldNeedThemIsRefused) {
  // The document remembers its grammar: the calls to ini_set below do not name one, yet they
  // refuse by the rules of controls.ini.
  IniDoc doc = ini_parse("[s]\nk = old ; keep\n", inigrammar::kControlsIni);
  // In other files these values would be stored in quotes. In controls.ini quotes are plain
  // characters, so " lead" would lose its space and "a ; b" would be cut at the mark.
  for (const char* value : {" lead", "trail ", "a ; b", "#x"}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(ini_set_problem("s", "k", value, inigrammar::kControlsIni).has_value());
    EXPECT_FALSE(ini_set(doc, "s", "k", value));
    EXPECT_EQ(ini_to_string(doc), "[s]\nk = old ; keep\n");
  }
  // A value that starts with a quote is fine here for the same reason, while the default grammar
  // refuses it.
  ASSERT_TRUE(ini_set(doc, "s", "k", "\"as is\""));
  EXPECT_EQ(ini_to_string(doc), "[s]\nk = \"as is\" ; keep\n");
  std::string value;
  // This lookup works on the written text and not on the IniDoc, so it checks the result without
  // going through ini_get.
  ASSERT_TRUE(inigrammar::find(ini_to_string(doc), inigrammar::kControlsIni, "s", "k", &value));
  EXPECT_EQ(value, "\"as is\"");
}

TEST(IniDocEdit, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string value;
    std::string line;
  };
  // Quotes are added only if the bare value would read back changed. In say "hi" the quotes are
  // not at the start, so they are harmless and the value stays bare.
  const Case cases[] = {
      {"2", "k = 2"},
      {" lead", "k = \" lead\""},
      {"a # b", "k = \"a # b\""},
      {"say \"hi\"", "k = say \"hi\""},
      {"a\nb", "k = ab"},
      {"", "k = "},
  };
  for (const Case& c : cases) {
    IniDoc doc = ini_parse("[s]\nk = 1\n");
    ASSERT_TRUE(ini_set(doc, "s", "k", c.value));
    EXPECT_EQ(doc.lines[1], c.line) << c.value;
  }
  // An empty value is written bare, unless a comment follows. After "k = " a mark with nothing
  // before it would be read as the start of the value, so the pair of quotes keeps the note a
  // comment.
  IniDoc doc = ini_parse("[s]\nk = 1 ; note\n");
  ASSERT_TRUE(ini_set(doc, "s", "k", ""));
  EXPECT_EQ(doc.lines[1], "k = \"\" ; note");
}

TEST(IniDocEdit, RefusesTextThatCannotBeStoredAndChangesNothing) {
  struct Case {
    const char* name;
    std::string section, key, value;
  };
  // The first two values need quotes but already hold some, and the third would lose its own when
  // read. The names are checked as well: a '=' would split the key in the wrong place, and a line
  // break in the section could open a second header such as [fs.
  const Case cases[] = {
      {"quote and edge space", "s", "k", " say \"hi\""},
      {"quote and comment mark", "s", "k", "a \"b\" ; c"},
      {"starts with a quote", "s", "k", "\"quoted\""},
      {"key holds =", "s", "a=b", "v"},
      {"key is blank", "s", "  ", "v"},
      {"key starts a comment", "s", "#k", "v"},
      {"key holds a line break", "s", "k\nx", "v"},
      {"section holds ]", "s]x", "k", "v"},
      {"section holds a line break", "s\n[fs", "k", "v"},
  };
  for (const Case& c : cases) {
    IniDoc doc = ini_parse("[s]\nk = 1\n");
    // ini_set_problem gives the reason without touching a document. It has to agree with ini_set,
    // so that a caller can check all edits before making the first.
    EXPECT_TRUE(ini_set_problem(c.section, c.key, c.value).has_value()) << c.name;
    EXPECT_FALSE(ini_set(doc, c.section, c.key, c.value)) << c.name;
    EXPECT_EQ(ini_to_string(doc), "[s]\nk = 1\n") << c.name;
  }
}

TEST(IniDocFlatten, NamesAreLowerCasedAndKeysAboveTheFirstHeaderLeftOut) {
  // top stands above any header and so has no section to be named by. net.uid keeps its first
  // place but takes the 6 from the second [net], and the value of mode loses its quotes and
  // comment.
  IniDoc doc = ini_parse("top=1\n[Net]\nUID=5\nmode = \"lan\" ; c\n[gfx]\nw=1\n[net]\nuid=6\n");
  const auto flat = ini_flatten(doc);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"net.uid", "6"}, {"net.mode", "lan"}, {"gfx.w", "1"}};
  EXPECT_EQ(flat, expected);
}

TEST(IniFile, UnreadablePathsGiveNoneAndInvalidBytesAreReplaced) {
  TempDir dir;
  EXPECT_FALSE(read_ini_file(dir / "missing.ini").has_value());
  // A folder is not a file to read, so it gives none, just as a missing path does.
  EXPECT_FALSE(read_ini_file(dir.path()).has_value());
  write_text(dir / "bad.ini", "[s]\nk=a\xFF" "b\n");
  auto doc = read_ini_file(dir / "bad.ini");
  ASSERT_TRUE(doc.has_value());
  // The value comes back with U+FFFD, the bytes EF BF BD, in place of the bad byte, so callers get
  // valid UTF-8.
  EXPECT_EQ(ini_get(*doc, "s", "k"), "a\xEF\xBF\xBD" "b");
}

// An edit changes the bytes of the value it sets and nothing else, not bytes
// that are not UTF-8; only a file mixing both line endings comes back all
// CR LF.
TEST(IniDocEdit, OnlyTheEditedValueChangesInMixedAndDamagedFiles) {
  struct Case {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  };
  // In a file with mixed endings the lines that were not edited change their endings as well, even
  // if only one line had CR LF. If the last line had no ending, one is put in before the added
  // text, and the new last line goes without.
  const Case cases[] = {
      {"one crlf line among lf lines", "[net]\nmode = lan\r\nrelay = x\n", "net", "relay", "",
       "[net]\r\nmode = lan\r\nrelay = \r\n"},
      {"crlf value line edited", "[net]\r\nmode = lan\r\nx=1\n", "net", "mode", "auto",
       "[net]\r\nmode = auto\r\nx=1\r\n"},
      {"invalid bytes elsewhere", "; caf\xE9\n[gfx]\nname = \xFF\xFE\nw = 1\n", "gfx", "w", "2",
       "; caf\xE9\n[gfx]\nname = \xFF\xFE\nw = 2\n"},
      {"new key in a crlf section of an lf file", "a=1\n[s]\r\nk=1\r\n[t]\nz=0\n", "s", "n", "2",
       "a=1\r\n[s]\r\nk=1\r\nn = 2\r\n[t]\r\nz=0\r\n"},
      {"new section after a last line without ending", "[a]\r\nk=1", "b", "x", "y",
       "[a]\r\nk=1\r\n\r\n[b]\r\nx = y"},
      {"new key after a last line without ending", "[a]\nk=1", "a", "x", "y", "[a]\nk=1\nx = y"},
  };
  for (const Case& c : cases) {
    IniDoc doc = ini_parse(c.before);
    ASSERT_TRUE(ini_set(doc, c.section, c.key, c.value)) << c.name;
    EXPECT_EQ(ini_to_string(doc), c.after) << c.name;
  }
}

TEST(IniFile, AFileWhoseValuesDoNotChangeIsNotWritten) {
  TempDir dir;
  const fs::path path = dir / "brv.ini";
  const std::string text = "[net]\r\nmode = auto\n; \xFF\n";
  write_text(path, text);
  // A write puts a new file in place of the old one, and both exist until the rename, so a
  // rewritten file has another inode number. This shows a rewrite even when the bytes are the
  // same.
  const auto inode = [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  IniDoc doc = *read_ini_file(path);
  // Setting the value it already has must not count as a change. The file mixes its endings, so
  // writing it would also turn them all into CR LF for no reason.
  ASSERT_TRUE(ini_set(doc, "net", "mode", "auto"));
  ASSERT_TRUE(write_ini_file(path, doc));
  EXPECT_EQ(inode(), before) << "an unchanged document was written again";
  ASSERT_TRUE(ini_set(doc, "net", "mode", "off"));
  ASSERT_TRUE(write_ini_file(path, doc));
  EXPECT_NE(inode(), before);
  // Once there is a real change, the endings do become CR LF, while the byte FF is written back
  // raw. The replacement made for reading never reaches the file.
  EXPECT_EQ(read_text(path), "[net]\r\nmode = off\r\n; \xFF\r\n");
}

TEST(AtomicWrite, ReplacesTheFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  write_text(dir / "brv.ini", "old");
  ASSERT_TRUE(write_file_atomic(dir / "brv.ini", "new"));
  EXPECT_EQ(read_text(dir / "brv.ini"), "new");
  // The only entry is brv.ini itself, so no temporary file is left next to it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicWrite, MissingFolderFailsWithTheTemporaryPathAndTouchesNothing) {
  TempDir dir;
  Status s = write_file_atomic(dir / "nope" / "brv.ini", "x");
  ASSERT_FALSE(s);
  // The message names the temporary file, whose path is the target's path followed by a dot and
  // more. Only the part that is certain is compared.
  EXPECT_EQ(s.error().rfind("cannot write " + (dir / "nope" / "brv.ini").string() + ".", 0), 0u)
      << s.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  // A file cannot be renamed onto a folder, so the temporary file is written in full and just the
  // last step fails. That is the case in which it has to be cleaned up.
  std::filesystem::create_directories(dir / "target" / "inside");  // a non-empty folder
  Status s = write_file_atomic(dir / "target", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("cannot replace " + (dir / "target").string() + ": ", 0), 0u)
      << s.error();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicWrite, CrashBeforeTheRenameKeepsTheOldFile) {
  TempDir dir;
  const auto target = dir / "brv.ini";
  write_text(target, "[fs]\nexefs = old\n");
  // The hook is set in a child process, which has its own copy of the memory, so the later write
  // in this process runs without it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The hook ends the child between writing the temporary file and the rename. Exit code 0 means
    // that this point was reached, and 1 that the write returned. _exit runs no destructors, so
    // the child does not clean up through its copy of dir, which the parent still needs.
    set_atomic_write_hook([](const std::filesystem::path&) { ::_exit(0); });
    (void)write_file_atomic(target, "[fs]\nexefs = new and longer\n");
    ::_exit(1);
  }
  int status = 0;
  // The parent waits for the child to end before it reads the target, so it sees the folder as the
  // crash left it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the write did not reach the rename";
  EXPECT_EQ(read_text(target), "[fs]\nexefs = old\n");
  // The next write still works beside the leftover.
  ASSERT_TRUE(write_file_atomic(target, "[fs]\nexefs = next\n"));
  EXPECT_EQ(read_text(target), "[fs]\nexefs = next\n");
}

TEST(AtomicWrite, TwoThreadsSavingOneFileLeaveOneWholeVersion) {
  TempDir dir;
  const auto target = dir / "profiles.json";
  // The two texts differ in both letter and length, so a mixed, short or overlong file cannot pass
  // for either. The race is repeated because one round might miss a bad overlap.
  const std::string a(200000, 'a');
  const std::string b(150000, 'b');
  for (int round = 0; round < 20; ++round) {
    // Each thread writes only its own status, and both are read after the joins. Both calls must
    // succeed, so neither writer may take away or overwrite the other's temporary file.
    Status sa, sb;
    std::thread ta([&] { sa = write_file_atomic(target, a); });
    std::thread tb([&] { sb = write_file_atomic(target, b); });
    ta.join();
    tb.join();
    ASSERT_TRUE(sa) << sa.error();
    ASSERT_TRUE(sb) << sb.error();
    const std::string got = read_text(target);
    // Either thread may finish last, so both texts are right, as long as the file holds one of
    // them whole.
    ASSERT_TRUE(got == a || got == b) << "mixed content of " << got.size() << " bytes";
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace launcher
