// The co-op rule patches end to end in the test game: the main module's
// build id and the instructions at its sites come from the game folder's
// NSO, the check runs on the first game frame, and the guest's session
// mask and talk answer show whether the patches took effect, next to what
// the co-op service advertises to peers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "entry_game.h"

namespace {

constexpr uint64_t kMaskSite = 0xB1030;
constexpr uint32_t kMaskWord = 0xF2C0002D;
constexpr uint64_t kTalkSite = 0x4C06D8;
constexpr uint32_t kTalkWord = 0x2A000328;
// A build id no release of the game has.
constexpr uint8_t kBuild[16] = {0x5e, 0xed, 0xc0, 0xde, 0x01, 0x23, 0x45, 0x67,
                                0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98};
constexpr const char* kBuildText = "5eedc0de0123456789abcdeffedcba98";

// A main module with the build id and, when asked, the expected words at
// both sites.
void write_main(const std::string& game, bool words) {
  fixtures::elf::Module m;
  m.text_vaddr = 0;
  m.text = fixtures::Bytes(0x4C1000, 0);
  m.ro_vaddr = 0x4C1000;
  m.data_vaddr = 0x4D1000;
  if (words) {
    std::memcpy(m.text.data() + kMaskSite, &kMaskWord, 4);
    std::memcpy(m.text.data() + kTalkSite, &kTalkWord, 4);
  }
  fixtures::nso::Segments s = fixtures::nso::from_module(m);
  s.compress = {true, false, false};
  std::memcpy(s.build_id.data(), kBuild, sizeof kBuild);
  const fixtures::Bytes nso = fixtures::nso::write(s);
  std::ofstream f(game + "/exefs/main", std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(nso.data()), static_cast<std::streamsize>(nso.size()));
}

struct CoopCase {
  const char* name;
  bool supported;  // the patches are told this build is the supported one
  bool words;      // the module holds the expected instructions
  const char* guest;
  const char* interact_log;
  const char* story_log;
};

void PrintTo(const CoopCase& c, std::ostream* os) { *os << c.name; }

class BrvCoopGame : public ::testing::TestWithParam<CoopCase> {};

TEST_P(BrvCoopGame, TheRulesChangeOnlyOnTheSupportedBuild) {
  const CoopCase& c = GetParam();
  const std::string game = entrytest::make_game_folder(
      entrytest::temp_dir(std::string("brv-coop-") + c.name),
      "[log]\npath = brv.log\n[net]\nprotocol = native\n[brv]\nlink_interact_everywhere = 1\nlink_story_coop = 1\n");
  write_main(game, c.words);
  entrytest::Env env = {{"BRV_TEST_MODE", "brv"}, {"BRV_TEST_BRV_TOPIC", "coop"}};
  if (c.supported) env.emplace_back("BRV_TEST_SUPPORTED_BUILD", kBuildText);
  const entrytest::GameRun run = entrytest::run_game({"--game", game, "--no-nvn"}, env, game, 60000);
  const std::string log = entrytest::read_text(game + "/brv.log");
  const std::string what = "exit " + std::to_string(run.code) + "\nstdout:\n" + run.out + "\nlog:\n" + log.substr(0, 8000);
  ASSERT_EQ(run.code, 0) << what;

  EXPECT_NE(run.out.find(std::string("guest: ") + c.guest + "\n"), std::string::npos) << what;
  const std::string build = std::string("(build ") + kBuildText;
  for (const char* line : {c.interact_log, c.story_log}) {
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << what;
    EXPECT_NE(log.find(build, at), std::string::npos) << "the build id is named\n" << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Builds, BrvCoopGame,
    ::testing::Values(
        CoopCase{"unknown", false, true,
                 "session mask 0x1234 -> 0x1234, talk 0 -> 0, advertised variant 0 (Interact everywhere), story mod 0",
                 "Interact everywhere: not applied: main is not a supported build (2.0.1 only)",
                 "Story co-op: not applied: Interact everywhere is not armed"},
        CoopCase{"supported", true, true,
                 "session mask 0x1234 -> 0x5ffffffe, talk 0 -> 1, advertised variant 1 (Interact everywhere), story "
                 "mod 1",
                 "Interact everywhere: armed at main+0xb1030", "Story co-op: armed at main+0x4c06d8"},
        CoopCase{"other_code", true, false,
                 "session mask 0x1234 -> 0x1234, talk 0 -> 0, advertised variant 0 (Interact everywhere), story mod 0",
                 "Interact everywhere: not applied: the word at main+0xb1030 is 00000000, expected f2c0002d",
                 "Story co-op: not applied: Interact everywhere is not armed"}),
    [](const ::testing::TestParamInfo<CoopCase>& info) { return std::string(info.param.name); });

}  // namespace
