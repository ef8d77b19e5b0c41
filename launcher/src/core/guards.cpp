/*
 * Decides whether work on the game folder may start, from flags and records that the commands
 * share. The two ensure functions only look and return an error text, while begin_shader_repack
 * also takes the busy flag and hands it to a RepackClaim, whose destructor gives it back.
 */
#include "core/guards.h"

#include "base/child.h"
#include "base/paths.h"
#include "core/app_handle.h"
#include "core/config.h"

namespace launcher {

Status ensure_no_update_installing(AppHandle& app) {
  if (app.update()->installing.load(std::memory_order_acquire)) {
    return fail("An update is being installed. Wait for it to finish.");
  }
  return {};
}

Status ensure_shaders_not_repacking(AppHandle& app) {
  // In one order with the import count (see begin_shader_repack).
  if (app.storage()->busy.load()) {
    return fail("The shader files are being repacked. Wait for it to finish, or stop it in Settings.");
  }
  return {};
}

RepackClaim::RepackClaim(std::filesystem::path game_dir, std::shared_ptr<StorageState> storage)
    : game_dir_(std::move(game_dir)), storage_(std::move(storage)) {}

// Moving empties the other claim's storage pointer, so its destructor leaves busy alone and the
// flag is cleared once, by the last holder.
RepackClaim::RepackClaim(RepackClaim&& other) noexcept
    : game_dir_(std::move(other.game_dir_)), storage_(std::move(other.storage_)) {}

RepackClaim::~RepackClaim() {
  if (storage_) storage_->busy.store(false, std::memory_order_release);
}

Result<RepackClaim> begin_shader_repack(AppHandle& app) {
  if (Status s = ensure_no_update_installing(app); !s) return fail(s.error());
  const bool setup_running =
      app.setup()->progress.with([](const SetupProgress& p) { return p.state == "running"; });
  if (setup_running) return fail("Setup is running. Wait for it to finish, or pause it first.");
  const char* game_running_text =
      "The game is running. Close it first: it reads the shader files while it runs.";
  const bool playing =
      app.play().status.with([](const GameStatus& s) { return s.state == "running"; });
  if (playing || game_process_running()) return fail(game_running_text);
  const std::shared_ptr<StorageState>& storage = app.storage();
  // The exchange tests and sets in one step: of two repacks starting together, one gets false and
  // goes on, the other gets true and is refused.
  if (storage->busy.exchange(true)) {
    return fail("The shader files are already being repacked.");
  }
  // Set before this look, as an import counts itself before it looks at
  // the flag: of a repack and an import starting together, one sees the other.
  if (app.setup()->imports.load() != 0) {
    // No RepackClaim exists yet, so the flag has to be cleared by hand on this path.
    storage->busy.store(false);
    return fail("A game package is being imported. Wait for it to finish.");
  }
  // Cleared only once busy is won; earlier, a refused start could wipe out the stop request meant
  // for the repack already running.
  storage->cancel.store(false, std::memory_order_release);
  const Config config = read_launcher_config(app);
  return RepackClaim(game_dir_from_config(config.game_dir), storage);
}

}  // namespace launcher
