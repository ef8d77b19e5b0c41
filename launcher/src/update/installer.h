// The self-update installer: downloads a release's archive beside the
// application bundle, checks it against the release's checksum file, unpacks
// it, swaps the bundle under an undo journal and a crash marker, and starts
// the new launcher with --updated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sha256.h"
#include "base/version.h"
#include "core/states.h"

namespace launcher {

namespace fs = std::filesystem;

class AppHandle;

struct UpdateRequest {
  std::optional<std::string> tag;  // none: the update of the configured channel
  bool testing = false;
  bool accepted = false;  // the user confirmed a step back
};

// What the installer reaches outside itself; tests replace parts.
struct UpdateSeams {
  std::function<std::optional<fs::path>()> self_path;  // the app bundle
  std::function<fs::path()> base_dir;                  // the folder holding it
  std::function<Status(const fs::path& app, const fs::path& base)> restart;
  std::function<void()> hide_main_window;
  // Asks the window shell to end with this code.
  std::function<void(int code)> exit_app;
  // Called at each named step of the swap and the commit, and once the
  // start-up housekeeping has probed the lock (crash tests).
  std::function<void(std::string_view point)> step_point;
};
UpdateSeams update_seams();
void set_update_seams(UpdateSeams seams);
void reset_update_seams();

// The launcher build's own version text, sent with downloads.
inline constexpr std::string_view kLauncherBuildVersion = kLauncherVersion;

// An exclusive flock on the update folder's `lock`, held until closed.
class UpdateLock {
 public:
  UpdateLock() = default;
  explicit UpdateLock(int fd) : fd_(fd) {}
  UpdateLock(UpdateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UpdateLock& operator=(UpdateLock&&) = delete;
  UpdateLock(const UpdateLock&) = delete;
  ~UpdateLock() { close(); }
  void close();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates `lock` (0666) and takes the lock without waiting.
Result<UpdateLock> take_update_lock(const fs::path& lock);

struct ApplyJournal {
  std::vector<std::pair<fs::path, fs::path>> moves;  // {new path, former path}
  UpdateLock* lock = nullptr;
  fs::path folder;
};

// None, or why an update may not start now.
std::optional<std::string> check_update_allowed(AppHandle& app);

// The expected lower-case digest of `asset` in a checksum file.
std::optional<std::string> expected_digest(std::string_view checksum_text, std::string_view asset);

// Unpacks the release zip `archive` of `folder` into its `staged` folder,
// refusing entries that would land outside it and links that lead out of
// it; none, or the user-facing message.
std::optional<std::string> unpack_update(const fs::path& folder, std::string_view archive, const Flag& cancel);
Result<fs::path> find_staged_app(const fs::path& staged, std::string_view version);

// `report_apply` is called once the swap is in place.
Result<ApplyJournal> apply_update(const fs::path& new_bundle, const fs::path& target, const fs::path& folder,
                                  UpdateLock& lock, const std::function<void()>& report_apply);
std::optional<std::string> undo_apply(ApplyJournal& journal);
void commit_apply(ApplyJournal& journal);

// Streams the archive into `file` through a limit of size + 1 bytes, hashing
// it on the way; the byte count and digest, or the user-facing message.
Result<FileDigest> download_archive(std::string_view url, const fs::path& file, std::uint64_t size, const Flag& cancel,
                                   const std::function<void(std::uint64_t done)>& progress);

// Starts the new launcher with --updated, detached; here the bundle's
// executable stands in for /usr/bin/open.
Status restart_launcher(const fs::path& app, const fs::path& base);

// None on success (the launcher then exits), else the message.
std::optional<std::string> run_update(AppHandle& app, const UpdateRequest& request);

}  // namespace launcher
