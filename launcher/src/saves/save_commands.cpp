/*
 * Binds command names to the save tools and turns what they return into JSON for the caller.
 * Bodies that need the game folder look it up on each call through configured_game_dir, and the
 * direct ones then hand the disk work to ctx.blocking with the paths captured by value. Restore
 * and import go through their own command functions, which receive the app handle. A failed Result
 * becomes the command's failure with its error text unchanged.
 */
#include "saves/save_commands.h"

#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "saves/backups.h"
#include "saves/icloud.h"
#include "saves/import.h"
#include "saves/restore.h"

namespace launcher {

namespace {

using nlohmann::ordered_json;

fs::path configured_game_dir(AppHandle& app) { return game_dir_from_config(read_launcher_config(app).game_dir); }

// The entry is dereferenced for made alone, so make_backup has to fill it for that outcome. The
// no_save case breaks out to the shared return at the end.
ordered_json outcome_json(const BackupOutcome& outcome) {
  switch (outcome.what) {
    case BackupOutcome::What::made:
      return ordered_json{{"result", "made"}, {"entry", to_json(*outcome.entry)}};
    case BackupOutcome::What::unchanged:
      return ordered_json{{"result", "unchanged"}};
    case BackupOutcome::What::no_save:
      break;
  }
  return ordered_json{{"result", "no_save"}};
}

ordered_json status_json(const fs::path& game_dir) {
  const BackupSettings settings = backup_settings(game_dir);
  const std::vector<BackupEntry> backups = list_active_backups(game_dir);
  std::uint64_t bytes = 0;
  for (const BackupEntry& e : backups) bytes += e.bytes;
  ordered_json out;
  out["settings"] = ordered_json{
      {"minutes", settings.interval_minutes}, {"keep", settings.keep}, {"on_exit", settings.on_exit}};
  out["count"] = backups.size();
  out["bytes"] = bytes;
  // The front of the list is reported as the last backup, which holds as long as
  // list_active_backups puts the newest first. With no backups the key is still present, as null.
  out["last"] = backups.empty() ? ordered_json(nullptr) : to_json(backups.front());
  return out;
}

}  // namespace

void install_save_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("backup_status", [](CommandContext& ctx) -> CommandResult {
    return ctx.blocking([dir = configured_game_dir(ctx.app)] { return status_json(dir); });
  });
  dispatcher.set_body("backup_list", [](CommandContext& ctx) -> CommandResult {
    return ctx.blocking([dir = configured_game_dir(ctx.app)] {
      ordered_json out = ordered_json::array();
      for (const BackupEntry& e : list_active_backups(dir)) out.push_back(to_json(e));
      return out;
    });
  });
  dispatcher.set_body("backup_now", [](CommandContext& ctx) -> CommandResult {
    auto made = ctx.blocking([dir = configured_game_dir(ctx.app)] { return make_backup(dir, "manual"); });
    // Two layers can fail: the outer Result tells whether the blocking call ran, the inner one
    // whether make_backup succeeded. Both are checked before the outcome is read.
    if (!made) return fail(made.error());
    if (!*made) return fail(made->error());
    return outcome_json(made->value());
  });
  dispatcher.set_body("backup_restore", [](CommandContext& ctx) -> CommandResult {
    auto restored = backup_restore_command(ctx.app, ctx.args.text("name"));
    if (!restored) return fail(restored.error());
    return to_json(*restored);
  });
  dispatcher.set_body("icloud_status", [](CommandContext& ctx) -> CommandResult {
    const fs::path game_dir = configured_game_dir(ctx.app);
    // Without a settings folder the sync reads as switched off.
    auto path = launcher_config_path(ctx.app);
    return ctx.blocking([game_dir, json = path ? *path : fs::path()] { return to_json(icloud_status(game_dir, json)); });
  });
  dispatcher.set_body("save_sources", [](CommandContext&) -> CommandResult {
    return to_json(find_save_sources());
  });
  dispatcher.set_body("import_save", [](CommandContext& ctx) -> CommandResult {
    auto imported = import_save_command(ctx.app, ctx.args.opt_text("source"));
    if (!imported) return fail(imported.error());
    return to_json(*imported);
  });
}

}  // namespace launcher
