// The test game in a game folder whose shader_cache/spirv holds a results
// table and one translated shader: its guest resolves that shader and
// misses the other, and the log and gauges say so.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "entry_game.h"
#include "nvn/shader_cache_blocks.h"
#include "nvn/shader_cache_fixture.h"

namespace {

// The key as the translator names files: the first 8 SHA-1 bytes in hex.
std::string key_of(uint32_t seed) {
  const shadertest::Bytes code = shadertest::code_block(seed, shadertest::game::kCodeSize);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(code.data(), code.size(), digest);
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(ShaderCacheGame, AGuestResolvesATranslatedShaderAndMissesAnother) {
  const std::string game = entrytest::make_game_folder(shadertest::temp_dir("shader-game"));
  const std::string translated = key_of(shadertest::game::kTranslatedSeed);
  const std::string missing = key_of(shadertest::game::kMissingSeed);
  entrytest::write_text(game + "/shader_cache/spirv/results.tsv", "key\tresources\n" + translated + "\t\n");
  shadertest::write_file(game + "/shader_cache/spirv/" + translated + ".spv",
                         shadertest::as_bytes(shadertest::fixture("per_vertex.vert")));

  const entrytest::GameRun r =
      entrytest::run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "shader-cache"}}, game);
  const std::string described = "stdout:\n" + r.out + "\nstderr:\n" + r.err;
  ASSERT_TRUE(r.exited) << described;
  EXPECT_EQ(r.code, 0) << described;
  EXPECT_TRUE(has(r.out, "guest: shader " + translated + " vertex\n")) << described;
  EXPECT_TRUE(has(r.out, "guest: shader " + missing + " missing\n")) << described;
  EXPECT_TRUE(has(r.out, "guest: gauge nvn.shaders.loaded 1\n")) << described;
  EXPECT_TRUE(has(r.out, "guest: gauge nvn.shaders.missing 1\n")) << described;

  const std::string log = entrytest::read_text(game + "/brv.log");
  EXPECT_TRUE(has(log, "shader cache ./shader_cache/spirv: 1 records")) << log;
  EXPECT_TRUE(has(log, "shader " + missing + " (code 0x400 bytes): no usable ./shader_cache/spirv/" + missing + ".spv"))
      << log;
  EXPECT_FALSE(has(log, "no shader cache")) << log;
}

}  // namespace
