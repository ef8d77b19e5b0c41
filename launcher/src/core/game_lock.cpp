#include "core/game_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/paths.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/events.h"
#include "core/states.h"
#include "gamelock/gamelock.h"

namespace launcher {

namespace fs = std::filesystem;

bool game_folder_in_use(const fs::path& game_dir) {
  const fs::path path =
      fs::path(gamelock::lock_folder(::getuid())) / gamelock::game_folder_lock_file(game_dir.string());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A shared hold, given back at once: a game starting meanwhile waits for
  // its own lock a while before it gives up, so this never turns it away.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

GameStatus current_game_status(AppHandle& app) {
  GameStatus status = app.play().status.copy();
  if (status.state == "running") return status;
  // Setup's own shader preparation holds the folder while it runs.
  if (app.setup()->progress.copy().state == "running") return status;
  if (!game_folder_in_use(game_dir_from_config(read_launcher_config(app).game_dir))) return status;
  GameStatus elsewhere;
  elsewhere.state = "running";
  elsewhere.message = std::string(kRunningElsewhereText);
  return elsewhere;
}

}  // namespace launcher
