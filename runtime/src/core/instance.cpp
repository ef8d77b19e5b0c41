#include "core/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "gamelock/gamelock.h"

namespace zolt::detail {
namespace {

constexpr std::chrono::milliseconds kSweepHold{250};

int open_lock(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// A sweeper deletes a file only while it holds its lock, so a lock taken on
// a file that is no longer at its path was taken on a deleted file.
bool still_at_path(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

std::string instance_lock_folder() {
  const std::string dir = gamelock::lock_folder(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return {};
  // Another user's folder, or one open to others, could hold or fake our locks.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) return {};
  return dir + "/";
}

InstanceLock take_instance_lock(const std::string& lock_folder, const std::string& name, std::string* error) {
  const std::string path = lock_folder + gamelock::lock_file_name(name);
  // A few rounds: each lost one is a sweeper deleting a file between our
  // open and our lock.
  for (int round = 0; round < 8; ++round) {
    const int fd = open_lock(path);
    if (fd < 0) {
      if (error) *error = path + ": " + std::strerror(errno);
      return InstanceLock::unavailable;
    }
    // Another copy's sweep holds an ended run's file only until it deletes
    // it, so a held file still at its path after a while is a running copy.
    const auto give_up = std::chrono::steady_clock::now() + kSweepHold;
    bool locked = false;
    while (!(locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0)) {
      const int err = errno;
      if (err != EWOULDBLOCK) {
        ::close(fd);
        if (error) *error = path + ": " + std::strerror(err);
        return InstanceLock::unavailable;
      }
      if (!still_at_path(fd, path)) break;
      if (std::chrono::steady_clock::now() >= give_up) {
        ::close(fd);
        return InstanceLock::already_running;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (locked && still_at_path(fd, path)) return InstanceLock::taken;  // the descriptor stays open until the process ends
    ::close(fd);
  }
  if (error) *error = path + ": the lock file keeps being replaced";
  return InstanceLock::unavailable;
}

void sweep_instance_locks(const std::string& lock_folder) {
  DIR* dir = ::opendir(lock_folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string file = entry->d_name;
    if (file.size() <= gamelock::kLockSuffix.size() || !file.ends_with(gamelock::kLockSuffix)) continue;
    const std::string path = lock_folder + file;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_at_path(fd, path)) ::unlink(path.c_str());
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace zolt::detail
