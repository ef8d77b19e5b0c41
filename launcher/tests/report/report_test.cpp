// Problem reports on a fixture game folder: what the zip holds (read back
// with libzip), what the issue link says, and where the zip lands.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fsutil.h"
#include "base/paths.h"
#include "native/profiles.h"
#include "report/report.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using launcher::ReportHost;
using launcher_test::TempDir;
using launcher_test::write_text;

// One entry as read back from an archive. Beside name and text it keeps the compression method,
// the external attributes and the system that defines them, so a test can check how the entry was
// stored and not just what it says.
struct ZipRead {
  std::string name;
  std::string text;
  std::uint16_t method = 0;
  std::uint32_t attributes = 0;
  std::uint8_t opsys = 0;
};

// Reads an archive completely, in the order its entries were written, so tests can address them by
// index. ZIP_CHECKCONS makes libzip apply stricter consistency checks on opening. An archive that
// does not open records a failure and gives an empty list, so callers check the size or use at()
// before they index.
std::vector<ZipRead> read_zip(const fs::path& path) {
  std::vector<ZipRead> out;
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!zip) {
    // ASSERT macros need a function that returns void; this one returns a value, so it records the
    // failure and returns by hand.
    ADD_FAILURE() << "cannot open " << path << ": " << error;
    return out;
  }
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(zip, index, 0, &st), 0);
    ZipRead entry;
    entry.name = st.name;
    entry.method = st.comp_method;
    // The attributes mean different things per system, so opsys is fetched with them.
    zip_file_get_external_attributes(zip, index, 0, &entry.opsys, &entry.attributes);
    zip_file_t* file = zip_fopen_index(zip, index, 0);
    EXPECT_NE(file, nullptr);
    entry.text.resize(static_cast<std::size_t>(st.size));
    // The expectation above notes a null file but does not stop the function, hence this guard.
    if (file) {
      // zip_fread returns the number of bytes it delivered, so an entry that ends early fails
      // here.
      EXPECT_EQ(zip_fread(file, entry.text.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(file);
    }
    out.push_back(std::move(entry));
  }
  zip_close(zip);
  return out;
}

// Turns each %XX back into its byte: "a%20b" becomes "a b". A % with fewer than two characters
// after it is copied as it stands. A + is not turned into a space, so links must write spaces as
// %20.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The query value of `key` in the link, decoded.
std::string query_value(const std::string& link, const std::string& key) {
  // A plain text search for "key=" is enough because values are percent-encoded: an = inside the
  // title is written %3D, so the title cannot fake a "body=".
  const std::size_t at = link.find(key + "=");
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size() + 1;
  const std::size_t end = link.find('&', start);
  // The last value in a link has no & after it; it then runs to the end of the string.
  return percent_decode(link.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which the
// bytes of UTF-8 letters can be where char is signed.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Answers for a Mac that do not depend on the machine running the tests, so the system text can be
// compared word for word.
launcher::SystemFacts fixed_facts() {
  launcher::SystemFacts facts;
  facts.os_word = "macos";
  facts.arch_word = "aarch64";
  facts.sw_vers = [] { return std::string("ProductName:\t\tmacOS\nProductVersion:\t\t15.2\nBuildVersion:\t\t24C101\n"); };
  // One answer ends in a line break and the others do not, yet the expected text shows them alike,
  // so the reader has to trim. 17179869184 bytes are 16 times 2^30, shown as 16 GB.
  facts.sysctl = [](std::string_view name) -> std::string {
    if (name == "hw.model") return "Mac14,2\n";
    if (name == "machdep.cpu.brand_string") return "Apple M2";
    if (name == "hw.memsize") return "17179869184";
    return "";
  };
  return facts;
}

// A game folder full of private values, and a host whose clock, home,
// environment, reveal and browser the test owns.
struct ReportWorld {
  // The callbacks keep a pointer to this object and record into its lists, so a world has to stay
  // where it was made for as long as its host is used.
  ReportWorld() {
    fs::create_directories(home);
    fs::create_directories(game);
    host.facts = fixed_facts();
    // The slash at the end is deliberate: paths below home must still shorten to ~/games and not
    // lose their separator.
    host.home = [this] { return std::optional<std::string>(home.string() + "/"); };
    // One variable holds a room code, which must vanish from the report; the other is an ordinary
    // setting and must not be taken for a private value.
    host.environment = [] {
      return std::vector<std::pair<std::string, std::string>>{{"ZOLT_NET_ROOM_CODE", kEnvRoomCode},
                                                              {"ZOLT_GFX_BACKEND", "vulkan"}};
    };
    // The clock stands still, so file names can be predicted and several reports of one world fall
    // into the same second.
    host.now = [] { return std::time_t(1765900000); };
    host.reveal = [this](const fs::path& zip) {
      revealed.push_back(zip.string());
      return launcher::Status();
    };
    host.open_link = [this](std::string_view link) {
      links.emplace_back(link);
      return launcher::Status();
    };
    host.issue_page = "https://code.example/korvane/issues/new";
  }

  // Fills the game folder with private values in the places a report draws on: settings, profiles,
  // save folder, room code file, logs and crash text. Several of them also appear in the log in
  // another form, such as other capitals. Tests that skip this step work on an empty game folder.
  void plant_secrets() {
    // Covers the forms a settings value can take: plain, in quotes, and empty. The relay address
    // is there to show that an ordinary value in the same section stays.
    write_text(game / "brv.ini",
               "; the game's settings\n"
               "[account]\n"
               "uid = " + std::string(kUid) + "\n"
               "nickname = Qix\n"
               "[net]\n"
               "room_code =\n"
               "password = \"" + std::string(kPassword) + "\"\n"
               "relay = 203.0.113.9\n"
               "[gfx]\n"
               "api_token = tok-7781-abz\n");
    write_text(game / "controls.ini", "[display]\nwidth = 1280\n[cloud]\nsecret_key = sk-55-long\n");
    launcher::ProfileStore store;
    store.active = "p1";
    // Three kinds of nickname: Qix counts as private, while Bo is too short and Player is a
    // default name, so both may stay in the log.
    store.profiles = {{"p1", "Main", kUid, "Qix", kNetUid},
                      {"p2", "Kid", "00000000000000000000000000000001", "Bo", "00000000000000000000000000000002"},
                      {"p3", "Guest", "00000000000000000000000000000003", "Player", "00000000000000000000000000000004"}};
    ASSERT_TRUE(launcher::save_profiles(game, store));
    // The line end belongs to the file and not to the id; unless it is trimmed, the id would not
    // be found in the middle of a log line.
    write_text(game / "save" / "coop-uid.txt", std::string(kCoopUid) + "\n");
    write_text(game / "room-code.txt", std::string(kRoomCode) + "\n");
    // 10 MiB of log; the private values and the markers sit in the kept tail.
    std::string log(10u << 20, '.');
    // Breaks the filler into lines of 99 dots and a line end.
    for (std::size_t i = 99; i < log.size(); i += 100) log[i] = '\n';
    // The same values as in the files, now inside running text: QIX in capitals before a full
    // stop, the room code from the environment after an equals sign, and the save folder at the
    // end of a home path.
    std::string tail = "\n[gfx] Vulkan driver: lavapipe 23.2\n"
                       "[net] room code " + std::string(kRoomCode) + " for QIX.\n"
                       "[net] override room_code=" + std::string(kEnvRoomCode) + "\n"
                       "[fs] save in " + home.string() + "/games/brv/save/account/" + std::string(kUserDir) + "\n"
                       "[net] coop uid " + std::string(kCoopUid) + " pass " + std::string(kPassword) + "\n"
                       "[account] Bo and Player joined; token tok-7781-abz\n"
                       "[gfx] device ready: llvmpipe (LLVM 15)\n";
    // Overwrites the last bytes instead of appending, so the log stays exactly 10 MiB and the
    // number of bytes left out can be worked out.
    log.replace(log.size() - tail.size(), tail.size(), tail);
    write_text(game / "brv.log", log);
    write_text(game / "brv_crash.txt", "crash in " + home.string() + "/games/brv/brv for Qix\n");
    write_text(game / "setup.log", "2026-12-16 07:00:00Z [build] built for qix\n");
    write_text(game / "shader_cache" / "prepare_pipelines.log", "prepare: 10 of 10\n");
    // The game path lies below home, so this entry too must come out with ~ in it.
    write_text(launcher_json, "{\n  \"game_dir\": \"" + game.string() + "\"\n}");
    write_text(game / "brv", "#!/bin/sh\n");
  }

  // Keeps folder, settings file and version fixed, so tests vary just the last-run message and the
  // host. Without a message the report has no "Last run" line.
  launcher::Result<launcher::ProblemReport> run(std::optional<std::string> message = std::nullopt) {
    return launcher::make_problem_report(game, launcher_json, "1.2.3", message, host);
  }

  // Small and capital hex digits are mixed, so a search that minds case could miss the id.
  static constexpr const char* kUid = "0123456789abcdef0123456789ABCDEF";
  static constexpr const char* kNetUid = "5555aaaa5555aaaa5555aaaa5555aaaa";
  static constexpr const char* kCoopUid = "fedcba9876543210fedcba9876543210";
  static constexpr const char* kRoomCode = "QRST-VWXY-Z012-3456";
  static constexpr const char* kEnvRoomCode = "ABCD-EFGH-JKMN-PQRS";
  // Starts with the nickname on purpose. If Qix were replaced first, the log would read
  // "(removed)-pass-77" and give away the rest, so the longer value has to go first.
  static constexpr const char* kPassword = "Qix-pass-77";
  // The save folder name of kUid (its two halves, each read little-endian).
  std::string kUserDir = launcher::uid_user_dir_name(kUid).value_or("?");

  // Members are set up in the order they are declared, and the paths below are built from dir, so
  // it must stay above them.
  TempDir dir;
  fs::path home = dir / "home";
  fs::path game = dir / "home/games/brv";
  fs::path launcher_json = dir / "home/.config/korvane/launcher.json";
  ReportHost host;
  std::vector<std::string> revealed;
  std::vector<std::string> links;
};

TEST(ProblemReport, ZipHoldsTheEntriesInOrderWithNothingPrivate) {
  ReportWorld w;
  w.plant_secrets();
  fs::create_directories(w.home / "Desktop");
  // The message names the player, so the cleaning must reach the last-run line and the title of
  // the link, not just the files.
  auto report = w.run("brv was ended by signal 11 (SIGSEGV) while Qix played.");
  ASSERT_TRUE(report) << report.error();

  // The system text leads, crash text and logs follow, and settings come last. The checks below
  // use these positions: 1 is the crash text, 2 the log, 5 to 7 the settings.
  const std::vector<std::string> order = {"system.txt",    "brv_crash.txt", "brv.log",
                                          "shader_cache/prepare_pipelines.log", "setup.log", "brv.ini",
                                          "controls.ini",  "launcher.json"};
  EXPECT_EQ(report->files, order);
  EXPECT_EQ(report->place, "on your Desktop");
  // The name uses local time, so the expected text is worked out in the time zone of the machine
  // and not written as a constant.
  EXPECT_EQ(report->name, "Korvane-report-" + [] {
    std::time_t t = 1765900000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return std::string(buf);
  }() + ".zip");
  EXPECT_EQ(report->path, launcher::slash_path_text(w.home / "Desktop" / report->name));
  EXPECT_TRUE(report->issue);
  ASSERT_EQ(w.revealed, std::vector<std::string>{(w.home / "Desktop" / report->name).string()});
  ASSERT_EQ(w.links.size(), 1u);

  const std::vector<ZipRead> entries = read_zip(report->path);
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(entries.size(), order.size());
  // Title and body are decoded first; in the encoded link a value with special characters would be
  // missed by a plain search.
  const std::string link_text = query_value(w.links[0], "title") + "\n" + query_value(w.links[0], "body");
  const std::vector<std::string> secrets = {ReportWorld::kUid, ReportWorld::kNetUid, ReportWorld::kCoopUid,
                                            ReportWorld::kRoomCode, ReportWorld::kEnvRoomCode,
                                            ReportWorld::kPassword, w.kUserDir, "tok-7781-abz", "sk-55-long",
                                            "qix", w.home.string()};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipRead& e = entries[i];
    EXPECT_EQ(e.name, order[i]);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX) << e.name;
    // For Unix entries the upper 16 bits hold the file mode: a regular file, readable by all and
    // writable by its owner, as unpacking tools will create it.
    EXPECT_EQ(e.attributes >> 16, static_cast<std::uint32_t>(S_IFREG | 0644)) << e.name;
    for (const std::string& secret : secrets) {
      // Both sides are put in small letters, so a value that survived in other capitals is found
      // too.
      EXPECT_EQ(lower(e.text).find(lower(secret)), std::string::npos) << e.name << " holds " << secret;
    }
  }
  for (const std::string& secret : secrets) {
    EXPECT_EQ(lower(link_text).find(lower(secret)), std::string::npos) << "the link holds " << secret;
  }

  const std::string& log = entries[2].text;
  // 10 MiB are 10485760 bytes and the kept tail is 8388608, which leaves 2097152 cut from the
  // front.
  EXPECT_EQ(log.rfind("(the first 2097152 bytes of this file were left out)\n", 0), 0u);
  const std::string expected_tail =
      "\n[gfx] Vulkan driver: lavapipe 23.2\n"
      "[net] room code (removed) for (removed).\n"
      "[net] override room_code=(removed)\n"
      "[fs] save in ~/games/brv/save/account/(removed)\n"
      "[net] coop uid (removed) pass (removed)\n"
      "[account] Bo and Player joined; token (removed)\n"
      "[gfx] device ready: llvmpipe (LLVM 15)\n";
  // Without this check a shorter log would make the subtraction below wrap around, and substr
  // would throw.
  ASSERT_GT(log.size(), expected_tail.size());
  EXPECT_EQ(log.substr(log.size() - expected_tail.size()), expected_tail);
  EXPECT_EQ(entries[1].text, "crash in ~/games/brv/brv for (removed)\n");
  // Short and default names are not private; a longer value goes whole.
  EXPECT_NE(log.find("[account] Bo and Player joined"), std::string::npos);
  // The full stop after the name stays, so a following punctuation mark is not swallowed with the
  // value.
  EXPECT_NE(log.find("for (removed).\n"), std::string::npos);
  EXPECT_NE(log.find("pass (removed)\n"), std::string::npos);
  EXPECT_NE(log.find("save in ~/games/brv/save/account/(removed)\n"), std::string::npos);
  EXPECT_NE(entries[5].text.find("relay = 203.0.113.9\n"), std::string::npos);
  // An empty private key stays empty; writing (removed) there would suggest that a value had been
  // set.
  EXPECT_NE(entries[5].text.find("room_code =\n"), std::string::npos);
  EXPECT_NE(entries[6].text.find("width = 1280\n"), std::string::npos);
  EXPECT_NE(entries[7].text.find("\"game_dir\": \"~/games/brv\""), std::string::npos);
  EXPECT_EQ(query_value(w.links[0], "title"), "Problem report: brv was ended by signal 11 (SIGSEGV) while (removed) played.");
}

TEST(ProblemReport, SystemTextReadsTheInjectedFactsExactly) {
  ReportWorld w;
  w.plant_secrets();
  // The spaces around the message must be gone in the expected text below.
  auto report = w.run("  brv was ended by signal 11 (SIGSEGV).  ");
  ASSERT_TRUE(report) << report.error();
  // From the log come just the two graphics lines, the driver and the ready device; the lines
  // between them are left out of this summary.
  const std::string expected =
      "Korvane problem report\n\n"
      "\nLauncher: 1.2.3 (macos aarch64)\n"
      "macOS: macOS 15.2 24C101\n"
      "Mac model: Mac14,2\n"
      "Chip: Apple M2\n"
      "Memory: 16 GB\n"
      "Game built: yes\n"
      "\nLast run: brv was ended by signal 11 (SIGSEGV).\n"
      "\nFrom brv.log:\n"
      "  [gfx] Vulkan driver: lavapipe 23.2\n"
      "  [gfx] device ready: llvmpipe (LLVM 15)\n";
  const std::vector<ZipRead> entries = read_zip(report->path);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].text, expected);
  ASSERT_EQ(w.links.size(), 1u);
  // The body is the same system text as in the zip, followed by the request to attach the file.
  // This world has neither Desktop nor Downloads, so it names the game folder.
  EXPECT_EQ(query_value(w.links[0], "body"),
            expected + "\nPlease attach the zip from your game folder: " + report->name +
                " (drag it into this box). It holds the game's logs and settings, with your account and Zaza Duze "
                "ids taken out.\n\n**What happened?**\n\n");
}

TEST(ProblemReport, FactsThatCannotBeHadReadAsUnknownAndTheTitleStaysShort) {
  ReportWorld w;
  // A line without a colon yields no value, which makes the macOS line read "unknown".
  w.host.facts.sw_vers = [] { return std::string("no colon here\n"); };
  // The same odd answer goes to each question: model and chip show it as it is, while the memory,
  // which needs a number, falls back to 0 GB.
  w.host.facts.sysctl = [](std::string_view) { return std::string("+x"); };
  auto report = w.run(std::nullopt);
  ASSERT_TRUE(report) << report.error();
  const std::vector<ZipRead> entries = read_zip(report->path);
  // Nothing was planted, neither logs nor settings nor launcher.json, so the system text is the
  // one entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text,
            "Korvane problem report\n\n\nLauncher: 1.2.3 (macos aarch64)\nmacOS: unknown\nMac model: +x\n"
            "Chip: +x\nMemory: 0 GB\nGame built: no\n");
  EXPECT_EQ(query_value(w.links.at(0), "title"), "Problem report");

  std::string long_message;
  for (int i = 0; i < 100; ++i) long_message += "é";
  auto titled = w.run(long_message);
  ASSERT_TRUE(titled) << titled.error();
  std::string cut;
  // The title keeps 90 characters, not bytes. Each é takes two bytes, so the cut comes after byte
  // 180 of 200; counting bytes would keep just 45 of them.
  for (int i = 0; i < 90; ++i) cut += "é";
  EXPECT_EQ(query_value(w.links.at(1), "title"), "Problem report: " + cut);
  // Encoding works on the bytes, so one é becomes %C3%A9.
  EXPECT_NE(w.links.at(1).find("?title=Problem%20report%3A%20%C3%A9%C3%A9"), std::string::npos);
  EXPECT_EQ(w.links.at(1).rfind("https://code.example/korvane/issues/new?title=", 0), 0u);
}

// macOS's facts come from the tools the description names; their recorded
// answers read as on a Mac, and what cannot be had as "unknown" and 0 GB.
TEST(ProblemReportFacts, MacToolsAnswerTheDescription) {
  std::vector<std::string> asked;
  const std::map<std::string, std::string> recorded = {
      {"/usr/bin/sw_vers", "ProductName:\t\tmacOS\nProductVersion:\t\t15.3.1\nBuildVersion:\t\t24D70\n"},
      {"/usr/sbin/sysctl -n hw.model", "Mac15,6\n"},
      {"/usr/sbin/sysctl -n machdep.cpu.brand_string", "Apple M3 Pro\n"},
      {"/usr/sbin/sysctl -n hw.memsize", "38654705664\n"},
  };
  // The runner captures this copy by reference. Assigning new answers later changes what the same
  // facts report, which works because they ask their tools each time the text is made.
  auto answers = recorded;
  // Notes each call as one line of program and arguments, and looks the answer up under that same
  // line. A call with no recorded answer gives an empty string, like a tool that could not run.
  const launcher::ToolRunner run = [&](const std::string& program, const std::vector<std::string>& args) {
    std::string call = program;
    for (const std::string& a : args) call += " " + a;
    asked.push_back(call);
    const auto it = answers.find(call);
    // run_capture's answer is trimmed.
    return it == answers.end() ? std::string() : std::string(launcher::trim_unicode(it->second));
  };
  TempDir dir;
  // The architecture word is not injected here, so the expected texts below take it from the facts
  // themselves.
  const launcher::SystemFacts mac = launcher::macos_system_facts(run);
  // 38654705664 divided by 2^30 is 36, hence 36 GB.
  EXPECT_EQ(launcher::system_text(mac, "1.0.0", dir.path(), std::nullopt, std::nullopt),
            "Korvane problem report\n\n\nLauncher: 1.0.0 (macos " + mac.arch_word + ")\n"
            "macOS: macOS 15.3.1 24D70\nMac model: Mac15,6\nChip: Apple M3 Pro\nMemory: 36 GB\nGame built: no\n");
  // Four calls in the order of the lines they fill, each made once; a fact asked twice would show
  // up here.
  EXPECT_EQ(asked, (std::vector<std::string>{"/usr/bin/sw_vers", "/usr/sbin/sysctl -n hw.model",
                                             "/usr/sbin/sysctl -n machdep.cpu.brand_string",
                                             "/usr/sbin/sysctl -n hw.memsize"}));
  // Tools that cannot run answer nothing.
  answers = {{"/usr/sbin/sysctl -n hw.memsize", "+17179869184"}};
  // An empty sw_vers answer reads "unknown", but an empty model or chip leaves its line blank. A
  // leading plus is accepted in the memory number, so this still gives 16 GB.
  EXPECT_EQ(launcher::system_text(mac, "1.0.0", dir.path(), std::nullopt, std::nullopt),
            "Korvane problem report\n\n\nLauncher: 1.0.0 (macos " + mac.arch_word + ")\n"
            "macOS: unknown\nMac model: \nChip: \nMemory: 16 GB\nGame built: no\n");
  // Text that is no number counts as zero instead of failing the report.
  answers = {{"/usr/sbin/sysctl -n hw.memsize", "lots"}};
  EXPECT_NE(launcher::system_text(mac, "1.0.0", dir.path(), std::nullopt, std::nullopt).find("\nMemory: 0 GB\n"),
            std::string::npos);
  // The -R option makes open select the file in Finder rather than open it.
  EXPECT_EQ(launcher::finder_reveal_command("/Users/p/Desktop/Korvane-report-1.zip"),
            (std::vector<std::string>{"/usr/bin/open", "-R", "/Users/p/Desktop/Korvane-report-1.zip"}));
}

// Linux keeps its own facts, under words of its own.
TEST(ProblemReportFacts, LinuxFactsAreNotCalledMacOnes) {
  TempDir dir;
  // These facts come from the real machine, so the checks look for the labels and not for values.
  const std::string text =
      launcher::system_text(launcher::linux_system_facts(), "dev", dir.path(), std::nullopt, std::nullopt);
  EXPECT_NE(text.find("(linux "), std::string::npos) << text;
  EXPECT_NE(text.find("\nLinux: "), std::string::npos) << text;
  EXPECT_NE(text.find("\nModel: "), std::string::npos) << text;
  EXPECT_NE(text.find("\nProcessor: "), std::string::npos) << text;
  // Both spellings are searched, since a label such as "macOS:" or "Mac model:" would each escape
  // the other search.
  EXPECT_EQ(text.find("mac"), std::string::npos) << text;
  EXPECT_EQ(text.find("Mac"), std::string::npos) << text;
  EXPECT_EQ(text.find("Memory: 0 GB"), std::string::npos) << "this machine's memory is known";
}

// The place the page names before a report is the one the report then takes.
TEST(ProblemReport, ZipFallsBackFromDesktopToDownloadsToTheGameFolder) {
  // desktop_file puts an ordinary file where the folder should be; place is the wording shown to
  // the user and folder the matching path below home.
  struct Case {
    const char* name;
    bool desktop_dir, desktop_file, downloads;
    const char* place;
    const char* folder;
  };
  const Case cases[] = {
      {"Desktop missing", false, false, true, "in your Downloads folder", "Downloads"},
      {"Desktop a file", false, true, true, "in your Downloads folder", "Downloads"},
      {"Desktop a file, no Downloads", false, true, false, "in the game folder", "games/brv"},
      {"Desktop there", true, false, true, "on your Desktop", "Desktop"},
      {"Desktop there, no Downloads", true, false, false, "on your Desktop", "Desktop"},
      {"neither", false, false, false, "in the game folder", "games/brv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per row, so folders made for one case cannot help the next.
    ReportWorld w;
    if (c.desktop_dir) fs::create_directories(w.home / "Desktop");
    // The path exists but cannot hold a zip, so a check for mere existence would choose it
    // wrongly.
    if (c.desktop_file) write_text(w.home / "Desktop", "not a folder");
    if (c.downloads) fs::create_directories(w.home / "Downloads");
    // Asked before the report is made and compared with the same words as the result further down.
    EXPECT_EQ(launcher::report_place(w.game, w.host.home()), c.place);
    auto report = w.run();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->place, c.place);
    EXPECT_EQ(fs::path(report->path).parent_path(), w.home / c.folder);
    EXPECT_TRUE(fs::is_regular_file(report->path));
    const std::string body = query_value(w.links.at(0), "body");
    // The comparison needs a std::string on one side; comparing two char pointers would compare
    // addresses and not text.
    const std::string word = c.folder == std::string("Downloads") ? "Downloads folder"
                             : c.folder == std::string("Desktop") ? "Desktop"
                                                                  : "game folder";
    EXPECT_NE(body.find("Please attach the zip from your " + word + ": " + report->name + " "), std::string::npos);
  }
}

TEST(ProblemReport, TwoReportsInOneSecondKeepBoth) {
  ReportWorld w;
  fs::create_directories(w.home / "Desktop");
  auto first = w.run("first");
  auto second = w.run("second");
  auto third = w.run("third");
  ASSERT_TRUE(first && second && third);
  // Takes the four characters of ".zip" off, so the counter can be expected between stem and
  // ending.
  const std::string stem = first->name.substr(0, first->name.size() - 4);
  // Counting starts at 2, because the first report keeps the plain name.
  EXPECT_EQ(second->name, stem + "-2.zip");
  EXPECT_EQ(third->name, stem + "-3.zip");
  // Opens the first zip after all three were written, which shows that it was not overwritten.
  EXPECT_NE(read_zip(first->path).at(0).text.find("Last run: first"), std::string::npos);
  EXPECT_NE(read_zip(second->path).at(0).text.find("Last run: second"), std::string::npos);
}

TEST(ProblemReport, NoFolderTakesTheZip) {
  ReportWorld w;
  // Without a home there is no Desktop or Downloads to try, and the game folder given below does
  // not exist, so each place fails.
  w.host.home = [] { return std::optional<std::string>(); };
  const fs::path missing = w.dir / "no" / "such" / "game";
  auto report = launcher::make_problem_report(missing, std::nullopt, "1.2.3", std::nullopt, w.host);
  ASSERT_FALSE(report);
  // After the path comes the system's own reason, whose words can differ, so just the beginning
  // and the closing full stop are checked.
  EXPECT_EQ(report.error().rfind("The report could not be saved (" + launcher::slash_path_text(missing) + ": ", 0), 0u)
      << report.error();
  EXPECT_EQ(report.error().back(), '.');
  // A report that was not saved must show no folder and open no issue page.
  EXPECT_TRUE(w.revealed.empty());
  EXPECT_TRUE(w.links.empty());
}

TEST(ProblemReport, FailedRevealAndBrowserDoNotFailTheReport) {
  ReportWorld w;
  w.host.reveal = [](const fs::path&) -> launcher::Status { return launcher::fail("no file browser"); };
  w.host.open_link = [](std::string_view) -> launcher::Status { return launcher::fail("no browser"); };
  auto report = w.run();
  ASSERT_TRUE(report) << report.error();
  // The result says that the issue page did not open, so the page can tell the user, while the zip
  // itself counts as done.
  EXPECT_FALSE(report->issue);
  EXPECT_TRUE(fs::is_regular_file(report->path));
}

TEST(ScrubText, ReplacesWholeWordsAndTheHomeFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::optional<std::string> home;
    std::string text;
    std::string expected;
  };
  // A value goes when no letter or digit touches it: "Qix—" is replaced, "éQix" and "Qix9" are
  // not. Values ignore case, the home folder does not. Home is replaced as plain text without a
  // word check, so with /home/u the path /home/user becomes ~ser. A home of "/" is ignored, or
  // each path would change. Home goes before the values; otherwise /home/u-name would turn into
  // /home/(removed).
  const Case cases[] = {
      {"capitals", {"qix"}, {}, "QIX joined", "(removed) joined"},
      {"a following full stop", {"Qix"}, {}, "hello Qix.", "hello (removed)."},
      {"inside a longer word", {"Qix"}, {}, "Qixote and xQix and Qix9", "Qixote and xQix and Qix9"},
      {"next to a letter of another script", {"Qix"}, {}, "éQix Qix—", "éQix (removed)—"},
      {"the longer value first", {"abc-def", "abc"}, {}, "abc-def abc", "(removed) (removed)"},
      {"every occurrence", {"abc"}, {}, "abc,abc;abcabc abc", "(removed),(removed);abcabc (removed)"},
      {"a long value side by side with itself", {"abcdefghij"}, {},
       "abcdefghij ABCDEFGHIJabcdefghij éabcdefghij abcdefghij.", "(removed) ABCDEFGHIJabcdefghij éabcdefghij (removed)."},
      {"long values one after another", {"abcdefghij", "klmnopqrst"}, {}, "klmnopqrst/abcdefghij-abcdefghijx",
       "(removed)/(removed)-abcdefghijx"},
      {"home with a trailing slash", {}, "/home/u/", "/home/u/games and /home/u", "~/games and ~"},
      {"home replaced exactly, case kept", {}, "/home/u", "/HOME/u /home/user", "/HOME/u ~ser"},
      {"home too short", {}, "/", "/etc/x", "/etc/x"},
      {"home with backslashes", {}, "C:\\Users\\me", "C:\\Users\\me\\x C:/Users/me/y", "~\\x ~/y"},
      {"home first, then values", {"u-name"}, "/home/u-name", "/home/u-name and u-name", "~ and (removed)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launcher::scrub_text(c.values, c.home, c.text), c.expected) << c.name;
  }
}

TEST(ProblemReportParts, PrivateValuesAreCleanedAndSortedLongestFirst) {
  ReportWorld w;
  w.plant_secrets();
  const auto values = launcher::collect_private_values(w.game, w.host.environment());
  // Equal lengths may stand in either order, but a longer value must never follow a shorter one,
  // since replacing the short one first could break up the long one.
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i - 1].size(), values[i].size());
  const auto has = [&](const std::string& v) { return std::find(values.begin(), values.end(), v) != values.end(); };
  EXPECT_TRUE(has(ReportWorld::kPassword));  // quotes taken off
  EXPECT_TRUE(has(ReportWorld::kCoopUid));   // line end trimmed
  EXPECT_TRUE(has(ReportWorld::kEnvRoomCode));
  EXPECT_TRUE(has(w.kUserDir));
  EXPECT_TRUE(has("Qix"));
  EXPECT_FALSE(has("Bo"));
  EXPECT_FALSE(has("Player"));
  EXPECT_FALSE(has("vulkan"));
  EXPECT_FALSE(has("203.0.113.9"));
  // Qix stands in brv.ini and in the profiles, yet must be listed once.
  EXPECT_EQ(std::count(values.begin(), values.end(), "Qix"), 1);
}

TEST(ProblemReportParts, SettingsFilesKeepTheirLayoutWithPrivateKeysRemoved) {
  const std::string text =
      "; keep me\r\n[Account]\r\nNickname = Qix ; inline\r\n[net]\r\nroom_code =\r\nrelay = 1.2.3.4\r\n"
      "uid=abc\r\n[gfx]\r\nPassword = \"p w\"\r\nmy_token = t\r\nwidth = 800\r\n";
  // Keys match whatever their capitals, and my_token shows that part of a name can be enough.
  // Quotes go with the value, while the inline comment, the spacing around = and the \r\n line
  // ends stay as they were.
  EXPECT_EQ(launcher::redact_settings_text(text),
            "; keep me\r\n[Account]\r\nNickname = (removed) ; inline\r\n[net]\r\nroom_code =\r\nrelay = 1.2.3.4\r\n"
            "uid=(removed)\r\n[gfx]\r\nPassword = (removed)\r\nmy_token = (removed)\r\nwidth = 800\r\n");
  // A key written twice: the game reads the last, but both are private.
  EXPECT_EQ(launcher::redact_settings_text("top = 1\n[net]\npassword = first-one\npassword = second-one\n"),
            "top = 1\n[net]\npassword = (removed)\npassword = (removed)\n");
  TempDir dir;
  write_text(dir / "brv.ini", "[net]\npassword = first-one\npassword = second-one\n");
  // The empty second argument stands for an environment without variables, so the value can come
  // from the file alone.
  const auto values = launcher::collect_private_values(dir.path(), {});
  EXPECT_NE(std::find(values.begin(), values.end(), "first-one"), values.end());
}

TEST(ProblemReportParts, PercentEncodingAndToolOutput) {
  const std::pair<std::string, std::string> cases[] = {
      {"é", "%C3%A9"}, {"a b\n", "a%20b%0A"}, {"Az09-_.~", "Az09-_.~"}, {"&=?/#+", "%26%3D%3F%2F%23%2B"}};
  for (const auto& [text, encoded] : cases) {
    // Starts with a character already in place, which shows that encoding appends and does not
    // clear the string.
    std::string out = "x";
    launcher::percent_encode(text, out);
    EXPECT_EQ(out, "x" + encoded) << text;
  }
  // A line splits at its first colon, so "Key:a:b " gives "a:b" with the outer space trimmed. A
  // line without a colon is skipped, but a lone colon counts as an empty value.
  EXPECT_EQ(launcher::value_after_colon("ProductName: macOS\nno colon\nKey:a:b \n:\n"),
            (std::vector<std::string>{"macOS", "a:b", ""}));
  // Just the standard output is taken, trimmed at both ends; what the tool writes to its error
  // output is left out.
  EXPECT_EQ(launcher::run_capture("/bin/sh", {"-c", "printf ' out \\n'; echo err >&2"}), "out");
  EXPECT_EQ(launcher::run_capture("/no/such/tool", {}), "");
}

TEST(ProblemReportParts, LogTailsKeepTheLastEightMebibytes) {
  TempDir dir;
  // The literal is split because \xffb would be read as one hex escape. The byte FF is not valid
  // UTF-8 and comes back as the replacement character, whose bytes are EF BF BD.
  write_text(dir / "small.log", "a\xff" "b\n");
  EXPECT_EQ(launcher::read_log_tail(dir / "small.log"), std::optional<std::string>("a\xEF\xBF\xBD" "b\n"));
  std::string big(launcher::kLogTailBytes + 5, 'x');
  // Exactly the five bytes beyond the limit, so a tail that starts one byte too early or too late
  // shows up in the comparison.
  big.replace(0, 5, "HEAD.");
  write_text(dir / "big.log", big);
  const auto tail = launcher::read_log_tail(dir / "big.log");
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "(the first 5 bytes of this file were left out)\n" + std::string(launcher::kLogTailBytes, 'x'));
  EXPECT_FALSE(launcher::read_log_tail(dir / "missing.log"));
  // A folder cannot be read as a log and gives no value, just like a missing file.
  EXPECT_FALSE(launcher::read_log_tail(dir.path()));
}

}  // namespace
