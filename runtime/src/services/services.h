// The service framework as the runtime core and the kernel see it: the
// registration of every service, and what the file-system service serves.
#pragma once

#include <cstdint>
#include <string>

namespace zolt::services {

// Registers every emulated console service with the IPC registry.
void register_all();

struct RomfsSummary {
  bool readable = false;
  std::string error;
  uint32_t file_count = 0;
  uint64_t total_bytes = 0;
};

// The game RomFS in use: its file count and size, or why it is unreadable.
RomfsSummary romfs_summary();
// [fs] romfs, default "game/romfs".
std::string romfs_dir();
// [fs] romfs_base, default empty: the base game's layer under an update.
std::string romfs_base_dir();
// [process] program_id when set, else [title] program_id over the game's default.
uint64_t program_id_now();

}  // namespace zolt::services
