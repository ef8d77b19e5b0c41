// Checks that many commands share before they touch the game folder.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"

namespace launcher {

class AppHandle;
struct StorageState;

// "An update is being installed. Wait for it to finish." while one installs.
Status ensure_no_update_installing(AppHandle& app);

// "The shader files are being repacked. Wait for it to finish, or stop it in
// Settings." while a repack owns them.
Status ensure_shaders_not_repacking(AppHandle& app);

// Ownership of the shader files for one repack: StorageState.busy is set
// while a claim lives and cleared when it ends, whatever the outcome.
class RepackClaim {
 public:
  RepackClaim(std::filesystem::path game_dir, std::shared_ptr<StorageState> storage);
  RepackClaim(RepackClaim&& other) noexcept;
  RepackClaim& operator=(RepackClaim&&) = delete;
  RepackClaim(const RepackClaim&) = delete;
  ~RepackClaim();

  const std::filesystem::path& game_dir() const { return game_dir_; }
  const std::shared_ptr<StorageState>& storage() const { return storage_; }

 private:
  std::filesystem::path game_dir_;
  std::shared_ptr<StorageState> storage_;
};

// The start check of a shader repack: no update, no setup, no game running,
// no other repack and no import; then claims the files and clears the stop
// request.
Result<RepackClaim> begin_shader_repack(AppHandle& app);

}  // namespace launcher
