// Writes a starting corpus for the fuzz targets: valid NSO and .nup files.
#include <cstdio>
#include <string>

#include "fixtures/elf_writer.h"
#include "fixtures/nso_writer.h"
#include "fixtures/nup_writer.h"

// Writes eight NSO files made from one small module and two .nup files made from one small
// package, each kind into its own folder from the command line. The first write that fails ends
// the run with status 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds NSO_DIR NUP_DIR\n");
    return 2;
  }
  const std::string nso_dir = argv[1], nup_dir = argv[2];
  namespace fe = fixtures::elf;
  fe::Module m;
  m.text = fixtures::pattern(0x400, 1);
  m.ro = fixtures::pattern(0x200, 2);
  m.data = fixtures::pattern(0x100, 3);
  m.bss = 0x1000;
  m.symbols = {{"f", 0x10}};
  m.rela = {{0x20000, fe::R_RELATIVE, 0, 8}};
  for (int mask = 0; mask < 8; ++mask) {
    fixtures::nso::Segments s = fixtures::nso::from_module(m, mask != 5);
    // Each bit of mask compresses one segment, so the eight files cover every combination: mask 5
    // is binary 101, which compresses the first and third and leaves the second plain.
    s.compress = {bool(mask & 1), bool(mask & 2), bool(mask & 4)};
    if (!fixtures::write_file(nso_dir + "/seed" + std::to_string(mask) + ".nso", fixtures::nso::write(s))) return 1;
  }
  namespace fn = fixtures::nup;
  fn::Package base;
  base.exefs = std::vector<fn::File>{{"main", fixtures::pattern(64, 1), 0}, {"rtld", fixtures::pattern(16, 2), 0}};
  base.romfs = std::vector<fn::File>{{"a/b/c.bin", fixtures::pattern(40, 3), 0}, {"d.txt", {}, 1}};
  fn::Package update = base;
  update.kind = 1;
  update.version = 2;
  update.exefs.reset();
  if (!fixtures::write_file(nup_dir + "/base.nup", fn::make({base}))) return 1;
  if (!fixtures::write_file(nup_dir + "/layers.nup", fn::make({base, update}))) return 1;
  return 0;
}
