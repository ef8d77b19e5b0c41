// Fake application bundles on plain folders: a Korvane.app with Info.plist
// and a stand-in executable, beside the folder that holds it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_util.h"

namespace update_test {

namespace fs = std::filesystem;

// Korvane.app/Contents/{Info.plist, MacOS/korvane, Resources/tools/build/}; the
// executable writes its arguments to `record` when given one.
inline void make_bundle(const fs::path& app, const std::string& version, const fs::path& record = {}) {
  launcher_test::write_text(app / "Contents/Info.plist", "<plist>" + version + "</plist>");
  fs::create_directories(app / "Contents/Resources/tools/build");
  const fs::path exe = app / "Contents/MacOS/korvane";
  std::string script = "#!/bin/sh\n";
  if (!record.empty()) script += "echo \"$@\" > '" + record.string() + ".part' && mv '" + record.string() + ".part' '" + record.string() + "'\n";
  launcher_test::write_text(exe, script);
  ::chmod(exe.c_str(), 0755);
}

// The version the bundle at `app` holds, or "" when it is not a bundle.
inline std::string bundle_version(const fs::path& app) {
  const fs::path plist = app / "Contents/Info.plist";
  if (!fs::is_regular_file(plist)) return "";
  const std::string text = launcher_test::read_text(plist);
  return text.substr(7, text.size() - 15);
}

// Holds an exclusive lock on `lock` in a child process until destroyed.
class ForeignLock {
 public:
  explicit ForeignLock(const fs::path& lock) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT, 0666);
      ::flock(fd, LOCK_EX);
      (void)!::write(ready[1], "x", 1);
      ::sleep(30);
      ::_exit(0);
    }
    char c = 0;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~ForeignLock() { release(); }
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace update_test
