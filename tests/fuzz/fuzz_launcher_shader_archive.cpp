// The shader archive reader on an arbitrary pack file: it never fails or
// reads outside the file, every entry it accepts lies between the header and
// the index, and a shader it reads has exactly its recorded size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_input.h"
#include "shaders/shader_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path archive =
      std::filesystem::temp_directory_path() / ("fuzz-shader-archive-" + std::to_string(::getpid()));
  std::filesystem::create_directories(archive);
  const std::filesystem::path pack = archive / "000001.pack";
  {
    std::ofstream out(pack, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const launcher::ArchiveIndex index = launcher::read_archive_dir(archive);
  if (index.archive_bytes > size) fuzz::finding();
  for (const auto& [key, entry] : index.entries) {
    if (entry.blob_offset < 32 || entry.compressed_size == 0 || entry.blob_offset + entry.compressed_size > size ||
        entry.raw_size == 0 || entry.raw_size % 4 != 0) {
      fuzz::finding();
    }
    const std::optional<std::string> bytes = launcher::read_archive_shader(index, key);
    if (bytes && bytes->size() != entry.raw_size) fuzz::finding();
  }
  return 0;
}
