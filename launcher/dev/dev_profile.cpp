// brv-dev-profile: the development profile that `make run` starts the
// launcher in. It keeps the launcher's settings, data and caches inside the
// build folder, away from a real profile, and gives it a game folder holding
// the test game and the runtime library from this build, a small game
// package, and finished shader results, so Home opens ready to play.
//
//   brv-dev-profile <profile folder> <test game> <runtime library>
//
// A launcher.json already in the profile is kept as it is: the profile is the
// developer's to change between runs.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/fsutil.h"
#include "base/paths.h"
#include "core/config.h"
#include "fixtures/bytes.h"
#include "fixtures/nso_writer.h"
#include "fixtures/nup_writer.h"
#include "setup/stages.h"

namespace {

namespace fs = std::filesystem;
namespace nup = fixtures::nup;
using fixtures::Bytes;

bool fail(const std::string& what) {
  std::fprintf(stderr, "brv-dev-profile: %s\n", what.c_str());
  return false;
}

// The link points at `target` afterwards, whatever stood at `link` before.
bool link_to(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  if (fs::read_symlink(link, ec) == target) return true;
  fs::remove(link, ec);
  fs::create_symlink(target, link, ec);
  return !ec || fail("cannot link " + link.string() + ": " + ec.message());
}

Bytes main_module() {
  fixtures::nso::Segments spec;
  spec.text = fixtures::pattern(64, 0x5A);
  spec.ro = fixtures::pattern(32, 0x5B);
  spec.data = fixtures::pattern(16, 0x5C);
  spec.ro_mem = 0x1000;
  spec.data_mem = 0x2000;
  spec.build_id.fill(0x5A);
  return fixtures::nso::write(spec);
}

bool write_bytes(const fs::path& path, const Bytes& bytes) {
  const std::string text(bytes.begin(), bytes.end());
  const launcher::Status written = launcher::write_file_atomic(path, text);
  return written.ok() || fail(written.error());
}

bool make_profile(const fs::path& profile, const fs::path& game_exe, const fs::path& runtime) {
  std::error_code ec;
  for (const fs::path& input : {game_exe, runtime}) {
    if (!fs::is_regular_file(input, ec)) return fail(input.string() + " was not built");
  }
  const fs::path game = profile / "game";
  const fs::path files = profile / "files";
  const fs::path settings = profile / "config" / std::string(launcher::kAppIdentifier);
  for (const fs::path& dir : {game / "shader_cache" / "spirv", files, settings}) {
    fs::create_directories(dir, ec);
    if (ec) return fail("cannot make " + dir.string() + ": " + ec.message());
  }
  if (!link_to(fs::absolute(game_exe), game / "brv")) return false;
  if (!link_to(fs::absolute(runtime), game / runtime.filename())) return false;

  const fs::path package = files / "test-game.nup";
  if (!fs::exists(package, ec)) {
    nup::Package base;
    base.exefs = std::vector<nup::File>{{"main", main_module()}};
    base.romfs = std::vector<nup::File>{{"Data/readme.txt", fixtures::bytes_of("test game data\n")}};
    if (!write_bytes(package, nup::make({base}))) return false;
  }

  const fs::path results = game / "shader_cache" / "spirv" / "results.tsv";
  if (!fs::exists(results, ec) && !write_bytes(results, {})) return false;
  launcher::ShaderMarker marker;
  marker.extracted = true;
  marker.complete = true;
  marker.translator = launcher::kTranslatorRevision;
  marker.storage = "loose";
  if (launcher::read_shader_marker(game) != marker) {
    const launcher::Status written = launcher::write_shader_marker(game, marker);
    if (!written.ok()) return fail(written.error());
  }

  const fs::path config = settings / "launcher.json";
  if (!fs::exists(config, ec)) {
    launcher::Config fresh;
    fresh.dump_dir = fs::absolute(package).string();
    fresh.game_dir = fs::absolute(game).string();
    const launcher::Status written = launcher::write_file_atomic(config, launcher::config_file_text(fresh));
    if (!written.ok()) return fail(written.error());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: brv-dev-profile <profile folder> <test game> <runtime library>\n");
    return 2;
  }
  return make_profile(argv[1], argv[2], argv[3]) ? 0 : 1;
}
