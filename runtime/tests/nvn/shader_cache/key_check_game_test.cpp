// The shader key check through the replay, end to end in the test game on
// lavapipe: the replay's bind-program records hand the check the bound
// program's stages and its draws run the checks, so a program whose code
// the game rewrote after setting its shaders is reported once, at its next
// due draw, with the key it was set with and the key its code has now.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <sstream>
#include <string>

#include "entry_game.h"
#include "game/key_check_mode.h"
#include "nvn/shader_cache/shader_cache_blocks.h"
#include "nvn/shader_cache/shader_cache_fixture.h"

namespace {

using testgame::kKeyCheckCodeSize;

// The shader key of a code block: the first 8 SHA-1 bytes in hex.
std::string key_of(const shadertest::Bytes& code) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(code.data(), code.size(), digest);
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

// The validation layer was on and reported no error.
void expect_validation_clean(const std::string& log) {
  EXPECT_NE(log.find("validation on"), std::string::npos) << log.substr(0, 6000);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("] vulkan: ");
    if (at != std::string::npos && line.find(" E t") < at) ADD_FAILURE() << line;
  }
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct KeyRun {
  std::string out, log;
  int code = -1;
};

KeyRun run(const std::string& name, bool rewrite) {
  const std::string game =
      entrytest::make_game_folder(entrytest::temp_dir(name), "[gfx]\nvalidation = 1\n[nvn]\nshader_key_check = 2\n[log]\npath = brv.log\n");
  std::string table = "key\tresources\n";
  for (uint32_t seed : {testgame::kKeyCheckSeedA, testgame::kKeyCheckSeedB}) {
    const std::string key = key_of(shadertest::code_block(seed, kKeyCheckCodeSize));
    table += key + "\t\n";
    shadertest::write_file(game + "/shader_cache/spirv/" + key + ".spv",
                           shadertest::as_bytes(shadertest::fixture("per_vertex.vert")));
  }
  entrytest::write_text(game + "/shader_cache/spirv/results.tsv", table);
  const entrytest::Env env = {{"BRV_TEST_MODE", "key-check"},
                              {"BRV_TEST_REWRITE", rewrite ? "1" : "0"},
                              {"VK_DRIVER_FILES", kLavapipeIcd},
                              {"LP_NUM_THREADS", "2"}};
  const entrytest::GameRun r = entrytest::run_game({"--game", game, "--headless"}, env, game, 90000);
  return {r.out + r.err.substr(0, 3000), entrytest::read_text(game + "/brv.log"), r.exited ? r.code : -1};
}

TEST(KeyCheckGame, ARewrittenProgramIsReportedOnceAtItsNextDueDraw) {
  const KeyRun r = run("key-check-rewrite", true);
  const std::string what = r.out + "\nlog:\n" + r.log.substr(0, 12000);
  ASSERT_EQ(r.code, 0) << what;
  ASSERT_NE(r.out.find("guest: key-check list submitted twice"), std::string::npos) << what;
  shadertest::Bytes code = shadertest::code_block(testgame::kKeyCheckSeedA, kKeyCheckCodeSize);
  const std::string old_key = key_of(code);
  code[0] ^= 0xFF;
  const std::string new_key = key_of(code);

  // Checked every second draw: A's draws 1 and 3 in the first submission
  // match; in the second its fourth draw is not due and its fifth is.
  const std::string head = "shader_key_check: program ";
  EXPECT_EQ(count(r.log, head), 1u) << what;
  const size_t at = r.log.find(head);
  ASSERT_NE(at, std::string::npos) << what;
  const std::string line = r.log.substr(at, r.log.find('\n', at) - at);
  EXPECT_NE(line.find("(draw 5): stage 0 key " + old_key + " -> " + new_key), std::string::npos) << line;
  EXPECT_EQ(line.find("stage 1"), std::string::npos) << line;
  // B was checked too and never changed.
  EXPECT_EQ(count(r.log, "shader_key_check: 1 of 2 programs changed so far (1 stages)"), 1u) << what;
  expect_validation_clean(r.log);
}

TEST(KeyCheckGame, UnchangedProgramsAreNeverReported) {
  const KeyRun r = run("key-check-same", false);
  const std::string what = r.out + "\nlog:\n" + r.log.substr(0, 12000);
  ASSERT_EQ(r.code, 0) << what;
  ASSERT_NE(r.out.find("guest: key-check list submitted twice"), std::string::npos) << what;
  // Both programs were linked from the cache, so their draws were checked.
  EXPECT_EQ(r.log.find("no translated shader"), std::string::npos) << what;
  EXPECT_EQ(r.log.find("shader_key_check:"), std::string::npos) << what;
  expect_validation_clean(r.log);
}

}  // namespace
