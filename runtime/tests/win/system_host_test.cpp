// Host queries and user interaction: the classic ini reader, processor
// topology records, the user's language, the message box that never blocks
// an unattended run, shell open, modules, and the host's own answers.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_child.h"
#include "fixtures/socket_seams.h"
#include "win/error.h"
#include "win/host.h"
#include "win/ini.h"
#include "win/module.h"
#include "win/object.h"
#include "win/platform.h"

namespace {

using wincore_test::slurp;
using wincore_test::ScratchDir;
using wincore_test::tmpdir;

// Checks the host-facing calls with inputs the tests make themselves, such as ini files, fixed
// core capacities, environment variables and small shell scripts, and with second sources such as
// uname and the standard clocks. This helper does one ini lookup and also checks that the returned
// length matches the string. The message box and shell tests put a recorder script where the real
// program would be and read back the arguments it was given. The environment, the log hook and the
// opener are shared by the whole process, so a test sets the ones it depends on before the call.
std::string ini_value(const std::string& file, const char* section, const char* key, const char* fallback = "none") {
  char buf[64];
  const DWORD n = GetPrivateProfileStringA(section, key, fallback, buf, sizeof buf, file.c_str());
  EXPECT_EQ(n, std::strlen(buf));
  return buf;
}

TEST(SystemIni, LookupsFollowTheClassicRules) {
  const ScratchDir scratch("host");
  ASSERT_TRUE(scratch.made());
  const std::string file = scratch / "brv.ini";
  // The file mixes line ends, a doubled carriage return, tabs and spaces around names and values,
  // and headers with odd spacing, all of which the lookups have to get past.
  std::ofstream(file, std::ios::binary) << "top = before any section\r\n"
                                           "[Net]\r\n"
                                           " Port = 27015 ; x\r\n"
                                           "port=1\n"
                                           "# hidden = 1\n"
                                           "; also = 1\n"
                                           "novalue\n"
                                           "\tquoted\t=\t\"a b\"  \r\r\n"
                                           "[]\n"
                                           "after = closed\n"
                                           "[ other ] trailing text\n"
                                           "Key=v1\n"
                                           "[NET]\n"
                                           "late = again\n";
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  // The name "# hidden" is looked up exactly as written, which shows that the whole line is
  // skipped and not just its first character.
  const Case cases[] = {
      {"net", "PORT", "27015 ; x"},  // first match wins, comment kept, case ignored
      {"net", "quoted", "\"a b\""},
      {"net", "hidden", "none"},
      {"net", "# hidden", "none"},
      {"net", "novalue", "none"},
      {"net", "after", "none"},  // "[]" closed the section
      {"net", "top", "none"},    // before any header
      {"Other", "key", "v1"},
      {"net", "late", "again"},  // a section met twice is entered twice
      {"missing", "key", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(ini_value(file, c.section, c.key), c.expected) << c.section << "/" << c.key;

  EXPECT_EQ(ini_value(scratch / "absent.ini", "net", "port", "dflt"), "dflt");
  // A null fallback does not matter while the key is found.
  EXPECT_EQ(ini_value(file, "net", "port", nullptr), "27015 ; x");
  EXPECT_EQ(ini_value(scratch / "absent.ini", "net", "port", nullptr), "");
  char small[4];
  // A buffer of 4 takes three characters and the terminator: "27015 ; x" becomes "270", and the
  // return value is what was stored, not the full length.
  EXPECT_EQ(GetPrivateProfileStringA("net", "port", "", small, sizeof small, file.c_str()), 3u);
  EXPECT_STREQ(small, "270");
  EXPECT_EQ(GetPrivateProfileStringA("net", "port", "", small, 0, file.c_str()), 0u);
}

TEST(SystemIni, LongLinesSplitIntoReads) {
  const ScratchDir scratch("host");
  ASSERT_TRUE(scratch.made());
  const std::string file = scratch / "long.ini";
  // The line is longer than one read of 4095 characters, so its tail arrives as if it were a new
  // line, and "k" becomes a key of the section. The next line has to be read normally again.
  std::ofstream(file) << "[s]\n" << std::string(4095, 'x') << "k=hidden in the tail\nafter=found\n";
  EXPECT_EQ(ini_value(file, "s", "k"), "hidden in the tail");
  EXPECT_EQ(ini_value(file, "s", "after"), "found");
}

TEST(SystemTopology, RecordsForEightPerformanceAndFourEfficiencyCores) {
  const zwin::Topology t = zwin::topology_from_capacities({1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 400, 400, 400, 400});
  EXPECT_EQ(t.performance, 8u);
  EXPECT_EQ(t.efficiency, 4u);
  const std::vector<uint8_t> all = zwin::processor_records(t, RelationAll);
  // Twelve cores and one group make 13 records of 80 bytes, or 1040 bytes.
  ASSERT_EQ(all.size(), 13u * 80);
  // Reads by copying, since a field inside a byte vector can't be read through a wider pointer
  // without breaking the aliasing rules.
  auto u32 = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, &all[off], 4);
    return v;
  };
  auto u64 = [&](size_t off) {
    uint64_t v;
    std::memcpy(&v, &all[off], 8);
    return v;
  };
  // The fast cores come first, so record 7 is the last of them and record 8 the first efficiency
  // core.
  EXPECT_EQ(all[7 * 80 + 9], 1) << "performance cores have efficiency class 1";
  EXPECT_EQ(all[8 * 80 + 9], 0);
  // Each core record holds the mask of its own processor: core 8 is bit 8, which is 0x100.
  EXPECT_EQ(u64(8 * 80 + 32), 0x100u);
  // A record states its own size, which readers use to step to the next one.
  EXPECT_EQ(u32(8 * 80 + 4), 80u);
  EXPECT_EQ(u32(12 * 80), RelationGroup);
  // The group record follows the 12 core records. It holds the count of active processors and a
  // mask with one bit for each: 12 bits set are 0xFFF.
  EXPECT_EQ(all[12 * 80 + 33], 12);
  EXPECT_EQ(u64(12 * 80 + 72), 0xFFFu);
  EXPECT_EQ(zwin::processor_records(t, RelationProcessorCore).size(), 12u * 80);
  EXPECT_EQ(zwin::processor_records(t, RelationGroup).size(), 80u);
  EXPECT_TRUE(zwin::processor_records(t, 2).empty());

  // With equal capacities there is no slower kind, so all cores count as performance cores.
  const zwin::Topology flat = zwin::topology_from_capacities({1024, 1024});
  EXPECT_EQ(flat.performance, 2u);
  EXPECT_EQ(flat.efficiency, 0u);
}

TEST(SystemTopology, HostQueriesAgree) {
  const DWORD n = GetActiveProcessorCount(0);
  EXPECT_GE(n, 1u);
  // One group has a 64-bit mask, so more processors would not fit in it.
  EXPECT_LE(n, 64u);
  DWORD length = 0;
  // Asking without a buffer is the way to learn the size: the call fails but stores the length
  // needed. With 4 processors that is 5 times 80, or 400 bytes.
  EXPECT_FALSE(GetLogicalProcessorInformationEx(RelationAll, nullptr, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, (n + 1) * 80);
  std::vector<uint8_t> buf(length);
  DWORD short_length = length - 1;
  // One byte too few is refused as well, and the length is set to the full size again.
  EXPECT_FALSE(GetLogicalProcessorInformationEx(RelationAll, buf.data(), &short_length));
  EXPECT_EQ(short_length, length);
  EXPECT_TRUE(GetLogicalProcessorInformationEx(RelationAll, buf.data(), &length));

  // Starts with values other than zero, so the sum of 0 below shows that the call wrote all three
  // fields.
  PROCESSOR_NUMBER p{7, 7, 7};
  GetCurrentProcessorNumberEx(&p);
  EXPECT_EQ(p.Group + p.Number + p.Reserved, 0);
  PROCESSOR_NUMBER prev{7, 7, 7};
  EXPECT_TRUE(SetThreadIdealProcessorEx(GetCurrentThread(), &p, &prev));
  EXPECT_EQ(prev.Number, 0);
}

TEST(SystemLanguage, EnvironmentPicksTheLanguageId) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lang;
    const char* tag;
    WORD id;
  };
  // LANGUAGE outranks LC_ALL, which outranks LANG, and "C" names no language and is passed over.
  // Only the first entry of a colon list counts, and a codeset or modifier after "." or "@" is cut
  // off. An unknown tag such as xx-YY is kept as a tag, but its id falls back to 0x0409.
  const Case cases[] = {
      {nullptr, nullptr, "zh_TW.UTF-8", "zh-TW", 0x0404},
      {nullptr, nullptr, "zh_CN.UTF-8", "zh-CN", 0x0804},
      {nullptr, nullptr, "es_ES.UTF-8", "es-ES", 0x0C0A},
      {nullptr, nullptr, "pt_PT@euro", "pt-PT", 0x0816},
      {nullptr, nullptr, "pt_BR", "pt-BR", 0x0416},
      {nullptr, nullptr, "xx_YY", "xx-YY", 0x0409},
      {"fr_CA:en", nullptr, "de_DE", "fr-CA", 0x0C0C},
      {nullptr, "ja_JP.UTF-8", "de_DE", "ja-JP", 0x0411},
      {"", "C", "ko_KR", "ko-KR", 0x0412},
      {nullptr, nullptr, nullptr, "en-US", 0x0409},
  };
  for (const Case& c : cases) {
    // Clears the variables first, so neither an earlier row nor the machine's own settings can
    // outrank what this row sets.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
    if (c.language) ::setenv("LANGUAGE", c.language, 1);
    if (c.lc_all) ::setenv("LC_ALL", c.lc_all, 1);
    if (c.lang) ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(zwin::preferred_language(), c.tag) << c.tag;
    EXPECT_EQ(GetUserDefaultUILanguage(), c.id) << c.tag;
  }
  // A script between language and region must not hide the region, and the two Chinese ids have to
  // stay apart.
  EXPECT_EQ(zwin::langid_for_tag("zh-Hant-TW"), 0x0404);
  EXPECT_EQ(zwin::langid_for_tag("zh-Hans-CN"), 0x0804);
  EXPECT_EQ(zwin::langid_for_tag("es-419"), 0x580A);
  EXPECT_EQ(zwin::langid_for_tag("EN-us"), 0x0409) << "the match is case-sensitive";
}

// Global because the hook is a plain function with no object to keep the lines in.
std::vector<std::string> g_log;
void capture(char level, const char* tag, const char* text) {
  g_log.push_back(std::string(1, level) + " " + tag + " " + text);
}

TEST(SystemMessageBox, UnattendedRunsGetTheDefaultButton) {
  ::unsetenv("ZOLT_MESSAGE_BOX");
  ::setenv("DISPLAY", ":0", 1);  // a display alone does not open a dialog
  zwin::set_log_hook(capture);
  struct Case {
    UINT type;
    int answer;
    char level;
  };
  // The default is the first button, Yes or OK, and the icon sets the log level: error, warning,
  // or information when there is none.
  const Case cases[] = {
      {MB_ICONERROR | MB_YESNO, IDYES, 'E'},
      {MB_ICONWARNING | MB_OKCANCEL, IDOK, 'W'},
      {MB_OK, IDOK, 'I'},
  };
  for (const Case& c : cases) {
    g_log.clear();
    ::testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(MessageBoxA(nullptr, "The game folder is missing.", "Brenvia", c.type), c.answer);
    // A dialog that really opened would wait for a click, so the time limit shows that none did.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Brenvia: The game folder is missing.\n");
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0], std::string(1, c.level) + " host message box: Brenvia: The game folder is missing.");
  }
  ::testing::internal::CaptureStderr();
  // A null text and a null title are printed as empty, which leaves only the separator and the
  // line end.
  EXPECT_EQ(MessageBoxA(nullptr, nullptr, nullptr, 0), IDOK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), ": \n");
  // Takes the hook out again, so later tests do not log into the list.
  zwin::set_log_hook(nullptr);
}

// A stand-in program in `dir` that records its arguments, one per line.
std::string recorder(const std::string& dir, const std::string& name, int exit_code) {
  // The script writes to a .part file and renames it to .args, which therefore appears complete or
  // not at all. It calls mv by its full path because a test may point PATH at a folder that holds
  // only the script.
  const std::string path = dir + "/" + name;
  // Written aside and renamed, so a reader never sees half the list.
  std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << path << ".part\n/bin/mv "
                      << path << ".part " << path << ".args\nexit " << exit_code << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

bool wait_for_file(const std::string& path) {
  // Waits about 5 s at most, in 500 steps of 10 ms.
  for (int i = 0; i < 500; ++i) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SystemMessageBox, OptedInWithADisplayTheUsersAnswerCounts) {
  const ScratchDir bin("bin");
  ASSERT_TRUE(bin.made());
  // Exit code 1 has to become IDNO. The unattended default would be IDYES, so the answer can only
  // come from the program.
  const std::string zenity = recorder(bin.path(), "zenity", 1);  // the user chose the other button
  ::setenv("PATH", bin.path().c_str(), 1);
  ::setenv("DISPLAY", ":99", 1);
  ::setenv("ZOLT_MESSAGE_BOX", "1", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxA(nullptr, "Overwrite the save?", "Brenvia", MB_ICONERROR | MB_YESNO), IDNO);
  ::testing::internal::GetCapturedStderr();
  // No polling is needed: the answer depends on the exit code, and the script writes its list
  // before it exits.
  const std::string args = slurp(zenity + ".args");
  // The line end in the search text makes sure that the argument stops there.
  EXPECT_NE(args.find("--question\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--title=Brenvia\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--text=Overwrite the save?\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--ok-label=Yes\n--cancel-label=No\n"), std::string::npos) << args;
}

TEST(SystemShell, OpenHandsTheDocumentToTheOpener) {
  const ScratchDir bin("bin");
  ASSERT_TRUE(bin.made());
  const std::string opener = recorder(bin.path(), "opener", 0);
  zwin::set_shell_open_program(opener.c_str());
  // ShellExecute reports success with a value above 32. An unsupported verb or a missing document
  // gives 2 here, and a started program 33.
  EXPECT_EQ(ShellExecuteA(nullptr, "print", "https://example.invalid/", nullptr, nullptr, 1),
            reinterpret_cast<HINSTANCE>(2));
  EXPECT_EQ(ShellExecuteA(nullptr, "open", nullptr, nullptr, nullptr, 1), reinterpret_cast<HINSTANCE>(2));
  EXPECT_NE(::access((opener + ".args").c_str(), F_OK), 0) << "a refused verb started something";

  EXPECT_EQ(ShellExecuteA(nullptr, "open", "steam://open/keyboard", nullptr, nullptr, 1),
            reinterpret_cast<HINSTANCE>(33));
  ASSERT_TRUE(wait_for_file(opener + ".args"));
  EXPECT_EQ(slurp(opener + ".args"), "steam://open/keyboard\n");

  // A program with parameters is started itself, the parameters unsplit.
  const std::string program = recorder(bin.path(), "program", 0);
  EXPECT_EQ(ShellExecuteA(nullptr, nullptr, program.c_str(), "-a b", nullptr, 1), reinterpret_cast<HINSTANCE>(33));
  ASSERT_TRUE(wait_for_file(program + ".args"));
  // Split parameters would have been recorded as two lines, "-a" and "b".
  EXPECT_EQ(slurp(program + ".args"), "-a b\n");

  zwin::set_shell_open_program((bin / "absent").c_str());
  EXPECT_EQ(ShellExecuteA(nullptr, "explore", "/", nullptr, nullptr, 1), reinterpret_cast<HINSTANCE>(2));
  zwin::set_shell_open_program(nullptr);
}

TEST(SystemModule, LibrariesAndTheirPaths) {
  // Windows system libraries are not there to load, so callers have to cope with null and this
  // error.
  EXPECT_EQ(LoadLibraryA("kernel32.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryA("no-such-library.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  HMODULE m = LoadLibraryA("libm.so.6");
  ASSERT_NE(m, nullptr);
  auto cosine = reinterpret_cast<double (*)(double)>(GetProcAddress(m, "cos"));
  ASSERT_NE(cosine, nullptr);
  // Calling the function proves that the address is the real one and not just some non-null value.
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(GetProcAddress(m, "no_such_symbol"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_NE(zwin::module_path(m).find("libm"), std::string::npos) << zwin::module_path(m);
  // An address inside an image names that image.
  EXPECT_NE(zwin::module_path(reinterpret_cast<void*>(cosine)).find("libm"), std::string::npos);

  EXPECT_EQ(GetModuleHandleW(L""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // A null name means the program itself, and both variants have to give the same handle.
  EXPECT_EQ(GetModuleHandleA(nullptr), GetModuleHandleW(nullptr));
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);

  char exe[4096];
  const DWORD len = GetModuleFileNameA(nullptr, exe, sizeof exe);
  ASSERT_GT(len, 10u);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_NE(std::string(exe).find("win_system_host_test"), std::string::npos);
  char four[4];
  // A path that does not fit returns the buffer size, not the needed length, and keeps three
  // characters and a terminator. Callers have to check the last error to see the cut.
  EXPECT_EQ(GetModuleFileNameA(nullptr, four, sizeof four), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(four), std::string(exe, 3));
  wchar_t wide[4096];
  // The wide length equals the byte length as long as the path is plain ASCII.
  EXPECT_EQ(GetModuleFileNameW(nullptr, wide, 4096), len);
}

// The host's own answers on this host: the coarse clock keeps within a few
// milliseconds of the steady one, the mapping limit holds what the process
// maps, and the board facts have a folder.
TEST(SystemPlatform, TheHostsOwnAnswers) {
  for (int i = 0; i < 3; ++i) {
    const int64_t steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    // Allows 20 ms either way, as a coarse clock moves in steps and lags behind the steady one.
    EXPECT_NEAR(static_cast<double>(zwin::coarse_now_ns()), static_cast<double>(steady), 20e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  uint64_t limit = 0, in_use = 0;
  ASSERT_TRUE(zwin::mapping_limit(&limit, &in_use));
  EXPECT_GT(in_use, 10u) << "this test maps its libraries";
  EXPECT_GT(limit, in_use);
  // The folder ends in a slash, so a file name can be appended directly.
  EXPECT_EQ(zwin::board_facts_folder().back(), '/');
  EXPECT_EQ(zwin::executable_path(), zwin::module_path(nullptr));
}

// Random bytes fill the whole buffer, and two draws differ.
TEST(SystemPlatform, RandomBytesFillTheBuffer) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(zwin::random_bytes(a.data(), a.size()));
  ASSERT_TRUE(zwin::random_bytes(b.data(), b.size()));
  // Two honest draws of 64 bytes match with a chance of 1 in 2 to the power of 512, so equal
  // buffers mean a fault.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 64>{})) << "nothing was written";
  // Asking for 0 bytes counts as success.
  EXPECT_TRUE(zwin::random_bytes(a.data(), 0));
}

// A folder made now was born now; a missing one has no birth time.
TEST(SystemPlatform, AFolderMadeNowWasBornNow) {
  std::string dir = tmpdir() + "/bornXXXXXX";
  // mkdtemp replaces the X characters in place, so the string holds the real folder name
  // afterwards.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Starts outside the valid range, so the checks below also show that the nanoseconds were
  // written.
  int64_t seconds = 0, nanoseconds = -1;
  ASSERT_TRUE(zwin::birth_time(dir, &seconds, &nanoseconds));
  EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(now), 5.0);
  EXPECT_GE(nanoseconds, 0);
  EXPECT_LT(nanoseconds, 1000000000);
  EXPECT_FALSE(zwin::birth_time(dir + "/missing", &seconds, &nanoseconds));
  ::rmdir(dir.c_str());
}

TEST(SystemPlatform, SocketsAreClosedOnExecAndRaiseNoSigpipe) {
  // Hands the platform's own functions and send flag to the shared fixture, which does the
  // checking.
  fixtures::check_socket_calls({zwin::open_socket, zwin::accept_socket, zwin::kSendNoSignal});
}

// The Vulkan loader is found through the candidates, the one in the given
// folder first; the system's build is the kernel's version as uname -v
// prints it.
TEST(SystemPlatform, TheLoaderCandidatesOpenAndTheBuildIsTheKernels) {
  const std::vector<std::string> candidates = zwin::vulkan_loader_candidates("/nowhere");
  ASSERT_FALSE(candidates.empty());
  // This folder is not expected to exist, so the loop below has to get past a candidate that does
  // not open.
  EXPECT_EQ(candidates.front(), std::string("/nowhere/") + zwin::vulkan_loader_file());
  bool opened = false;
  for (const std::string& path : candidates) {
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) continue;
    // Opening is not enough: a library without this entry point does not count, and the search
    // goes on.
    opened = dlsym(lib, "vkGetInstanceProcAddr") != nullptr;
    dlclose(lib);
    if (opened) break;
  }
  EXPECT_TRUE(opened) << "no candidate is this machine's Vulkan loader";

  std::string printed;
  if (FILE* out = ::popen("uname -v", "r")) {
    char line[256];
    if (std::fgets(line, sizeof line, out)) printed = line;
    ::pclose(out);
  }
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  ASSERT_FALSE(printed.empty());
  // The build string holds at most 63 characters, so a longer line from uname is cut before the
  // comparison.
  EXPECT_EQ(zwin::os_build(), printed.substr(0, 63));
}

// The driver's shader cache is Mesa's: under XDG_CACHE_HOME when it is set
// and not empty, else under HOME/.cache, with the program's identity as a
// folder of its own; none without either.
TEST(SystemPlatform, TheDriverShaderCacheIsMesasUnderTheUsersCache) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* identity;
    const char* folder;
  };
  // A trailing slash on the cache folder is not doubled, and the identity goes between the cache
  // folder and Mesa's own.
  const Case cases[] = {
      {"/x/cache", "/h", "", "/x/cache/mesa_shader_cache"},
      {"/x/cache/", "/h", "", "/x/cache/mesa_shader_cache"},
      {"/x/cache", "/h", "com.example.game", "/x/cache/com.example.game/mesa_shader_cache"},
      {"", "/h", "", "/h/.cache/mesa_shader_cache"},
      {nullptr, "/h", "id", "/h/.cache/id/mesa_shader_cache"},
      {nullptr, "", "", ""},
      {nullptr, nullptr, "id", ""},
  };
  // A null value removes the variable, which is a different case from setting it to nothing.
  const auto put = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  const char* old_xdg = std::getenv("XDG_CACHE_HOME");
  const char* old_home = std::getenv("HOME");
  const bool had_xdg = old_xdg != nullptr, had_home = old_home != nullptr;
  // Copied before the first change, because setenv may invalidate the pointers from getenv. The
  // two flags remember whether a variable was set at all, which the copies alone can't tell.
  const std::string saved_xdg = had_xdg ? old_xdg : "", saved_home = had_home ? old_home : "";
  for (const Case& c : cases) {
    put("XDG_CACHE_HOME", c.xdg);
    put("HOME", c.home);
    EXPECT_EQ(zwin::driver_shader_cache_folder(c.identity), c.folder)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)") << " " << c.identity;
  }
  // Puts back the real values, or removes a variable that was not set before, so later code finds
  // its usual folders.
  put("XDG_CACHE_HOME", had_xdg ? saved_xdg.c_str() : nullptr);
  put("HOME", had_home ? saved_home.c_str() : nullptr);
}

}  // namespace
