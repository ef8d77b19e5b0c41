// The .nup game package, read in place: the runtime takes the game's code
// modules and its RomFS byte ranges straight from the package file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::nup {

struct File {
  std::string path;     // relative to its tree's root
  uint64_t size = 0;
  uint64_t offset = 0;  // data offset in the package
};

struct Content {
  uint32_t version = 0;  // of the entry whose romfs tree was chosen; 0 for the base game
  std::vector<File> exefs;
  std::vector<File> romfs;
  ~Content();
};

// The file opens and begins with the package magic.
bool is_nup(const std::string& path);
// Empties both lists, checks the package and fills them from the newest base
// game or update that has each tree. On failure the lists may be partly filled.
bool open(const std::string& path, Content& out, std::string* error);
// One stored file's bytes; no digest is checked.
bool read_file(const std::string& path, const File& file, std::vector<uint8_t>& out, std::string* error);

namespace detail {
// `open` on bytes already in memory (tests and fuzzing): `data` is the whole
// package and `label` stands for its path in messages.
bool parse(const uint8_t* data, size_t size, const std::string& label, Content& out, std::string* error);
}  // namespace detail

}  // namespace zolt::nup
