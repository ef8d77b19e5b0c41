// The one process-wide record of the file-system service, shared by every
// session of "fsp-srv": built RomFS images, open writable saves and the
// save-data ids handed to the game.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zolt::services::fs {

class RomfsImage;
class Volume;

struct FsState {
  // Taken before any volume's own mutex.
  std::mutex mutex;
  std::shared_ptr<RomfsImage> rom_image;
  bool rom_failed = false;
  std::string rom_error;
  // A failed build is kept as null: it is not tried again.
  std::map<uint64_t, std::shared_ptr<RomfsImage>> addon_images;
  std::map<std::string, std::weak_ptr<Volume>> open_saves;
  std::map<uint64_t, std::string> save_ids;
};

// Created on first use, lives until the process exits.
FsState& fs_state();

}  // namespace zolt::services::fs
