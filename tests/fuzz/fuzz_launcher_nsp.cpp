// The NSP add-on import on arbitrary bytes: whatever the package says, the
// import writes inside the game folder only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_input.h"
#include "packages/nsp.h"

namespace {

namespace fs = std::filesystem;

// Writes each input out as a package, imports it into a newly emptied game folder, then lists the
// folder that holds both: an entry beside those two is a finding, and so is a refusal with no
// reason. That outer folder is made once per process under a random name, and later inputs reuse
// it.
const fs::path& root() {
  static const fs::path r = [] {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/fuzz-nsp-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path package = root() / "package.nsp";
  const fs::path game = root() / "game";
  std::error_code ec;
  fs::remove_all(game, ec);
  fs::create_directories(game, ec);
  {
    // The inner scope closes the stream, so the bytes are on file before the import opens the
    // package.
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  const auto ids = launcher::import_dlc_nsp(package, game);
  if (!ids && ids.error().empty()) fuzz::finding();
  for (const fs::directory_entry& e : fs::directory_iterator(root(), ec)) {
    if (e.path() != package && e.path() != game) fuzz::finding();
  }
  return 0;
}
