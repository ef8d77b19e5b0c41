// Writes the starting corpora of the launcher's fuzz targets from the fixture
// writers: `fuzz_launcher_seeds CORPUS_DIR` fills CORPUS_DIR/launcher_*.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/dispatch.h"
#include "fixtures/bytes.h"
#include "fixtures/nup_writer.h"
#include "fixtures/packages/nsp_writer.h"

namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;

// Builds small packages, ini texts, configs and command arguments and saves them in one subfolder
// per target. Text goes through put_text, which turns it into bytes for put, and put makes the
// subfolder before it writes. main gathers every result in ok with &=, which doesn't
// short-circuit, so a failed write leaves the later seeds to be written and only turns the exit
// status to 1.
bool put(const fs::path& dir, const std::string& name, const Bytes& data) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return fixtures::write_file((dir / name).string(), data);
}

bool put_text(const fs::path& dir, const std::string& name, const std::string& text) {
  return put(dir, name, Bytes(text.begin(), text.end()));
}

// Gives a value of the JSON shape that fits the argument type. The switch has no default, so a
// type without a case ends in the null below it.
nlohmann::json sample(launcher::ArgType type) {
  switch (type) {
    case launcher::ArgType::text: return "/tmp/game";
    case launcher::ArgType::flag: return true;
    case launcher::ArgType::port: return 7777;
    case launcher::ArgType::texts: return nlohmann::json::array({"a.nsp", "b.nup"});
    case launcher::ArgType::config: return launcher::to_json(launcher::Config{});
    case launcher::ArgType::edits:
      return nlohmann::json::array({{{"file", "brv.ini"}, {"section", "display"}, {"key", "vsync"}, {"value", "1"}}});
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_launcher_seeds CORPUS_DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  bool ok = true;

  namespace fn = fixtures::nup;
  fn::Package base;
  base.exefs = std::vector<fn::File>{{"main", fixtures::pattern(64, 1), 0}, {"rtld", fixtures::pattern(16, 2), 0}};
  base.romfs = std::vector<fn::File>{{"a/b/c.bin", fixtures::pattern(40, 3), 0}, {"d.txt", {}, 0}};
  fn::Package update = base;
  update.kind = 1;
  update.version = 2;
  // The update starts as a copy of base, so exefs has to be emptied for it to carry romfs alone.
  update.exefs.reset();
  fn::Package addon;
  addon.kind = 2;
  addon.id = 0x0100C0DE5EED1001;
  addon.romfs = std::vector<fn::File>{{"dlc/x.bin", fixtures::pattern(24, 4), 0}};
  ok &= put(root / "launcher_nup", "base.nup", fn::make({base}));
  ok &= put(root / "launcher_nup", "layers.nup", fn::make({base, update, addon}));

  namespace pf = packages_fixture;
  pf::Nca nca;
  nca.romfs = pf::romfs_image({{"stage/a.bin", fixtures::pattern(48, 5)}, {"b.txt", fixtures::pattern(8, 6)}});
  ok &= put(root / "launcher_nsp", "one.nsp", pf::nsp_image({{"addon.nca", pf::nca_image(nca)}}));
  // Same romfs under another program id, so two.nsp holds two add-ons that differ only there, next
  // to a three-byte entry that is no NCA.
  pf::Nca other = nca;
  other.program_id = pf::kAddonId + 1;
  ok &= put(root / "launcher_nsp", "two.nsp",
            pf::nsp_image({{"a.nca", pf::nca_image(nca)}, {"b.nca", pf::nca_image(other)}, {"x.tik", {1, 2, 3}}}));

  ok &= put_text(root / "launcher_ini", "brv.ini",
                 "; written by the launcher\n[game]\nexefs = exefs\nromfs = \"romfs dir\"\n\n[display]\nvsync=1 ; on\n");
  // Covers what brv.ini lacks: CRLF line ends, a # comment and a key with an empty value.
  ok &= put_text(root / "launcher_ini", "crlf.ini", "[net]\r\nroom = ABC\r\n# note\r\nkey=\r\n");

  launcher::Config config;
  // Written before any field is set, so default.json holds the defaults and full.json the changed
  // fields.
  ok &= put_text(root / "launcher_config", "default.json", launcher::config_file_text(config));
  config.dump_dir = "/home/me/dump";
  config.window = launcher::WindowPlace{10, 20, 1040, 600};
  config.icloud_synced = {{"save0", "2026-01-01"}};
  config.channel = "beta";
  ok &= put_text(root / "launcher_config", "full.json", launcher::config_file_text(config));

  const auto commands = launcher::Dispatcher::commands();
  for (size_t i = 0; i < commands.size(); ++i) {
    nlohmann::json args = nlohmann::json::object();
    for (const launcher::ArgEntry& a : commands[i].args) args[std::string(a.key)] = sample(a.type);
    // The command's index goes in front as one raw byte, then the JSON text: the command at index
    // 2, if it takes no arguments, gives the byte 0x02 followed by {}.
    const std::string text = std::string(1, char(i)) + args.dump();
    ok &= put_text(root / "launcher_args", std::string(commands[i].name) + ".bin", text);
  }
  return ok ? 0 : 1;
}
