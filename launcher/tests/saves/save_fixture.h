// A game folder holding a save laid out as the runtime commits it:
// save/account/USER/{G00,S00,B00}, USER.meta and the commit side entries.
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "native/profiles.h"
#include "saves/import.h"
#include "test_util.h"

namespace launcher_test {

namespace fs = std::filesystem;

inline std::string default_user() { return *launcher::uid_user_dir_name(launcher::kDefaultAccountUid); }

// Sets a path's modification time to `seconds_ago` before now.
inline void age_path(const fs::path& path, std::time_t seconds_ago) {
  const std::time_t t = std::time(nullptr) - seconds_ago;
  struct utimbuf times{t, t};
  ::utime(path.c_str(), &times);
}

class SaveFixture {
 public:
  SaveFixture() { fs::create_directories(game); }

  fs::path account() const { return game / "save" / "account"; }
  fs::path save() const { return account() / user; }
  fs::path meta() const { return account() / (user + ".meta"); }

  // The three game files, each holding `tag` so that saves differ by it.
  void lay_save(const std::string& tag = "one") const {
    write_text(save() / "G00" / "HOLVEN.BIN", "holven " + tag);
    write_text(save() / "S00" / "WRAEK.BIN", "wraek " + tag);
    write_text(save() / "B00" / "HOLVEN.BIN", "backup " + tag);
    write_text(meta(), launcher::emulator_save_id_text(user));
  }

  void brv_ini(const std::string& text) const { write_text(game / "brv.ini", text); }

  TempDir dir;
  fs::path game = dir / "game";
  std::string user = default_user();
  ScopedEnv no_root{"ZOLT_FS_SAVE_DIR", nullptr};
};

}  // namespace launcher_test
