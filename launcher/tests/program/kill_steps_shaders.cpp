// The shader archive's case of the kill-at-every-step table: a pack of two
// shaders written and their loose files removed, over an older pack.
#include <cstdint>
#include <string>
#include <vector>

#include "kill_steps.h"
#include "shaders/pack_fixture.h"
#include "shaders/shader_archive.h"

namespace kill_steps {

namespace {

// Lays an older pack with newer loose files beside it, runs one batch that packs the loose ones,
// and judges each shader by the bytes it reads as. The three keys cover the three situations: A is
// packed and not touched, B is packed but has a newer loose file, C is loose only. The modules
// built in prepare, work and state must stay in step (1 for A, 22 for B, 33 for C), since the
// check compares bytes.
const std::string kKeyA = shader_fixtures::key_of(0xA1), kKeyB = shader_fixtures::key_of(0xB2),
                  kKeyC = shader_fixtures::key_of(0xC3);

// A loose file wins over the packed one, so B reads as module 22 while its loose file exists, even
// though the old pack holds module 2. A key found in neither place gives "(lost)", which makes the
// comparison in state fail.
std::string shader_bytes(const fs::path& game, const std::string& key) {
  const fs::path loose = launcher::spirv_dir(game) / (key + ".spv");
  if (fs::is_regular_file(loose)) return read_text(loose);
  const launcher::ArchiveIndex index = launcher::read_shader_archive(game);
  return launcher::read_archive_shader(index, key).value_or("(lost)");
}

}  // namespace

Writer archive_writer() {
  Writer w;
  w.name = "the shader archive's next pack";
  w.prepare = [](const fs::path& root) {
    const fs::path game = root / "game";
    // Clears this case's own folder, since the root is used again for every run.
    fs::remove_all(game);
    std::vector<launcher::PackInput> first = {{kKeyA, shader_fixtures::module(1, 256), ""},
                                              {kKeyB, shader_fixtures::module(2, 256), ""}};
    ASSERT_TRUE(launcher::write_shader_pack(launcher::shader_archive_dir(game), first));
    shader_fixtures::add_loose(game, kKeyB + ".spv", shader_fixtures::module(22, 300));
    shader_fixtures::add_loose(game, kKeyC + ".spv", shader_fixtures::module(33, 300));
    shader_fixtures::add_results(game, {kKeyA, kKeyB, kKeyC});
  };
  w.work = [](const fs::path& root) {
    const fs::path game = root / "game";
    std::vector<launcher::PackInput> batch = {{kKeyB, shader_fixtures::module(22, 300), ""},
                                              {kKeyC, shader_fixtures::module(33, 300), ""}};
    std::uint64_t pending = 2;
    launcher::PackCounters counters;
    // The result becomes the child's exit code, 0 for success.
    return launcher::write_pack_batch(launcher::shader_archive_dir(game), launcher::spirv_dir(game), batch, pending,
                                      counters)
               ? 0
               : 1;
  };
  w.restart = [](const fs::path& root) { launcher::remove_unfinished_packs(launcher::shader_archive_dir(root / "game")); };
  // Every shader keeps its newest bytes, loose or packed: the states before
  // and after differ only in where they are.
  w.state = [](const fs::path& root) {
    const fs::path game = root / "game";
    // C decides the label, as it was never packed before the work. A kill after B's loose file
    // went but before C's did still counts as "before", and the bytes must be right all the same.
    const bool packed = !fs::exists(launcher::spirv_dir(game) / (kKeyC + ".spv"));
    const std::string bytes = shader_bytes(game, kKeyA) + shader_bytes(game, kKeyB) + shader_bytes(game, kKeyC);
    const std::string want = shader_fixtures::module(1, 256) + shader_fixtures::module(22, 300) +
                             shader_fixtures::module(33, 300);
    if (bytes != want) return std::string("a shader lost or stale");
    return std::string(packed ? "after" : "before");
  };
  w.leftovers = [](const fs::path& root, const std::string& what) {
    EXPECT_TRUE(names_with(launcher::shader_archive_dir(root / "game"), ".tmp").empty()) << what;
  };
  return w;
}

}  // namespace kill_steps
