// brv-dev-profile: the development profile that `make run` starts the
// launcher in. It keeps the launcher's settings, data and caches inside the
// build folder, away from a real profile, and gives it a game folder as the
// launcher's own setup leaves it for a game package: this build's test game
// and runtime library beside the finished shader results, the package's
// paths in brv.ini, the warm-up done and the pipelines prepared, so Home
// opens ready to play and Play starts the test game.
//
//   brv-dev-profile <profile folder> <test game> <runtime library>
//
// A launcher.json already in the profile is kept as it is while it names the
// profile's game: the profile is the developer's to change between runs.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/fsutil.h"
#include "base/game_settings.h"
#include "base/paths.h"
#include "core/config.h"
#include "core/game_lock.h"
#include "fixtures/bytes.h"
#include "fixtures/nso_writer.h"
#include "fixtures/nup_writer.h"
#include "setup/setup_run.h"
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

// The four code modules the runtime loads before it enters the game; the
// test game's own code arrives through its start record, so each holds a
// page of text only.
std::vector<nup::File> code_modules() {
  fixtures::elf::Module module;
  module.text = Bytes(0x1000, 0);
  const Bytes nso = fixtures::nso::write(fixtures::nso::from_module(module));
  std::vector<nup::File> files;
  for (const char* name : {"rtld", "main", "sdk", "subsdk0"}) files.push_back({name, nso});
  return files;
}

bool write_bytes(const fs::path& path, const Bytes& bytes) {
  const std::string text(bytes.begin(), bytes.end());
  const launcher::Status written = launcher::write_file_atomic(path, text);
  return written.ok() || fail(written.error());
}

// The steps of the launcher's setup that apply to a game package whose
// executable is already built: the package's paths into brv.ini, the warm-up
// runs (the test game builds no shaders while it runs, so its warm-ups end
// once the launcher's limit of empty ones is reached, as a user's first plays
// would end them) and the pipeline preparation.
bool run_setup_steps(const fs::path& package, const fs::path& game) {
  launcher::Config config;
  config.dump_dir = package.string();
  config.game_dir = game.string();
  const fs::path tools = launcher::tools_dir();
  const launcher::Readiness readiness = launcher::setup_next_action(config, tools);
  if (!readiness.files) return fail("the test game package is not usable: " + readiness.detail);
  const launcher::ReadyFiles& files = *readiness.files;
  if (const launcher::Status written =
          launcher::write_game_paths(game, files.exefs, files.romfs, files.romfs_base, files.aoc_dir);
      !written.ok()) {
    return fail(written.error());
  }
  // A game left running from the folder holds it: its warm-up and
  // pipeline preparation would be turned away. The rest is set up, and the
  // launcher shows that game running.
  if (launcher::game_folder_in_use(game)) {
    std::fprintf(stderr,
                 "brv-dev-profile: the game is running from %s, so the warm-up and the pipeline preparation were "
                 "skipped; they run at the next Play after it has been closed.\n",
                 game.c_str());
    return true;
  }
  const std::atomic<bool> never{false};
  for (int run = 0; run < 3 && launcher::runtime_manifest_missing(game); ++run) {
    if (auto warm = launcher::warmup_run(game, tools, never); !warm) return fail("warm-up: " + warm.error());
  }
  if (auto prepared = launcher::prepare_pipelines(game, tools, never, nullptr, launcher::PipelineProgress());
      !prepared) {
    return fail("pipelines: " + prepared.error());
  }
  return true;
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

  // A package an older profile holds is brought to this one.
  const fs::path package = files / "test-game.nup";
  nup::Package base;
  base.exefs = code_modules();
  base.romfs = std::vector<nup::File>{{"Data/readme.txt", fixtures::bytes_of("test game data\n")}};
  const Bytes bytes = nup::make({base});
  const launcher::Result<std::string> held = launcher::read_file(package);
  if (!held || *held != std::string(bytes.begin(), bytes.end())) {
    if (!write_bytes(package, bytes)) return false;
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

  // Settings that no longer name the profile's game (the launcher's
  // defaults, written after a damaged file was set aside) get it back; the
  // rest the developer set stays. A file that holds no settings at all is
  // left for the launcher to set aside and report.
  const fs::path config = settings / "launcher.json";
  launcher::Config wanted;
  if (fs::exists(config, ec)) {
    const launcher::Result<std::string> text = launcher::read_file(config);
    if (!text) return fail(text.error());
    const launcher::ConfigRead read = launcher::parse_launcher_config(*text);
    if (!read.readable) return run_setup_steps(fs::absolute(package), fs::absolute(game));
    wanted = read.config;
  }
  const bool names_game = fs::exists(config, ec) && wanted.game_dir == fs::absolute(game).string() &&
                          !wanted.dump_dir.empty();
  if (!names_game) {
    wanted.dump_dir = fs::absolute(package).string();
    wanted.game_dir = fs::absolute(game).string();
    const launcher::Status written = launcher::write_file_atomic(config, launcher::config_file_text(wanted));
    if (!written.ok()) return fail(written.error());
  }
  return run_setup_steps(fs::absolute(package), fs::absolute(game));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: brv-dev-profile <profile folder> <test game> <runtime library>\n");
    return 2;
  }
  return make_profile(argv[1], argv[2], argv[3]) ? 0 : 1;
}
