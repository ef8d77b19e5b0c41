/*
 * Answers the page's commands for the ini settings, the player profiles and repair. A body takes
 * its arguments from the command context, hands them to the profile, repair or ini functions, and
 * turns the result into JSON or the error into a failed answer. Profile changes share one helper
 * that asks first whether profiles may be changed, while the reading commands skip that question.
 * No state is kept here between commands.
 */
#include "native/cmd_settings.h"

#include <string_view>

#include "base/paths.h"
#include "base/text.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "native/profiles.h"
#include "native/repair.h"

namespace launcher {

namespace {

using nlohmann::ordered_json;

// Asks for the config at each call and keeps no copy, so a changed game folder counts from the
// next command on.
fs::path current_game_dir(CommandContext& ctx) {
  return game_dir_from_config(read_launcher_config(ctx.app).game_dir);
}

// Runs `change` on the game folder's profiles once they may be changed, and
// answers with the store it leaves.
template <typename Change>
CommandResult change_profiles(CommandContext& ctx, const Change& change) {
  // This check also yields the folder, so `change` cannot get a path to write to without passing
  // it. While the game runs or an update is being installed, `change` is not called.
  auto game_dir = ensure_profiles_changeable(ctx.app);
  if (!game_dir) return fail(game_dir.error());
  // `change` returns the whole store, so the page can redraw its full list from one answer.
  const Result<ProfileStore> store = change(*game_dir);
  if (!store) return fail(store.error());
  return to_json(*store);
}

CommandResult read_settings(CommandContext& ctx) {
  return to_json(read_settings_files(current_game_dir(ctx)));
}

CommandResult write_settings(CommandContext& ctx) {
  const std::vector<Edit>& edits = ctx.args.edits("edits");
  // The page's edits reach the ini files as text: a name that could start a
  // new line, section or key would change other settings than the one asked.
  if (auto problem = settings_edits_problem(edits)) return fail(*problem);
  // Reached only when the entire list passed: one bad edit refuses them all before a file is
  // touched.
  if (Status s = write_settings_files(current_game_dir(ctx), edits); !s) return fail(s.error());
  return ordered_json(nullptr);
}

// Has no error path: without a usable profiles.json, load_profiles answers with one profile
// derived from brv.ini, and writes nothing.
CommandResult profiles_list(CommandContext& ctx) {
  return to_json(load_profiles(current_game_dir(ctx)));
}

CommandResult profile_add(CommandContext& ctx) {
  return change_profiles(ctx, [&](const fs::path& dir) { return add_profile(dir, ctx.args.text("name")); });
}

CommandResult profile_rename(CommandContext& ctx) {
  return change_profiles(ctx, [&](const fs::path& dir) {
    return rename_profile(dir, ctx.args.text("id"), ctx.args.text("name"));
  });
}

CommandResult profile_remove(CommandContext& ctx) {
  return change_profiles(ctx, [&](const fs::path& dir) { return remove_profile(dir, ctx.args.text("id")); });
}

CommandResult profile_select(CommandContext& ctx) {
  return change_profiles(ctx, [&](const fs::path& dir) { return select_profile(dir, ctx.args.text("id")); });
}

// The plan is not kept. repair_apply receives the action and group lists again, not the plan shown
// here.
CommandResult repair_plan(CommandContext& ctx) {
  auto dirs = repair_dirs(ctx.app);
  if (!dirs) return fail(dirs.error());
  auto plan = build_repair_plan(dirs->game_dir, dirs->config_dir, ctx.args.texts("actions"),
                                ctx.args.opt_texts("groups"));
  if (!plan) return fail(plan.error());
  return plan_to_json(*plan);
}

// The setup state must exist before this runs, because `setup()` is dereferenced to pass it on.
CommandResult repair_apply(CommandContext& ctx) {
  auto result = apply_repair_plan(ctx.app, ctx.app.play(), *ctx.app.setup(),
                                  ctx.args.texts("actions"), ctx.args.opt_texts("groups"));
  if (!result) return fail(result.error());
  return to_json(*result);
}

CommandResult repair_undo(CommandContext& ctx) {
  auto result = undo_last_repair(ctx.app, ctx.app.play(), *ctx.app.setup());
  if (!result) return fail(result.error());
  return to_json(*result);
}

CommandResult repair_last(CommandContext& ctx) {
  auto last = last_repair(ctx.app);
  if (!last) return fail(last.error());
  // Two layers: a failed result is an error, while a good result holding nothing means there is no
  // last repair and answers null.
  if (!*last) return ordered_json(nullptr);
  return to_json(**last);
}

}  // namespace

// Stops at the first problem, so later edits go unreported. An empty list has no problem.
std::optional<std::string> settings_edits_problem(const std::vector<Edit>& edits) {
  for (const Edit& edit : edits) {
    if (!settings_file_path(edit.file)) {
      return "There is no settings file called '" + utf8_lossy(edit.file) + "'.";
    }
    // find_first_of matches any one of these characters, not the whole string: for the key "vol=2"
    // it returns 3 instead of npos, and the edit is refused.
    const std::string_view forbidden = "\r\n=]";
    if (edit.section.find_first_of(forbidden) != std::string::npos ||
        edit.key.find_first_of(forbidden) != std::string::npos) {
      return "The setting " + utf8_lossy(edit.section) + "." + utf8_lossy(edit.key) +
             " cannot be saved: a section or key name cannot hold a line break, \"=\" or \"]\".";
    }
  }
  return std::nullopt;
}

// The bodies are local to this file, so this registration is how the rest of the program reaches
// them.
void install_settings_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("read_settings", read_settings);
  dispatcher.set_body("write_settings", write_settings);
  dispatcher.set_body("profiles_list", profiles_list);
  dispatcher.set_body("profile_add", profile_add);
  dispatcher.set_body("profile_rename", profile_rename);
  dispatcher.set_body("profile_remove", profile_remove);
  dispatcher.set_body("profile_select", profile_select);
  dispatcher.set_body("repair_plan", repair_plan);
  dispatcher.set_body("repair_apply", repair_apply);
  dispatcher.set_body("repair_undo", repair_undo);
  dispatcher.set_body("repair_last", repair_last);
}

}  // namespace launcher
