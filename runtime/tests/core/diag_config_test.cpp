/*
 * Checks the settings store, from INI text and environment variables to typed reads and the log of
 * values in use. A read takes the environment variable named after its section and key if there is
 * one, then the table filled by a load or by config_set, then the caller's default; config_source
 * tells which of them answered. Table and environment are shared by the whole process, so the
 * fixture and the row test clean up after themselves. The log tests run in a forked child and
 * return an empty text on success.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "core/config.h"
#include "core/config_detail.h"
#include "core/log.h"
#include "core/setting.h"
#include "diag_child.h"

namespace {

using diagtest::open_log;
using diagtest::read_file;
using diagtest::run_in_child;
using diagtest::temp_dir;

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before the path goes back to the caller.
std::string write_ini(const std::string& text) {
  const std::string path = temp_dir() + "/brv.ini";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Leaves the shared settings state as a fresh test expects it: its variables unset, the cache off
// and the table empty.
class ConfigTest : public ::testing::Test {
 protected:
  // Variables have to go as well as the table, because one left behind would override what a later
  // test loads or sets. The cache is switched off for the test that turns it on.
  void TearDown() override {
    for (const char* v : env_) unsetenv(v);
    zolt::config_cache_env(false);
    zolt::config_clear();
  }
  // Sets a variable and notes its name for TearDown. Setting the same name twice is harmless, as
  // unsetting an absent variable does nothing.
  void set_env(const char* name, const char* value) {
    setenv(name, value, 1);
    env_.push_back(name);
  }
  // Holds the pointers, not copies, so a name must outlive the test body; the callers pass string
  // literals.
  std::vector<const char*> env_;
};

// One file text and one lookup in it. An empty `expected` differs from null: the key is there,
// with an empty value.
struct IniCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  const char* expected;  // null: not found
};

// A ; or # starts a comment only after white space: "k = #x" has a space before the # and gives an
// empty value, while "k=#x" gives "#x". A closed quote keeps its inner text as it stands and drops
// what follows; an unclosed one gives the rest, trimmed, with its semicolon. The three
// byte-order-mark bytes keep "[a]" from being seen as a header, so k lands in the empty section.
const IniCase kIniCases[] = {
    {"inline_comment_after_space", "[a]\nk = value ; note\n", "a", "k", "value"},
    {"semicolon_inside_word", "[a]\nk = a;b\n", "a", "k", "a;b"},
    {"hash_after_space_gives_empty", "[a]\nk = #x\n", "a", "k", ""},
    {"hash_right_after_equals_stays", "[a]\nk=#x\n", "a", "k", "#x"},
    {"hash_in_word_stays", "[a]\nk = c#d #e\n", "a", "k", "c#d"},
    {"quoted_keeps_spaces_and_semicolon", "[a]\nk = \"  x ; y  \" trailing\n", "a", "k", "  x ; y  "},
    {"unclosed_quote_gives_trimmed_rest", "[a]\nk = \"  open ; rest  \n", "a", "k", "open ; rest"},
    {"empty_quotes", "[a]\nk = \"\"\n", "a", "k", ""},
    {"section_case_and_spaces", "[ Gfx ]\nVulkan_Driver = lvp\n", "gfx", "vulkan_driver", "lvp"},
    {"lookup_in_other_case", "[ Gfx ]\nVulkan_Driver = lvp\n", "GFX", "VULKAN_driver", "lvp"},
    {"lookup_key_with_spaces", "[gfx]\nk = v\n", " gfx ", " k ", "v"},
    {"keys_before_any_section", "top = 1\n[a]\nk = 2\n", "", "top", "1"},
    {"null_section_is_empty_section", "top = 1\n", nullptr, "top", "1"},
    {"later_duplicate_wins", "[a]\nk = 1\nk = 2\n", "a", "k", "2"},
    {"repeated_section_continues", "[a]\nx = 1\n[b]\ny = 2\n[a]\nz = 3\n", "a", "x", "1"},
    {"empty_brackets_return_to_top", "[a]\n[]\nk = top\n", "", "k", "top"},
    {"crlf_line_ends", "[a]\r\nk = v\r\n", "a", "k", "v"},
    {"last_line_without_newline", "[a]\nk = v", "a", "k", "v"},
    {"unclosed_header_is_ignored", "[a]\n[b\nk = v\n", "a", "k", "v"},
    {"unclosed_header_not_a_key", "[a]\n[b=c\n", "a", "[b", nullptr},
    {"line_without_equals_ignored", "[a]\njunk\nk = v\n", "a", "junk", nullptr},
    {"empty_key_ignored", "[a]\n = v\n", "a", "", nullptr},
    {"comment_lines", "[a]\n; k = 1\n# k = 2\n", "a", "k", nullptr},
    {"text_after_header_ignored", "[a] trailing\nk = v\n", "a", "k", "v"},
    {"value_keeps_later_equals", "[a]\nk = x=y\n", "a", "k", "x=y"},
    {"tab_before_value", "[a]\nk =\tv\n", "a", "k", "v"},
    {"bom_eats_first_header", "\xEF\xBB\xBF[a]\nk = v\n", "", "k", "v"},
    {"bom_header_section_absent", "\xEF\xBB\xBF[a]\nk = v\n", "a", "k", nullptr},
    {"non_ascii_not_lowered", "[a]\nK\xC3\x89 = v\n", "a", "k\xC3\x89", "v"},
};

TEST_F(ConfigTest, IniGrammar) {
  for (const IniCase& c : kIniCases) {
    SCOPED_TRACE(c.name);
    // A load replaces the whole table, so no key from the row before can answer for this one.
    ASSERT_TRUE(zolt::config_load_file(write_ini(c.text).c_str()));
    EXPECT_EQ(zolt::config_has(c.section, c.key), c.expected != nullptr);
    // The default is a text that no row expects, which keeps a missing key apart from an empty
    // value.
    EXPECT_EQ(zolt::config_get_str(c.section, c.key, "<none>"), c.expected ? c.expected : "<none>");
  }
}

TEST_F(ConfigTest, LoadReplacesTableAndMissingFileEmptiesIt) {
  zolt::config_set("boot", "nvn", "1");
  ASSERT_TRUE(zolt::config_load_file(write_ini("[a]\nk = v\n").c_str()));
  EXPECT_FALSE(zolt::config_has("boot", "nvn")) << "values set before a load are dropped";
  EXPECT_TRUE(zolt::config_has("a", "k"));
  // A failed load returns false and still empties the table; the old values do not survive it.
  EXPECT_FALSE(zolt::config_load_file((temp_dir() + "/absent.ini").c_str()));
  EXPECT_FALSE(zolt::config_has("a", "k"));
  // Puts the key back, since the failed load above has already removed it and the null path could
  // not be seen to empty anything.
  zolt::config_set("a", "k", "v");
  EXPECT_FALSE(zolt::config_load_file(nullptr));
  EXPECT_FALSE(zolt::config_has("a", "k"));
}

struct EnvNameCase {
  const char* section;
  const char* key;
  const char* expected;
};

TEST_F(ConfigTest, EnvironmentNames) {
  // The name is ZOLT_, the section, an underscore and the key. Letters go to upper case, and a
  // byte that is neither an ASCII letter nor a digit becomes an underscore, so the two bytes of
  // \xC3\xA9 give two. An empty or null section adds nothing, not even its underscore.
  const EnvNameCase cases[] = {
      {"log", "level", "ZOLT_LOG_LEVEL"},
      {"diag", "watchdog_seconds", "ZOLT_DIAG_WATCHDOG_SECONDS"},
      {"", "key", "ZOLT_KEY"},
      {nullptr, "key", "ZOLT_KEY"},
      {"my.sec-tion", "a key\xC3\xA9", "ZOLT_MY_SEC_TION_A_KEY__"},
      {"Gfx", "Vulkan_Driver", "ZOLT_GFX_VULKAN_DRIVER"},
      {" gfx", "k", "ZOLT__GFX_K"},  // not trimmed
  };
  for (const EnvNameCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(zolt::config_env_name(c.section, c.key), c.expected);
  }
}

TEST_F(ConfigTest, EnvironmentBeatsFileEvenWhenEmpty) {
  ASSERT_TRUE(zolt::config_load_file(write_ini("[my.sec-tion]\na-key = file\nflag = true\n").c_str()));
  EXPECT_STREQ(zolt::config_source("my.sec-tion", "a-key"), "ini");
  // Set after the load and after a first lookup, so the override must take effect without loading
  // again.
  set_env("ZOLT_MY_SEC_TION_A_KEY", "from env");
  EXPECT_EQ(zolt::config_get_str("my.sec-tion", "a-key", "d"), "from env");
  EXPECT_STREQ(zolt::config_source("my.sec-tion", "a-key"), "env");

  // A variable that is set but empty still hides the file's "true"; the environment counts by
  // presence, not by content.
  set_env("ZOLT_MY_SEC_TION_FLAG", "");
  EXPECT_EQ(zolt::config_get_str("my.sec-tion", "flag", "d"), "");
  // The default is false because the file says true: a read that fell back to the file would be
  // noticed.
  EXPECT_FALSE(zolt::config_get_bool("my.sec-tion", "flag", false)) << "empty text does not parse: default";
  EXPECT_TRUE(zolt::config_has("my.sec-tion", "flag"));
  EXPECT_STREQ(zolt::config_source("my.sec-tion", "flag"), "env");
  EXPECT_STREQ(zolt::config_source("my.sec-tion", "absent"), "default");
}

TEST_F(ConfigTest, SetReportsIniUnlessOverridden) {
  // A value set from code reports the same source as one read from a file.
  zolt::config_set("boot", "nvn", "0");
  EXPECT_STREQ(zolt::config_source("boot", "nvn"), "ini");
  EXPECT_FALSE(zolt::config_get_bool("boot", "nvn", true));
  set_env("ZOLT_BOOT_NVN", "1");
  EXPECT_STREQ(zolt::config_source("boot", "nvn"), "env");
  EXPECT_TRUE(zolt::config_get_bool("boot", "nvn", false));
}

struct BoolCase {
  const char* text;
  int expected;  // -1: does not parse
};

TEST_F(ConfigTest, BooleanSpellings) {
  // Spaces, tabs and carriage returns around the word are dropped and case does not matter. Other
  // numbers, short forms and signed digits do not parse.
  const BoolCase cases[] = {{"1", 1},      {"true", 1},  {"yes", 1},  {"on", 1},      {" YES ", 1}, {"True", 1},
                            {"0", 0},      {"false", 0}, {"no", 0},   {"off", 0},     {"Off", 0},   {"\tNO\r", 0},
                            {"2", -1},     {"", -1},     {"y", -1},   {"enabled", -1}, {"1 0", -1}, {"+1", -1}};
  for (const BoolCase& c : cases) {
    SCOPED_TRACE(c.text);
    zolt::config_set("t", "b", c.text);
    // Text that does not parse is read with both defaults, as a single one could match a wrong
    // result by chance.
    if (c.expected < 0) {
      EXPECT_TRUE(zolt::config_get_bool("t", "b", true));
      EXPECT_FALSE(zolt::config_get_bool("t", "b", false));
    } else {
      // The default is the opposite of the expected value, so a right answer must come from the
      // text: "yes" is read with false as its default.
      EXPECT_EQ(zolt::config_get_bool("t", "b", !c.expected), c.expected == 1);
    }
  }
}

struct IntCase {
  const char* text;
  bool ok;
  int64_t expected;
};

TEST_F(ConfigTest, IntegerForms) {
  // A minus may stand before a decimal or a 0x number; a plus may not. The full 64-bit signed
  // range is accepted, down to -0x8000000000000000. One past the upper end, 9223372036854775808,
  // is refused and not brought to the limit, and trailing characters refuse the whole text.
  const IntCase cases[] = {
      {"42", true, 42},
      {" 42 ", true, 42},
      {"007", true, 7},
      {"0x1F", true, 31},
      {"0XfF", true, 255},
      {"-0x10", true, -16},
      {"-17", true, -17},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"0x7fffffffffffffff", true, INT64_MAX},
      {"-0x8000000000000000", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
      {"0x10000000000000000", false, 0},
      {"+5", false, 0},
      {"0x", false, 0},
      {"-", false, 0},
      {"", false, 0},
      {"1 2", false, 0},
      {"12abc", false, 0},
      {"0x1g", false, 0},
      {"1.5", false, 0},
  };
  // No valid row has this value, so getting it back means the text was refused.
  constexpr int64_t kDefault = -12345;
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    zolt::config_set("t", "i", c.text);
    EXPECT_EQ(zolt::config_get_int("t", "i", kDefault), c.ok ? c.expected : kDefault);
  }
}

TEST_F(ConfigTest, DoubleForms) {
  // Text that is only partly a number gives the default: "1.5x" yields 7.0, not 1.5.
  struct DoubleCase {
    const char* text;
    double expected;
  } const cases[] = {{"1.5", 1.5}, {" -2e3 ", -2000.0}, {"10", 10.0}, {"", 7.0}, {"1.5x", 7.0}, {"abc", 7.0}};
  for (const DoubleCase& c : cases) {
    SCOPED_TRACE(c.text);
    zolt::config_set("t", "d", c.text);
    EXPECT_DOUBLE_EQ(zolt::config_get_double("t", "d", 7.0), c.expected);
  }
}

TEST_F(ConfigTest, CacheFollowsChangesAndReusedBuffers) {
  EXPECT_TRUE(zolt::config_cache_env(true));
  zolt::config_set("c", "k", "1");
  EXPECT_EQ(zolt::config_get_int("c", "k", 0), 1);
  // Nothing changed since the read above, so this one can be answered from the cache and must
  // agree with it.
  EXPECT_EQ(zolt::config_get_int("c", "k", 0), 1);
  zolt::config_set("c", "k", "2");
  EXPECT_EQ(zolt::config_get_int("c", "k", 0), 2) << "a change makes every cached slot stale";

  // The same buffer holding another key must not hit the old slot.
  zolt::config_set("c", "other", "3");
  char key[16] = "k";
  EXPECT_EQ(zolt::config_get_int("c", key, 0), 2);
  // The array keeps its address while its text changes, so a slot found by pointer alone would
  // answer 2 here.
  std::snprintf(key, sizeof key, "other");
  EXPECT_EQ(zolt::config_get_int("c", key, 0), 3);

  zolt::config_set("config", "cache", "off");
  EXPECT_FALSE(zolt::config_cache_env(true)) << "[config] cache = off keeps the cache off";
}

// A row gives its default when the key is absent or does not parse, and
// brings a number outside its range to the nearer end.
TEST(ConfigRows, ARowReadsItsDefaultAndItsRange) {
  // Two rows have ranges and kOpen has none, so one text can give three results. "42" becomes 10,
  // 2.0 and 42. "0.75" is not an integer, so both integer rows fall back to 5 and 7, while the
  // real row reads it.
  static constexpr zolt::IntKey kWhole{"rowtest", "whole", 5, 0, 10};
  static constexpr zolt::RealKey kReal{"rowtest", "real", 1.5, 0.5, 2.0};
  static constexpr zolt::IntKey kOpen{"rowtest", "open", 7};
  const struct {
    const char* text;  // null: the key is absent
    int64_t whole;
    double real;
    int64_t open;
  } rows[] = {
      {nullptr, 5, 1.5, 7},      {"3", 3, 2.0, 3},          {"42", 10, 2.0, 42},
      {"-3", 0, 0.5, -3},        {"0.75", 5, 0.75, 7},      {"words", 5, 1.5, 7},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text ? r.text : "(absent)");
    // Without this, the keys of the previous row would still be set.
    zolt::config_clear();
    if (r.text) {
      for (const char* key : {"whole", "real", "open"}) zolt::config_set("rowtest", key, r.text);
    }
    EXPECT_EQ(zolt::setting(kWhole), r.whole);
    // Exact comparison works because these fractions all have exact binary forms.
    EXPECT_EQ(zolt::setting(kReal), r.real);
    EXPECT_EQ(zolt::setting(kOpen), r.open);
    // "Given" means the key is present, not that it parses: "words" counts as given although the
    // row returns its default.
    EXPECT_EQ(zolt::setting_given(kWhole), r.text != nullptr);
  }
  zolt::config_clear();
  static constexpr zolt::TextKey kText{"rowtest", "text", "fallback"};
  static constexpr zolt::BoolKey kFlag{"rowtest", "flag", true};
  EXPECT_EQ(zolt::setting(kText), "fallback");
  EXPECT_TRUE(zolt::setting(kFlag));
  zolt::config_set("rowtest", "text", "given");
  zolt::config_set("rowtest", "flag", "off");
  EXPECT_EQ(zolt::setting(kText), "given");
  EXPECT_FALSE(zolt::setting(kFlag));
  // This test has no fixture, so it empties the shared table itself.
  zolt::config_clear();
}

TEST(ConfigSecrets, SecretKeyNames) {
  // Finding "pass" or "key" anywhere in the name would be too broad: relay_pass and apikey are
  // secret, but passes_max and keyboard_layout are not. Case is ignored, as Room_Password shows.
  struct Case {
    const char* section;
    const char* key;
    bool secret;
  } const cases[] = {
      {"account", "uid", true},
      {"net", "uid", true},
      {"account", "network_account_id", true},
      {"net", "room_code", true},
      {"net", "room_key", true},
      {"net", "password", true},
      {"net", "relay_pass", true},
      {"net", "udp_token", true},
      {"net", "client_secret", true},
      {"net", "apikey", true},
      {"net", "Room_Password", true},
      {"account", "nickname", false},
      {"net", "mode", false},
      {"net", "relay", false},
      {"gfx", "passes_max", false},
      {"diag", "watchdog_seconds", false},
      {"brv", "keyboard_layout", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(zolt::config_is_secret(c.section, c.key), c.secret);
  }
}

// The effective-value record goes into the log, which goes into problem
// reports: values in canonical order with their sources, secrets masked.
TEST(ConfigLog, EffectiveValuesLoggedWithSourcesAndSecretsMasked) {
  const std::string err = run_in_child([]() -> std::string {
    const std::string dir = temp_dir();
    const std::string ini = dir + "/brv.ini";
    // The watchdog value ends in the letter O, not a zero, so it does not parse as a number.
    std::ofstream(ini) << "top = 5\n[net]\nuid = 0123456789abcdef0123456789abcdef\nroom_code = ABCD-EFGH\n"
                          "relay = 10.0.0.1\n[diag]\nwatchdog_seconds = 3O\n";
    zolt::config_load_file(ini.c_str());
    // The log is opened before the first read, so the warning about the bad value goes into this
    // file.
    const std::string log = open_log(dir + "/brv.log");
    // Changes the child's environment; the parent process does not see it.
    setenv("ZOLT_NET_PASSWORD", "hunter2", 1);
    zolt::config_get_str("net", "uid", "");
    zolt::config_get_str("net", "room_code", "");
    zolt::config_get_str("net", "relay", "");
    zolt::config_get_str("net", "password", "");
    zolt::config_get_int("", "top", 0);
    if (zolt::config_get_double("diag", "watchdog_seconds", 10) != 10) return "a bad value must give the default";
    // This key is set nowhere, so its line in the record can come only from having been read here.
    zolt::config_get_bool("gfx", "hdr", false);
    zolt::config_log_effective();
    // The file is read straight afterwards, so buffered lines must be written out first.
    zolt::log_flush();
    const std::string text = read_file(log);
    for (const char* secret : {"0123456789abcdef", "ABCD-EFGH", "hunter2"}) {
      if (text.find(secret) != std::string::npos) return std::string("secret in the log: ") + secret + "\n" + text;
    }
    // Keys without a section come first, then sections and their keys in alphabetical order. The
    // watchdog line shows the default 10 that was used, but still names ini, where the bad text
    // stands.
    const char* expected[] = {
        "config: top = 5 (ini)",
        "config: [diag] watchdog_seconds = 10 (ini)",
        "config: [gfx] hdr = false (default)",
        "config: [net] password = (set) (env)",
        "config: [net] relay = 10.0.0.1 (ini)",
        "config: [net] room_code = (set) (ini)",
        "config: [net] uid = (set) (ini)",
    };
    size_t at = 0;
    for (const char* e : expected) {
      // The search goes on from the previous hit, so a line that is present but too early counts
      // as missing.
      const size_t p = text.find(e, at);
      if (p == std::string::npos) return std::string("missing or out of order: ") + e + "\n" + text;
      at = p;
    }
    if (text.find("W t") == std::string::npos ||
        text.find("config: [diag] watchdog_seconds = '3O' (ini) is not a valid number; using the default 10") ==
            std::string::npos) {
      return "no warning for the bad value\n" + text;
    }
    return std::string();
  });
  EXPECT_EQ(err, "");
}

// A row brings an out-of-range number to its nearer end; the log shows the
// number the run used, not the one the file gave.
TEST(ConfigLog, RowsLogTheValueTheyUse) {
  const std::string err = run_in_child([]() -> std::string {
    static constexpr zolt::IntKey kHigh{"rowlog", "high", 5, 0, 10};
    static constexpr zolt::RealKey kLow{"rowlog", "low", 1.5, 0.5, 2.0};
    // This row has a range of 1 to 4 but no default of its own; the reader passes one with the
    // call.
    static constexpr zolt::IntKeyFrom kFrom{"rowlog", "from", 1, 4};
    static constexpr zolt::IntKey kInside{"rowlog", "inside", 5, 0, 10};
    const std::string log = open_log(temp_dir() + "/brv.log");
    zolt::config_set("rowlog", "high", "42");
    zolt::config_set("rowlog", "low", "0.1");
    zolt::config_set("rowlog", "from", "-7");
    zolt::config_set("rowlog", "inside", "7");
    // Out of range is not the same as invalid: -7 becomes the lower end 1, not the default 2
    // passed here. Likewise 42 becomes 10, 0.1 becomes 0.5, and 7 stays.
    if (zolt::setting(kHigh) != 10 || zolt::setting(kLow) != 0.5 || zolt::setting(kFrom, 2) != 1 ||
        zolt::setting(kInside) != 7) {
      return std::string("a row must bring its number into range");
    }
    zolt::config_log_effective();
    zolt::log_flush();
    const std::string text = read_file(log);
    for (const char* e : {"config: [rowlog] from = 1 (ini)", "config: [rowlog] high = 10 (ini)",
                          "config: [rowlog] inside = 7 (ini)", "config: [rowlog] low = 0.5 (ini)"}) {
      if (text.find(e) == std::string::npos) return std::string("missing: ") + e + "\n" + text;
    }
    return std::string();
  });
  EXPECT_EQ(err, "");
}

TEST(ConfigLog, BadValueWarnsOnceAndHidesSecretText) {
  const std::string err = run_in_child([]() -> std::string {
    const std::string log = open_log(temp_dir() + "/brv.log");
    zolt::config_set("net", "room_key", "s3cr3t-x");
    zolt::config_set("gfx", "fsr", "maybe");
    // The same bad values are read three times, so a warning for every read would give a count of
    // 3.
    for (int i = 0; i < 3; ++i) {
      zolt::config_get_int("net", "room_key", 1);
      zolt::config_get_bool("gfx", "fsr", true);
    }
    zolt::log_flush();
    const std::string text = read_file(log);
    if (text.find("s3cr3t") != std::string::npos) return "secret text in the warning\n" + text;
    size_t n = 0;
    // The effective values are not logged in this test, so a hit for this key can come only from
    // the reads above.
    for (size_t p = text.find("gfx] fsr"); p != std::string::npos; p = text.find("gfx] fsr", p + 1)) ++n;
    if (n != 1) return "expected one warning for [gfx] fsr, got " + std::to_string(n) + "\n" + text;
    // The warning masks the text it refuses, but still names the key, its source and the default
    // used.
    if (text.find("[net] room_key = (set) (ini) is not a valid integer; using the default 1") == std::string::npos) {
      return "masked warning missing\n" + text;
    }
    return std::string();
  });
  EXPECT_EQ(err, "");
}

}  // namespace
