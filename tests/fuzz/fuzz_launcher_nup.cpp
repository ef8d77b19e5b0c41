// The launcher's .nup reader and folder walk on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "setup/nup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::MemFile file(data, size);
  if (!file.ok()) return 0;
  const launcher::Result<launcher::NupToc> toc = launcher::read_nup(file.path());
  if (!toc) {
    if (toc.error().empty()) fuzz::finding();  // a refusal always says why
    return 0;
  }
  // Every stored range the reader accepted lies inside the package.
  for (const launcher::NupFile& f : toc->files) {
    if (f.offset > toc->file_length || f.stored > toc->file_length - f.offset) fuzz::finding();
  }
  for (std::uint32_t folder = 0; folder < toc->folders.size() && folder < 64; ++folder) {
    const auto entries = launcher::walk_nup_folder(*toc, folder);
    // Each file record is taken at most once per walk.
    if (entries && entries->size() > toc->files.size()) fuzz::finding();
  }
  (void)launcher::nup_program_packages(*toc);
  return 0;
}
