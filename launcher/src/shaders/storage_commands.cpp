/*
 * Connects the page's shader storage commands to the functions that work on the files. Packing and
 * unpacking first take a repack claim, then do their work through ctx.blocking while progress goes
 * out as events. The commands meet in the app's StorageState: cancelling sets its cancel flag,
 * which the pack and unpack bodies are given to watch, and the status answer reads its busy flag.
 */
#include "shaders/storage_commands.h"

#include "base/paths.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/guards.h"
#include "core/states.h"

namespace launcher {

namespace {

// The callback holds `app` by reference, so it must not outlive the handle; both uses below keep
// it within one blocking call.
StorageProgress progress_events(AppHandle& app) {
  return [&app](std::string_view kind, std::uint64_t done, std::uint64_t total) {
    emit_event(app, kShaderStorageProgressEvent, to_json(ShaderStorageProgress{std::string(kind), done, total}));
  };
}

}  // namespace

void install_shader_storage_commands(Dispatcher& dispatcher, StorageCommandHost host) {
  dispatcher.set_body("shader_storage", [](CommandContext& ctx) -> CommandResult {
    const fs::path game_dir = game_dir_from_config(read_launcher_config(ctx.app).game_dir);
    const bool running = ctx.app.storage()->busy.load();
    auto status = ctx.blocking([game_dir] { return shader_storage_status(game_dir); });
    if (!status) return fail(status.error());
    // shader_storage_status gets only the folder, so `running` is filled in here from the flag
    // read before the scan.
    status->running = running;
    return to_json(*status);
  });
  dispatcher.set_body("compact_shaders", [host](CommandContext& ctx) -> CommandResult {
    Result<RepackClaim> claim = begin_shader_repack(ctx.app);
    if (!claim) return fail(claim.error());
    const fs::path game_dir = claim->game_dir();
    const std::shared_ptr<StorageState> storage = claim->storage();
    AppHandle& app = ctx.app;
    auto done = ctx.blocking([&] {
      const LogHandle log = host.setup_log ? host.setup_log(game_dir) : LogHandle();
      return compact_shaders_body(game_dir, storage->cancel, log, host.storage, progress_events(app));
    });
    // Two layers can fail: `done` tells whether the blocking call delivered a result, `*done`
    // whether the packing itself succeeded.
    if (!done) return fail(done.error());
    if (!*done) return fail(done->error());
    return to_json(done->value());
  });
  dispatcher.set_body("expand_shaders", [host](CommandContext& ctx) -> CommandResult {
    Result<RepackClaim> claim = begin_shader_repack(ctx.app);
    if (!claim) return fail(claim.error());
    const fs::path game_dir = claim->game_dir();
    const std::shared_ptr<StorageState> storage = claim->storage();
    AppHandle& app = ctx.app;
    auto done = ctx.blocking(
        [&] { return expand_shaders_body(game_dir, storage->cancel, host.storage, progress_events(app)); });
    if (!done) return fail(done.error());
    if (!*done) return fail(done->error());
    // A stopped run is no error: the page gets false, and true when everything was unpacked.
    return nlohmann::ordered_json(done->value());
  });
  dispatcher.set_body("cancel_shader_storage", [](CommandContext& ctx) -> CommandResult {
    // Only raises the flag and answers at once, without waiting for the running body to stop.
    ctx.app.storage()->cancel.store(true);
    return nlohmann::ordered_json(nullptr);
  });
  dispatcher.set_body("fetch_dlss", [](CommandContext& ctx) -> CommandResult {
    if (Status s = ensure_no_update_installing(ctx.app); !s) return fail(s.error());
    const Status status = fetch_dlss();
    return fail(status.error());
  });
}

}  // namespace launcher
