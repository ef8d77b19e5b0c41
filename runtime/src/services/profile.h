// The title profile: the per-title answers of the emulated services, built
// once from built-in defaults, the game's title defaults and the settings.
#pragma once

#include <cstdint>
#include <string>

namespace zolt::services {

struct TitleProfile {
  uint64_t program_id = 0;
  std::string name;
  std::string display_version;
  uint32_t supported_languages = 0;
  uint64_t save_owner_id = 0;
  int64_t account_save_size = 0;
  int64_t account_save_journal = 0;
  int64_t device_save_size = 0;
  int64_t device_save_journal = 0;
  int64_t cache_save_size = 0;
  int64_t cache_save_journal = 0;
  uint64_t main_thread_stack = 1048576;
  int32_t main_thread_priority = 44;
  int32_t main_thread_core = 0;
  uint64_t system_resource_size = 0;
  uint32_t language = 1;
  int32_t region = 1;
  std::string firmware = "12.1.0";
  std::string nickname = "zolt";
  bool docked = true;
  std::string account_nickname = "Player";
  uint64_t uid[2] = {1, 0x7a6f6c7475736572ull};
};

// The process-wide profile, built on first use; callers only read it.
const TitleProfile& profile();
// The program id that the game's title defaults give; 0 without them.
uint64_t default_program_id();

}  // namespace zolt::services
