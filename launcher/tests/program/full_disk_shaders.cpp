// The shader archive's and the shader storage record's cases of the
// full-disk table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "full_disk.h"
#include "shaders/shader_archive.h"
#include "shaders/shaders.h"

namespace full_disk {

// Builds two cases, one for the shader pack and one for the shader storage record. In both, setup
// makes a first good version and write then calls the same launcher function with other content,
// so the test that walks the table can tell the earlier state from a half-done later one.
std::vector<Case> shader_cases() {
  std::vector<Case> out;
  out.push_back({"the shader archive",
                 [](const fs::path& root) {
                   ASSERT_TRUE(launcher::write_shader_pack(root / "spirv.archive",
                                                           {{"00000000000000a1", std::string(4096, 'a'), ""}}));
                 },
                 [](const fs::path& root) {
                   std::string big;
                   // Strings of digits (0, 7919, 15838 and so on) add up to about 346,000 bytes,
                   // far more than the 4096 bytes that setup packs.
                   for (int i = 0; i < 40000; ++i) big += std::to_string(i * 7919);
                   // Keeps the length a multiple of four, the size of a SPIR-V word; 10 bytes
                   // would become 8.
                   big.resize(big.size() / 4 * 4);
                   return error_of(launcher::write_shader_pack(root / "spirv.archive",
                                                               {{"00000000000000b2", big, ""}}));
                 },
                 "000002.pack"});
  out.push_back({"the shader storage record",
                 [](const fs::path& root) {
                   fs::create_directories(root / "game" / "shader_cache");
                   ASSERT_TRUE(launcher::set_marker_storage(root / "game", "loose"));
                 },
                 [](const fs::path& root) { return error_of(launcher::set_marker_storage(root / "game", "compact")); },
                 "setup.json"});
  return out;
}

}  // namespace full_disk
