// Preflight: the checks for a table of injected system facts, the disk space
// estimate, the write test and the command's answer.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/sysinfo.h"
#include "fixtures/build/world.h"
#include "handle_fixture.h"
#include "setup/preflight.h"
#include "setup/setup_run.h"
#include "setup/stages.h"

namespace launcher {
namespace {

using build_fixtures::log_messages;
using build_fixtures::World;
using build_fixtures::write_text;

// The facts that a check run sees. The defaults describe a Mac that meets the requirements, so a
// test changes only what it is about. An empty optional means that the fact could not be read; for
// vulkan_loader it means that no loader was found.
struct Facts {
  std::optional<std::string> os = std::string("15.1");
  std::optional<std::string> brand = std::string("Apple M2 Pro");
  std::optional<std::uint64_t> memory = 32 * kGiB;
  std::optional<bool> arm64 = true;
  std::optional<std::uint64_t> free = 500 * kGiB;
  Platform platform = Platform::macos;
  std::optional<std::string> os_name;
  std::optional<std::string> vulkan_loader;
};

// Answers the queries from its own copy of the facts, so the results do not depend on the machine
// that runs the tests.
class FakeSystem final : public SystemInfo {
 public:
  explicit FakeSystem(Facts facts) : f_(std::move(facts)) {}
  std::optional<std::string> os_version() const override { return f_.os; }
  std::optional<std::string> cpu_brand() const override { return f_.brand; }
  std::optional<std::uint64_t> memory_bytes() const override { return f_.memory; }
  std::optional<bool> is_arm64() const override { return f_.arm64; }
  // Ignores the path: every folder has the same free space, whichever one the disk check asks
  // about.
  std::optional<std::uint64_t> free_space(const std::filesystem::path&) const override { return f_.free; }
  Platform platform() const override { return f_.platform; }
  std::optional<std::string> os_name() const override { return f_.os_name; }
  std::optional<std::string> vulkan_loader() const override { return f_.vulkan_loader; }

 private:
  Facts f_;
};

// Answers a pointer into the report, or null when there is no check with that id. The report must
// outlive the pointer, which is why callers keep it in a named variable and do not pass the result
// of run() directly.
const PreflightCheck* find_check(const PreflightReport& report, std::string_view id) {
  for (const PreflightCheck& c : report.checks) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Supplies a fresh tools, runtime and game folder for each test, since GoogleTest makes a new
// fixture object every time.
class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These five files have to be there for the Vulkan check on macOS to pass. One letter is
    // enough content, as the check is about their presence; tests remove files to make it
    // complain.
    for (const char* name : {"libvulkan.1.dylib", "libvulkan_kosmickrisp.dylib", "libMoltenVK.dylib",
                             "vulkan/icd.d/libkosmickrisp_icd.json", "vulkan/icd.d/MoltenVK_icd.json"}) {
      write_text(world_.runtime / name, "x");
    }
  }
  // The fake system is a temporary that lives until run_preflight returns, and the report comes
  // back by value. Compact selects packed shaders, which lowers the space estimate from 31 to 14
  // GiB when nothing is done yet.
  PreflightReport run(const Facts& facts, bool compact = false) {
    return run_preflight(world_.tools, world_.game, compact, FakeSystem(facts));
  }

  World world_;
};

// One row: the facts, the id of the check to look up, and what it must say. With an empty detail
// the row demands that the check is absent, and its level and title are mere fillers that the test
// does not read.
struct FactCase {
  const char* name;
  Facts facts;
  std::string id;
  CheckLevel level;
  std::string title;
  std::string detail;  // empty: no such check
};

// GoogleTest finds this by overload lookup and prints the row's name in messages, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const FactCase& c, std::ostream* os) { *os << c.name; }

class SystemFactsTest : public PreflightTest, public ::testing::WithParamInterface<FactCase> {};

// Each call starts again from the defaults, so rows cannot influence one another and only name the
// facts that differ.
Facts with(std::function<void(Facts&)> change) {
  Facts f;
  change(f);
  return f;
}

// Begins with a space because it is appended to a sentence such as "This Mac runs macOS 14."
const std::string kOldMac = " The game needs macOS 14.4 or newer: update it in System Settings > General > Software Update.";
const std::string kUnknownMac = "Could not read the macOS version. The game needs macOS 14.4 or newer.";
// Follows the processor's name directly, hence the leading space. The brand text in the first of
// these rows ends in two blanks that the expected sentence lacks, so the name must be trimmed
// before the two are joined.
const std::string kBios =
    " has microcode that could not be read. These CPUs can become unstable, and crash Windows under long heavy "
    "loads like the shader translation (1 to 2 hours on every core), until the motherboard's BIOS carries Intel's "
    "microcode fix (0x12B or newer). Update the BIOS from your motherboard maker first, and turn on \"Use fewer "
    "cores\" below.";
const std::string kBiosTitle = "Intel 13th/14th generation CPU: update the BIOS";

TEST_P(SystemFactsTest, GivesTheCheckItsLevelTitleAndSentence) {
  const FactCase& c = GetParam();
  const PreflightReport report = run(c.facts);
  const PreflightCheck* check = find_check(report, c.id);
  // Rows for an absent check end here. They also demand that fewer cores are not suggested, so a
  // processor outside the affected range must leave no trace in the report.
  if (c.detail.empty()) {
    EXPECT_EQ(check, nullptr);
    EXPECT_FALSE(report.suggest_gentle);
    return;
  }
  // Fatal, because the lines below read through the pointer.
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->level, c.level);
  EXPECT_EQ(check->title, c.title);
  EXPECT_EQ(check->detail, c.detail);
  // The advice about the BIOS and the suggestion to use fewer cores belong together: whenever the
  // cpu item is there, the flag must be set.
  if (c.id == "cpu") {
    EXPECT_TRUE(report.suggest_gentle);
  }
}

// The rows sit on the limits. macOS 14.4 passes and 14.3.1 fails; a missing minor counts as 0, so
// 14 fails and 15 passes. Only two parts are read: 15.beta is unknown, 15.0.x is fine. Memory
// passes from 15 GiB, and one byte less warns although it still prints as 15.0. Desktop models
// such as 13900K, 14700 and 13400F get the BIOS warning; the HX model, the 12700K and the
// six-digit number do not. Row names become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Facts, SystemFactsTest,
    ::testing::Values(
        FactCase{"Macos14_4", with([](Facts& f) { f.os = "14.4"; }), "macos", CheckLevel::ok, "macOS", "macOS 14.4."},
        FactCase{"Macos15", with([](Facts& f) { f.os = "15"; }), "macos", CheckLevel::ok, "macOS", "macOS 15."},
        FactCase{"Macos14_3_1", with([](Facts& f) { f.os = "14.3.1"; }), "macos", CheckLevel::fail,
                 "A newer macOS is needed", "This Mac runs macOS 14.3.1." + kOldMac},
        FactCase{"Macos14", with([](Facts& f) { f.os = "14"; }), "macos", CheckLevel::fail, "A newer macOS is needed",
                 "This Mac runs macOS 14." + kOldMac},
        FactCase{"Macos13_9", with([](Facts& f) { f.os = "13.9"; }), "macos", CheckLevel::fail,
                 "A newer macOS is needed", "This Mac runs macOS 13.9." + kOldMac},
        FactCase{"MacosEmpty", with([](Facts& f) { f.os = ""; }), "macos", CheckLevel::warn, "macOS version unknown",
                 kUnknownMac},
        FactCase{"MacosMissing", with([](Facts& f) { f.os.reset(); }), "macos", CheckLevel::warn,
                 "macOS version unknown", kUnknownMac},
        FactCase{"MacosMinorNotANumber", with([](Facts& f) { f.os = "15.beta"; }), "macos", CheckLevel::warn,
                 "macOS version unknown", kUnknownMac},
        FactCase{"MacosThirdPartIgnored", with([](Facts& f) { f.os = "15.0.x"; }), "macos", CheckLevel::ok, "macOS",
                 "macOS 15.0.x."},
        FactCase{"AppleSilicon", Facts{}, "apple_silicon", CheckLevel::ok, "Processor", "Apple M2 Pro: Apple silicon."},
        FactCase{"Intel", with([](Facts& f) { f.arm64 = false; f.brand = "Intel(R) Core(TM) i7-9750H"; }),
                 "apple_silicon", CheckLevel::fail, "Apple silicon needed",
                 "The game is built for Apple silicon (M1 or newer); Intel(R) Core(TM) i7-9750H is an Intel processor."},
        FactCase{"UnknownProcessor", with([](Facts& f) { f.arm64.reset(); f.brand.reset(); }), "apple_silicon",
                 CheckLevel::fail, "Apple silicon needed",
                 "The game is built for Apple silicon (M1 or newer); this Mac's processor is an Intel processor."},
        FactCase{"Ram15GiB", with([](Facts& f) { f.memory = 15 * kGiB; }), "ram", CheckLevel::ok, "Memory",
                 "15.0 GB of RAM."},
        FactCase{"RamJustUnder15GiB", with([](Facts& f) { f.memory = 15 * kGiB - 1; }), "ram", CheckLevel::warn,
                 "Less than 16 GB of RAM",
                 "This PC has 15.0 GB. The game wants 16 GB. Setup still works, but the build runs fewer compiles at "
                 "once and takes longer."},
        FactCase{"RamUnknown", with([](Facts& f) { f.memory.reset(); }), "ram", CheckLevel::warn, "Memory unknown",
                 "Could not read the amount of RAM."},
        FactCase{"Intel13900K", with([](Facts& f) { f.arm64 = false; f.brand = "13th Gen Intel(R) Core(TM) i9-13900K  "; }),
                 "cpu", CheckLevel::warn, kBiosTitle, "13th Gen Intel(R) Core(TM) i9-13900K" + kBios},
        FactCase{"Intel14700", with([](Facts& f) { f.arm64 = false; f.brand = "Intel(R) Core(TM) i7-14700"; }), "cpu",
                 CheckLevel::warn, kBiosTitle, "Intel(R) Core(TM) i7-14700" + kBios},
        FactCase{"Intel13400F", with([](Facts& f) { f.arm64 = false; f.brand = "Intel(R) Core(TM) i5-13400F"; }), "cpu",
                 CheckLevel::warn, kBiosTitle, "Intel(R) Core(TM) i5-13400F" + kBios},
        FactCase{"IntelLaptopHx", with([](Facts& f) { f.arm64 = false; f.brand = "Intel(R) Core(TM) i9-13900HX"; }),
                 "cpu", CheckLevel::ok, "", ""},
        FactCase{"IntelTwelfthGen", with([](Facts& f) { f.arm64 = false; f.brand = "Intel(R) Core(TM) i7-12700K"; }),
                 "cpu", CheckLevel::ok, "", ""},
        FactCase{"IntelSixDigits", with([](Facts& f) { f.arm64 = false; f.brand = "Intel(R) Core(TM) i5-134000"; }),
                 "cpu", CheckLevel::ok, "", ""},
        FactCase{"AppleSiliconHasNoCpuItem", Facts{}, "cpu", CheckLevel::ok, "", ""},
        FactCase{"AmdIsNotCalledIntel", with([](Facts& f) { f.arm64 = false; f.brand = "AMD EPYC 7B13"; }),
                 "apple_silicon", CheckLevel::fail, "Apple silicon needed",
                 "The game is built for Apple silicon (M1 or newer); AMD EPYC 7B13 is not an Apple silicon processor."},
        // Linux: the machine as it is, never macOS or Apple silicon words.
        FactCase{"LinuxKernelAndDistribution",
                 with([](Facts& f) { f.platform = Platform::gnu_linux; f.os = "6.1.0-18-amd64"; f.os_name = "Debian GNU/Linux 12 (bookworm)"; }),
                 "os", CheckLevel::ok, "Linux", "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))."},
        FactCase{"LinuxWithoutOsRelease", with([](Facts& f) { f.platform = Platform::gnu_linux; f.os = "6.18.0"; }), "os",
                 CheckLevel::ok, "Linux", "Linux 6.18.0."},
        FactCase{"LinuxVersionUnknown", with([](Facts& f) { f.platform = Platform::gnu_linux; f.os.reset(); }), "os",
                 CheckLevel::warn, "Linux version unknown", "Could not read the Linux kernel version."},
        FactCase{"LinuxAmdProcessor",
                 with([](Facts& f) { f.platform = Platform::gnu_linux; f.arm64 = false; f.brand = "AMD EPYC 7B13 64-Core Processor"; }),
                 "processor", CheckLevel::ok, "Processor", "AMD EPYC 7B13 64-Core Processor (x86-64)."},
        FactCase{"LinuxArmProcessor", with([](Facts& f) { f.platform = Platform::gnu_linux; f.brand.reset(); }), "processor",
                 CheckLevel::ok, "Processor", "This computer's processor (64-bit ARM)."},
        FactCase{"LinuxVulkanLoader",
                 with([](Facts& f) { f.platform = Platform::gnu_linux; f.vulkan_loader = "libvulkan.so.1"; }), "vulkan",
                 CheckLevel::ok, "Vulkan", "The system's Vulkan loader (libvulkan.so.1)."},
        FactCase{"LinuxNoVulkanLoader", with([](Facts& f) { f.platform = Platform::gnu_linux; }), "vulkan",
                 CheckLevel::warn, "Vulkan loader missing",
                 "The system has no Vulkan loader (libvulkan.so.1). Setup can finish without it, but the game cannot "
                 "start: install the Vulkan loader and a driver with your package manager (on Debian and Ubuntu: "
                 "libvulkan1 and mesa-vulkan-drivers)."},
        FactCase{"LinuxHasNoMacosItem", with([](Facts& f) { f.platform = Platform::gnu_linux; }), "macos", CheckLevel::ok, "", ""},
        FactCase{"LinuxHasNoAppleSiliconItem", with([](Facts& f) { f.platform = Platform::gnu_linux; f.arm64 = false; }),
                 "apple_silicon", CheckLevel::ok, "", ""}),
    [](const ::testing::TestParamInfo<FactCase>& info) { return std::string(info.param.name); });

TEST_F(PreflightTest, ReportListsTheChecksInOrderAndLogsThem) {
  Facts facts;
  // Together with the lines below this gives one failure, the processor type, and three warnings:
  // the CPU model, 8 GiB of memory and one missing Vulkan file.
  facts.arm64 = false;
  facts.brand = "13th Gen Intel(R) Core(TM) i9-13900K";
  facts.memory = 8 * kGiB;
  fs::remove(world_.runtime / "libMoltenVK.dylib");
  const PreflightReport report = run(facts);
  std::vector<std::string> ids;
  for (const PreflightCheck& c : report.checks) ids.push_back(c.id);
  // The list keeps this fixed order whatever the levels are. The log lines and the JSON entries
  // below are looked up by the same positions.
  EXPECT_EQ(ids, (std::vector<std::string>{"disk", "write", "macos", "apple_silicon", "vulkan", "ram", "cpu"}));
  // One failed check is enough to block. Warnings are counted separately and do not include the
  // failure, which is why the count is 3 and not 4.
  EXPECT_TRUE(report.blocked);
  EXPECT_EQ(report.warnings, 3u);
  EXPECT_TRUE(report.suggest_gentle);
  EXPECT_EQ(find_check(report, "vulkan")->detail,
            "The app lacks libMoltenVK.dylib. Setup can finish without it, but the game cannot start: download the "
            "release again and replace the app.");

  const std::vector<std::string> lines = log_messages(world_.game / "setup.log");
  // One log line for each check, the passed ones included.
  ASSERT_EQ(lines.size(), 7u);
  // Index 3 is apple_silicon in the list above. The log writes the level as a number, 2 for a
  // failure and 1 for a warning, while the JSON below uses words.
  EXPECT_EQ(lines[3], "preflight 2: Apple silicon needed: The game is built for Apple silicon (M1 or newer); "
                      "13th Gen Intel(R) Core(TM) i9-13900K is an Intel processor.");
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning of the line and leaves the rest open.
  EXPECT_EQ(lines[5].rfind("preflight 1: Less than 16 GB of RAM: ", 0), 0u);

  const nlohmann::ordered_json json = to_json(report);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // The ordered JSON type makes the key order testable.
  EXPECT_EQ(keys, (std::vector<std::string>{"checks", "blocked", "warnings", "need_bytes", "suggest_gentle"}));
  EXPECT_EQ(json["checks"][2]["level"], "ok");
  EXPECT_EQ(json["checks"][3]["level"], "fail");
}

TEST_F(PreflightTest, OnLinuxNoCheckSpeaksOfMacs) {
  Facts facts;
  facts.platform = Platform::gnu_linux;
  facts.arm64 = false;
  facts.brand = "AMD Ryzen 7 7840U";
  facts.os = "6.1.0";
  const PreflightReport report = run(facts);
  std::vector<std::string> ids;
  for (const PreflightCheck& c : report.checks) {
    ids.push_back(c.id);
    // The search is case-sensitive and looks inside words. The disk and write texts also contain
    // the game folder's path, so a temporary folder with one of these words in its path would make
    // the test fail.
    for (const char* word : {"Mac", "Apple", "Intel", "Finder", "System Settings", "Library"}) {
      EXPECT_EQ(c.title.find(word), std::string::npos) << c.id << ": " << c.title;
      EXPECT_EQ(c.detail.find(word), std::string::npos) << c.id << ": " << c.detail;
    }
  }
  // On Linux os and processor take the places of macos and apple_silicon, and an AMD processor
  // adds no cpu item at the end.
  EXPECT_EQ(ids, (std::vector<std::string>{"disk", "write", "os", "processor", "vulkan", "ram"}));
}

TEST_F(PreflightTest, AllVulkanFilesPresentIsOk) {
  const PreflightReport present = run(Facts{});
  EXPECT_EQ(find_check(present, "vulkan")->level, CheckLevel::ok);
  // Removes all five files that SetUp made, together with their folders; a missing folder must be
  // reported like missing files.
  fs::remove_all(world_.runtime);
  const PreflightReport missing = run(Facts{});
  // The names must come in this order, joined by commas. The advice after them is not compared
  // here.
  EXPECT_EQ(find_check(missing, "vulkan")->detail.rfind(
                "The app lacks libvulkan.1.dylib, libvulkan_kosmickrisp.dylib, libMoltenVK.dylib, "
                "vulkan/icd.d/libkosmickrisp_icd.json, vulkan/icd.d/MoltenVK_icd.json. ",
                0),
            0u);
}

// ---- disk space ----

struct SpaceCase {
  const char* name;
  bool build_script;
  bool build_current;
  bool results_ready;
  std::uint64_t blocks;      // marker's count
  std::uint64_t translated;  // rows in results.tsv
  bool sources_kept;
  std::string storage;       // marker's storage
  bool compact;
  std::uint64_t need;
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class SpaceTest : public PreflightTest, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(SpaceTest, EstimatesTheBytesSetupNeeds) {
  const SpaceCase& c = GetParam();
  world_.install_tools();
  // Without this script the estimate has no game build to count, so the row shows the shader part
  // alone.
  if (!c.build_script) fs::remove(world_.tools / "build" / "brv_build.py");
  // A current build takes both the game file and its done.json.
  if (c.build_current) {
    write_text(world_.game / "brv", "game");
    write_text(world_.game / "build" / "done.json", "{}");
  }
  const fs::path cache = world_.game / "shader_cache";
  fs::create_directories(cache / "spirv");
  ShaderMarker marker;
  marker.blocks = c.blocks;
  marker.storage = c.storage;
  marker.extracted = c.sources_kept;
  marker.complete = c.results_ready;
  marker.translator = c.results_ready ? 2 : 0;
  // Rows that set none of these fields run without a marker file, as in a game folder where no
  // shader work has begun. EverythingDone does get one, through results_ready.
  if (c.blocks != 0 || c.results_ready || c.sources_kept || !c.storage.empty()) {
    ASSERT_TRUE(write_shader_marker(world_.game, marker));
  }
  // Goes together with the marker's extracted flag: sources count as kept when the record and the
  // file agree.
  if (c.sources_kept) write_text(cache / "corpus" / "unique_all.tsv", "key\n");
  if (c.translated != 0 || c.results_ready) {
    // The first row is a heading and does not count as a translated shader.
    std::string rows = "key\tstatus\n";
    // Every row has the same key, so the expected numbers hold only when rows are counted and not
    // distinct keys.
    for (std::uint64_t i = 0; i < c.translated; ++i) rows += "k\tok\n";
    write_text(cache / "spirv" / "results.tsv", rows);
  }
  const SpaceEstimate space = estimate_setup_space(world_.tools, world_.game, c.compact);
  // The extra text shows the wrong result in GiB, since the raw byte counts are hard to compare by
  // eye.
  EXPECT_EQ(space.need_bytes, c.need) << space.need_bytes / static_cast<double>(kGiB) << " GiB";
}

// Loose shaders take 26 GiB and their sources 5, which makes 31; the build's 6 GiB is a floor, not
// an addition, and shows only when the shaders are done. With 500 of 1000 translated, half of 26
// is left: 13, plus 5 if the sources must be extracted again. In that second half-done row the
// marker says loose and the option says compact; the result of 13 shows that the marker decides.
// With 20 of 10 translated the rest is 0 and must not wrap below zero.
INSTANTIATE_TEST_SUITE_P(
    Space, SpaceTest,
    ::testing::Values(
        SpaceCase{"EverythingDone", true, true, true, 0, 0, false, "", false, 0},
        SpaceCase{"NothingDoneLoose", true, false, false, 0, 0, false, "", false, 31 * kGiB},
        SpaceCase{"NothingDoneCompact", true, false, false, 0, 0, false, "", true, 14 * kGiB},
        SpaceCase{"HalfTranslatedLoose", false, false, false, 1000, 500, false, "", false, 13 * kGiB + 5 * kGiB},
        SpaceCase{"HalfTranslatedSourcesKept", false, false, false, 1000, 500, true, "loose", true, 13 * kGiB},
        SpaceCase{"AllTranslatedCompactNeedsNoPackingRoom", false, false, false, 1000, 1000, true, "compact", false, 0},
        SpaceCase{"MoreTranslatedThanKnown", false, false, false, 10, 20, true, "", false, 0},
        SpaceCase{"BuildAloneNeedsItsFloor", true, false, true, 0, 0, false, "", false, 6 * kGiB}),
    [](const ::testing::TestParamInfo<SpaceCase>& info) { return std::string(info.param.name); });

TEST_F(PreflightTest, DiskCheckSaysWhatIsFreeAndWhatIsNeeded) {
  // Outside Windows drive paths the label is the whole path, so the expected texts can use the
  // folder as it is.
  const std::string label = world_.game.string();
  Facts unknown;
  // Unknown free space only warns: setup may well fit, so it must not be blocked.
  unknown.free.reset();
  const PreflightReport unknown_report = run(unknown);
  EXPECT_EQ(find_check(unknown_report, "disk")->detail,
            "Could not read the free space of " + label + ". Setup needs about 31.0 GB.");
  EXPECT_EQ(find_check(unknown_report, "disk")->level, CheckLevel::warn);

  Facts small;
  // With packed shaders 14 GiB are needed, so 10 GiB is a failure. The longer text then explains
  // where the space goes and what stays on the drive.
  small.free = 10 * kGiB;
  const PreflightReport small_report = run(small, true);
  const PreflightCheck* packed = find_check(small_report, "disk");
  EXPECT_EQ(packed->level, CheckLevel::fail);
  EXPECT_EQ(packed->title, "Not enough free disk space");
  EXPECT_EQ(packed->detail, label + " has 10.0 GB free and setup needs about 14.0 GB (the game build, then about 5 GB "
                                    "of shader sources that are deleted at the end and about 7 GB (packed) of "
                                    "translated shaders that stay). Free some space, or move the game folder to a "
                                    "bigger drive (Settings, game folder).");

  // Uses loose shaders again, so the same folder now needs 31 GiB, far below the 500 that are
  // free.
  const PreflightReport fine_report = run(Facts{});
  const PreflightCheck* fine = find_check(fine_report, "disk");
  EXPECT_EQ(fine->level, CheckLevel::ok);
  EXPECT_EQ(fine->detail, "500.0 GB free on " + label + "; setup needs about 31.0 GB.");
}

TEST(FreeSpace, AFolderNotYetMadeIsMeasuredOnItsNearestParent) {
  // Three levels are missing, so the search has to climb more than one step, up to the world's
  // root.
  World world;
  EXPECT_TRUE(free_space(world.root / "not" / "made" / "yet").has_value());
}

// ---- the write test ----

TEST(WriteTest, CreatesAMissingGameFolderAndLeavesNoTestFile) {
  World world;
  const fs::path folder = world.root / "new" / "game";
  // An empty answer means success here, so the expectation is false.
  EXPECT_FALSE(write_test(folder));
  ASSERT_TRUE(fs::is_directory(folder));
  // The test file must be gone again, or the check would leave litter in a folder that setup has
  // yet to fill.
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(WriteTest, AlsoTestsTheWorkFoldersThatExist) {
  World world;
  // The spirv folder lies two levels down, so this run covers the game folder and a nested work
  // folder.
  fs::create_directories(world.game / "shader_cache" / "spirv");
  // A regular file where a work folder would be is not tested (it is not a folder).
  write_text(world.game / "build", "not a folder");
  EXPECT_FALSE(write_test(world.game));
}

TEST(WriteTest, AFolderThatCannotBeMadeFailsAtTheFirstStage) {
  World world;
  // A regular file stands where a parent folder is needed, so making the folder fails for any
  // user, even one whom permissions would not stop.
  write_text(world.root / "file", "x");
  const fs::path folder = world.root / "file" / "game";
  const std::optional<WriteTestError> error = write_test(folder);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->stage, WriteStage::create_folder);
  // The system's "Not a directory" error has no kind of its own and falls under the general
  // advice.
  EXPECT_EQ(error->kind, WriteKind::other);
  // The words in the middle are the system's own text for the error; the sentence around them is
  // chosen by stage, kind and platform.
  EXPECT_EQ(explain_io_error(*error, Platform::macos),
            "Setup cannot write in this folder (creating the folder in " + folder.string() +
                " failed: Not a directory). Check its permissions in Finder (Get Info), or clear the game folder in "
                "Settings to use the default, ~/Library/Application Support/Korvane.");
}

TEST(WriteTest, ErrorCodesChooseTheAdvice) {
  // Each row gives a system error code, the kind it maps to and how the advice on macOS begins.
  // Refused permission, in both its codes, and the code 0 all count as blocked; a code without a
  // kind of its own, such as EIO, becomes other.
  struct Case {
    int os_error;
    WriteKind kind;
    std::string sentence_start;
  } cases[] = {
      {EPERM, WriteKind::blocked, "macOS is blocking writes in this folder (creating a test file in /g failed: e). "},
      {EACCES, WriteKind::blocked, "macOS is blocking writes in this folder ("},
      {0, WriteKind::blocked, "macOS is blocking writes in this folder ("},
      {EROFS, WriteKind::read_only, "The volume is read-only (creating a test file in /g failed: e). Clear the game "
                                    "folder in Settings to use the default, ~/Library/Application Support/Korvane, or "
                                    "pick a folder on a writable drive."},
      {ENOSPC, WriteKind::full, "The drive is full (creating a test file in /g failed: e). Free some space, or move "
                                "the game folder to a bigger drive."},
      {EIO, WriteKind::other, "Setup cannot write in this folder ("},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_error_kind(c.os_error), c.kind) << c.os_error;
    // Built by hand, so the wording can be tested without making a real folder fail in each of
    // these ways. The short path and message appear unchanged inside the sentence.
    const WriteTestError error{"/g", "e", WriteStage::create_file, c.kind};
    // Only the beginning is compared, because some rows leave out the advice that follows.
    EXPECT_EQ(explain_io_error(error, Platform::macos).rfind(c.sentence_start, 0), 0u)
        << explain_io_error(error, Platform::macos);
  }
}

TEST(WriteTest, OnLinuxTheAdviceNamesPermissionsAndTheXdgDefault) {
  const struct {
    WriteKind kind;
    std::string sentence;
  } cases[] = {
      {WriteKind::blocked, "This user may not write in this folder (creating a test file in /g failed: e). Check the "
                           "folder's owner and permissions, or clear the game folder in Settings to use the default, "
                           "~/.local/share/Korvane."},
      {WriteKind::read_only, "The volume is read-only (creating a test file in /g failed: e). Clear the game folder "
                             "in Settings to use the default, ~/.local/share/Korvane, or pick a folder on a writable "
                             "drive."},
      {WriteKind::other, "Setup cannot write in this folder (creating a test file in /g failed: e). Check its owner "
                         "and permissions, or clear the game folder in Settings to use the default, "
                         "~/.local/share/Korvane."},
  };
  // Here the sentences are compared in full, so the advice on Linux cannot mention Finder or the
  // Library folder. The default folder it names is the usual XDG data folder.
  for (const auto& c : cases) {
    const WriteTestError error{"/g", "e", WriteStage::create_file, c.kind};
    EXPECT_EQ(explain_io_error(error, Platform::gnu_linux), c.sentence);
  }
}

TEST(VolumeLabel, NamesTheDriveOrThePath) {
  // The backslashes are doubled for C++; the text is an ordinary Windows path, and the drive
  // letter with its colon is the label.
  EXPECT_EQ(volume_label("C:\\Games\\Korvane"), "C:");
  // The long-path prefix in front of the drive letter must be skipped, or no drive would be found.
  EXPECT_EQ(volume_label("\\\\?\\D:\\x"), "D:");
  EXPECT_EQ(volume_label("/Volumes/Games/Korvane"), "/Volumes/Games/Korvane");
  // A digit before the colon is no drive letter, so the whole text is returned unchanged.
  EXPECT_EQ(volume_label("1:x"), "1:x");
}

TEST(VersionComponents, ReadsOnePartAtATime) {
  // Each next() consumes one part. A plus sign before the digits is accepted, so the second part
  // reads as 4.
  VersionComponents parts("14.+4.0");
  EXPECT_EQ(*parts.next(), std::optional<std::uint32_t>(14));
  EXPECT_EQ(*parts.next(), std::optional<std::uint32_t>(4));
  EXPECT_EQ(*parts.next(), std::optional<std::uint32_t>(0));
  // The answer has two layers: the outer one is empty when a part cannot be read, the inner one
  // when there are no parts left. Reaching the end is therefore a success without a number.
  EXPECT_EQ(*parts.next(), std::nullopt);
  // These fail in the outer layer: no digits at all, a letter after a digit, 2 to the power of 32,
  // which is one more than 32 bits can hold, and a sign alone.
  for (const char* bad : {"", "1a", "4294967296", "+"}) EXPECT_FALSE(VersionComponents(bad).next()) << bad;
  VersionComponents gap("1..2");
  EXPECT_TRUE(gap.next());
  // The empty part between the two dots is an error and is not skipped to reach the 2.
  EXPECT_FALSE(gap.next());
}

// ---- the command ----

TEST(PreflightCommand, AnswersTheReportForTheConfiguredGameFolder) {
  World world;
  launcher_test::AppFixture fixture;
  // Replaces the system information for the whole process, since the command takes no facts as an
  // argument. It must be set before the call.
  set_system_info(std::make_unique<FakeSystem>(Facts{}));
  // The host's function refers to the world by reference. The world is declared before the fixture
  // and so is destroyed after it, which keeps the reference valid as long as the command exists.
  install_setup_run_commands(fixture.app->dispatcher(), SetupHost{[&] { return world.tools; }, [] { return 4u; }});
  Config config;
  config.game_dir = world.game.string();
  // Not loose means packed shaders, the same choice as the compact argument in the tests above.
  config.loose_shaders = false;
  ASSERT_TRUE(write_launcher_config(*fixture.app, config));

  const std::optional<launcher_test::Answer> answer = fixture.call("preflight");
  // Taken back before the first fatal check: an ASSERT that failed earlier would leave the test
  // and let the fake facts reach later tests.
  set_system_info(nullptr);
  ASSERT_TRUE(answer);
  // A rejected call also gives an answer, so this has to hold before the value is read as a
  // report; on failure the value is printed.
  ASSERT_TRUE(answer->resolved) << answer->value;
  // Six and not seven, because an Apple processor adds no cpu item.
  EXPECT_EQ(answer->value["checks"].size(), 6u);
  // Index 1 is the write test, and its text proves that the configured folder was used.
  EXPECT_EQ(answer->value["checks"][1]["detail"], "Setup can write in " + world.game.string() + ".");
  // Packed shaders, no build script: 7 + 2 + 5 GiB.
  EXPECT_EQ(answer->value["need_bytes"], 14 * kGiB);
  // The command writes the log as well, in the game folder from the settings.
  EXPECT_TRUE(fs::is_regular_file(world.game / "setup.log"));
}

}  // namespace
}  // namespace launcher
