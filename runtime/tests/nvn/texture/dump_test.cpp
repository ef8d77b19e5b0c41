// The ASTC input dump of texture preparation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/config.h"
#include "guest/kit.h"
#include "nvn/texture/texprep.h"
#include "prep_kit.h"

namespace {

namespace texture = zolt::nvn::texture;

TEST(AstcDump, AstcInputIsDumpedOnceAndAnExistingDumpLeftAlone) {
  // The dump folder is read once per process, so this test has a process
  // of its own.
  prepkit::TempDir dumps("prep_test_dumps");
  const std::string folder = dumps.path.string();
  texture::TexCaps caps;
  caps.bcn = true;
  caps.bc7_ok = true;
  const zolt::test::ChildResult r = zolt::test::run_child([&] {
    zolt::config_set("nvn", "dump_astc", folder.c_str());
    zolt::config_set("nvn", "bc7_cache", "");
    const auto g = prepkit::make(16, 8, prepkit::kAstc4x4, {}, 71);
    const std::string name = folder + "/astc_t" + std::to_string(g.texture->id) + "_0000000000000000_16x8_4x4_0.bin";
    texture::PreparedTexture out;
    if (!texture::prepare_texture(*g.texture, caps, out)) _exit(2);
    std::ifstream in(name, std::ios::binary);
    const std::vector<uint8_t> got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (got != g.linear) _exit(3);
    { std::ofstream(name, std::ios::binary | std::ios::trunc) << "mine"; }
    if (!texture::prepare_texture(*g.texture, caps, out)) _exit(4);
    std::ifstream again(name);
    std::string text;
    again >> text;
    _exit(text == "mine" ? 0 : 5);
  });
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
