// The test game in a game folder whose shader_cache/spirv holds a results
// table and translated shaders: its guest resolves them and misses others;
// over runs it records its first-use order, preloads from loose files,
// writes and then reads its own preload pack; a missing shader is dumped,
// translated while the game runs and loaded without a restart.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "entry_game.h"
#include "nvn/shader_cache/shader_cache_blocks.h"
#include "nvn/shader_cache/shader_cache_fixture.h"

namespace {

// The key as the translator names files: the first 8 SHA-1 bytes in hex.
std::string key_of(uint32_t seed) {
  // The code bytes depend only on the seed and the size, so the test can work out the key that the
  // guest's shader will get without asking the guest.
  const shadertest::Bytes code = shadertest::code_block(seed, shadertest::game::kCodeSize);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(code.data(), code.size(), digest);
  // Sixteen hex digits and the terminating zero.
  char text[17];
  // Each call writes two digits and a zero, and the next call overwrites that zero; the last one
  // lands in text[16] and ends the string.
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// One shader has both a table row and a .spv file, the other has neither. The guest's output, its
// gauges and the log must all agree on which is which.
TEST(ShaderCacheGame, AGuestResolvesATranslatedShaderAndMissesAnother) {
  const std::string game = entrytest::make_game_folder(shadertest::temp_dir("shader-game"));
  const std::string translated = key_of(shadertest::game::kTranslatedSeed);
  const std::string missing = key_of(shadertest::game::kMissingSeed);
  // A row needs its tab even when the resources column is empty.
  entrytest::write_text(game + "/shader_cache/spirv/results.tsv", "key\tresources\n" + translated + "\t\n");
  // The fixture is a vertex shader, which is why the guest is expected to print "vertex" for this
  // key.
  shadertest::write_file(game + "/shader_cache/spirv/" + translated + ".spv",
                         shadertest::as_bytes(shadertest::fixture("per_vertex.vert")));

  const entrytest::GameRun r =
      entrytest::run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "shader-cache"}}, game);
  // Attached to each check on the run, so a failure shows what the child process printed.
  const std::string described = "stdout:\n" + r.out + "\nstderr:\n" + r.err;
  ASSERT_TRUE(r.exited) << described;
  EXPECT_EQ(r.code, 0) << described;
  EXPECT_TRUE(has(r.out, "guest: shader " + translated + " vertex\n")) << described;
  EXPECT_TRUE(has(r.out, "guest: shader " + missing + " missing\n")) << described;
  EXPECT_TRUE(has(r.out, "guest: gauge nvn.shaders.loaded 1\n")) << described;
  EXPECT_TRUE(has(r.out, "guest: gauge nvn.shaders.missing 1\n")) << described;

  const std::string log = entrytest::read_text(game + "/brv.log");
  EXPECT_TRUE(has(log, "shader cache ./shader_cache/spirv: 1 records")) << log;
  // The code size is 0x400, or 1024 bytes. The line names the file that would have satisfied the
  // lookup.
  EXPECT_TRUE(has(log, "shader " + missing + " (code 0x400 bytes): no usable ./shader_cache/spirv/" + missing + ".spv"))
      << log;
  EXPECT_FALSE(has(log, "no shader cache")) << log;
}

// Keys in the order of kPreloadSeeds, which the tests also expect to be the order of first use in
// shader_order.txt.
std::vector<std::string> preload_keys() {
  std::vector<std::string> keys;
  for (const uint32_t seed : shadertest::game::kPreloadSeeds) keys.push_back(key_of(seed));
  return keys;
}

// A game folder whose cache translates the preload shaders.
std::string preload_game(const std::string& name) {
  // Every key gets a table row and its own copy of the same vertex fixture; the keys differ
  // although the SPIR-V does not.
  const std::string game = entrytest::make_game_folder(shadertest::temp_dir(name));
  std::string table = "key\tresources\n";
  for (const std::string& key : preload_keys()) {
    table += key + "\t\n";
    shadertest::write_file(game + "/shader_cache/spirv/" + key + ".spv",
                           shadertest::as_bytes(shadertest::fixture("per_vertex.vert")));
  }
  entrytest::write_text(game + "/shader_cache/spirv/results.tsv", table);
  return game;
}

// Reads the log from the game folder at the time of the call, so it shows the latest run when a
// folder is used for several.
std::string described(const entrytest::GameRun& r, const std::string& game) {
  return "stdout:\n" + r.out + "\nstderr:\n" + r.err + "\nlog:\n" + entrytest::read_text(game + "/brv.log");
}

// Checks the guest's side only; whether the SPIR-V came from a pack or from loose files has to be
// read from the log.
void expect_guest_found_all(const entrytest::GameRun& r, const std::string& game) {
  for (const std::string& key : preload_keys())
    EXPECT_TRUE(has(r.out, "guest: shader " + key + " vertex\n")) << described(r, game);
}

// The three runs share one game folder and depend on each other: the first leaves the order file,
// the second needs it to preload and to write the pack, and the third needs that pack. They cannot
// be reordered or split into separate tests.
TEST(ShaderCacheGame, ThreeRunsRecordTheOrderThenWriteAndReadAPack) {
  const std::string game = preload_game("shader-preload-game");
  const std::vector<std::string> keys = preload_keys();
  std::string order;
  // The order file is plain text with one key and a newline per shader.
  for (const std::string& k : keys) order += k + "\n";

  // First run: no order file yet; it ends by svcExitProcess, and the order
  // file still gets its tail.
  const entrytest::GameRun first = entrytest::run_game(
      {"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "shader-preload"}, {"BRV_TEST_END", "svc-exit"}}, game);
  ASSERT_TRUE(first.exited) << described(first, game);
  EXPECT_EQ(first.code, 0) << described(first, game);
  expect_guest_found_all(first, game);
  EXPECT_EQ(entrytest::read_text(game + "/shader_order.txt"), order);
  // Without an order file at startup there is nothing to preload, so no such line may appear.
  EXPECT_FALSE(has(entrytest::read_text(game + "/brv.log"), "shader preload:"));

  // Second run: preloads from the loose files and writes the next pack.
  const entrytest::GameRun second = entrytest::run_game(
      {"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "shader-preload"}, {"BRV_TEST_WAIT_PACK", "1"}}, game);
  ASSERT_TRUE(second.exited) << described(second, game);
  EXPECT_EQ(second.code, 0) << described(second, game);
  expect_guest_found_all(second, game);
  // The guest prints this once the pack is there; ending the run earlier could cut the writer off
  // before the third run's input exists.
  EXPECT_TRUE(has(second.out, "guest: preload.pack.new written")) << described(second, game);
  const std::string log2 = entrytest::read_text(game + "/brv.log");
  EXPECT_TRUE(has(log2, "shader preload: 4 shaders from shader_order.txt on 6 threads")) << log2;
  // No pack and no archive exist yet, so all four reads come from separate files.
  EXPECT_TRUE(has(log2, "(0 .spv reads from preload.pack, 0 from the shader archive, 4 from separate files so far)"))
      << log2;
  EXPECT_TRUE(has(log2, "shader pack: wrote preload.pack.new in ")) << log2;
  // For the same reason nothing can be copied as stored, and all four shaders are compressed
  // afresh.
  EXPECT_TRUE(has(log2, "4 shaders (0 from preload.pack, 4 compressed, 0 skipped)")) << log2;
  // Keys already in the list are not added again when a later run uses them.
  EXPECT_EQ(entrytest::read_text(game + "/shader_order.txt"), order);

  // Third run: the new pack replaces the old one and serves every read.
  for (const std::string& k : keys) std::filesystem::remove(game + "/shader_cache/spirv/" + k + ".spv");
  // With the loose files deleted just above, the pack is the only place left that holds the
  // SPIR-V.
  const entrytest::GameRun third =
      entrytest::run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "shader-preload"}}, game);
  ASSERT_TRUE(third.exited) << described(third, game);
  EXPECT_EQ(third.code, 0) << described(third, game);
  expect_guest_found_all(third, game);
  const std::string log3 = entrytest::read_text(game + "/brv.log");
  EXPECT_TRUE(has(log3, "shader pack: preload.pack has 4 shaders")) << log3;
  EXPECT_TRUE(has(log3, "shader preload: done after ")) << log3;
  EXPECT_TRUE(has(log3, "(4 .spv reads from preload.pack, 0 from the shader archive, 0 from separate files so far)"))
      << log3;
  // The new pack was renamed into place at startup, so the .new name must be gone; a copy would
  // leave it behind.
  EXPECT_FALSE(std::filesystem::exists(game + "/shader_cache/spirv.preload.pack.new"));
}

// The guest hangs after its lookups and never ends by itself, so the run is cut short by
// --max-seconds. The order file must still hold all the keys.
TEST(ShaderCacheGame, TheRunDeadlineKeepsTheOrderFilesTail) {
  const std::string game = preload_game("shader-deadline-game");
  const entrytest::GameRun r =
      // Room for a slow start: the guest must have looked up every shader before the deadline ends it.
      entrytest::run_game({"--game", game, "--no-nvn", "--max-seconds", "3"},
                          {{"BRV_TEST_MODE", "shader-preload"}, {"BRV_TEST_END", "hang"}}, game);
  ASSERT_TRUE(r.exited) << described(r, game);
  // 124 tells a run ended by its deadline from a normal exit; the timeout command uses the same
  // code.
  EXPECT_EQ(r.code, 124) << described(r, game);
  std::string order;
  for (const std::string& k : preload_keys()) order += k + "\n";
  EXPECT_EQ(entrytest::read_text(game + "/shader_order.txt"), order);
}

// The launcher's part played by a shell script: it reads the dump folder's
// manifest and appends each shader's .spv and row while the game runs.
TEST(ShaderCacheGame, AMissingShaderIsDumpedTranslatedAndLoadedWithoutARestart) {
  const std::string game = entrytest::make_game_folder(shadertest::temp_dir("shader-rescan-game"));
  const std::string cache = game + "/shader_cache/spirv";
  const std::string dumps = game + "/dumps";
  const std::string missing = key_of(shadertest::game::kMissingSeed);
  // A table with only its header lets the cache open with no records, so the row appended later is
  // a new one.
  entrytest::write_text(cache + "/results.tsv", "key\tresources\n");
  const std::string script = game + "/translate.sh";
  // Arguments are the dump folder, the cache folder and the .spv to copy. Two manifest lines mean
  // the header and at least one shader; field 11 is the bare key. The .spv is copied before its
  // row is appended, so a rescan that sees the row also finds the file. After 600 waits of 0.05
  // seconds, about 30 seconds, the script gives up with exit code 1.
  entrytest::write_text(script,
                        "#!/bin/sh\n"
                        "# Waits for a dumped shader, then translates it.\n"
                        "i=0\n"
                        "while [ $i -lt 600 ]; do\n"
                        "  if [ -f \"$1/manifest.tsv\" ] && [ $(wc -l < \"$1/manifest.tsv\") -ge 2 ]; then\n"
                        "    tail -n +2 \"$1/manifest.tsv\" | cut -f 11 | while read key; do\n"
                        "      cp \"$3\" \"$2/$key.spv\"\n"
                        "      printf '%s\\t\\n' \"$key\" >> \"$2/results.tsv\"\n"
                        "    done\n"
                        "    exit 0\n"
                        "  fi\n"
                        "  sleep 0.05\n"
                        "  i=$((i + 1))\n"
                        "done\n"
                        "exit 1\n");
  // Written by the thread and read only after join; -1 cannot be mistaken for success.
  int translated = -1;
  // run_game returns only when the game has ended, so the translator needs its own thread to work
  // during the run.
  std::thread translator([&] {
    const std::string command = "sh '" + script + "' '" + dumps + "' '" + cache + "' '" + BRV_SHADER_FIXTURES +
                                "/per_vertex.vert.spv'";
    translated = std::system(command.c_str());
  });
  const entrytest::GameRun r = entrytest::run_game(
      {"--game", game, "--no-nvn"},
      {{"BRV_TEST_MODE", "shader-rescan"}, {"ZOLT_NVN_DUMP_MISSING", dumps}, {"ZOLT_NVN_SHADER_RESCAN_MS", "20"}},
      game);
  // Joined before the first ASSERT, since returning from the test with a joinable thread would
  // terminate the process. The script's own limit keeps this wait finite.
  translator.join();
  EXPECT_EQ(translated, 0);
  ASSERT_TRUE(r.exited) << described(r, game);
  EXPECT_EQ(r.code, 0) << described(r, game);
  // The same key is first missing and then found, on adjacent lines of a single run's output.
  EXPECT_TRUE(has(r.out, "guest: shader " + missing + " missing\nguest: shader " + missing + " vertex\n"))
      << described(r, game);
  const std::string log = entrytest::read_text(game + "/brv.log");
  EXPECT_TRUE(has(log, "shader cache: 1 new record(s), 1 missing shader(s) now translated")) << log;
  const shadertest::Bytes code = shadertest::code_block(shadertest::game::kMissingSeed, shadertest::game::kCodeSize);
  EXPECT_EQ(entrytest::read_text(dumps + "/code_" + missing + ".bin"), std::string(code.begin(), code.end()));
  // The control size 0xd8 is 216, the smallest dump of layout 201, and 0x400 is the 1024 bytes of
  // code.
  EXPECT_TRUE(has(entrytest::read_text(dumps + "/manifest.tsv"),
                  "run_" + missing + "\tvertex\t0x0\t0x400\t0x0\t0xd8\t0x0\t0x0\t0x0\t0x0\t" + missing + "\tcode_" +
                      missing + ".bin\tctrl_" + missing + ".bin\n"));
}

}  // namespace
