/*
 * Binds command names to the release and installer functions. The long-running bodies read their
 * arguments first and then hand the work to ctx.blocking, while cancel_update only sets a flag on
 * state shared through the app.
 */
#include "update/update_commands.h"

#include "core/dispatch.h"
#include "update/installer.h"
#include "update/releases.h"

namespace launcher {

namespace {

using nlohmann::ordered_json;

// There are two layers of failure: the outer result fails when the blocking call itself does, and
// the inner value carries the installer's message.
CommandResult install(CommandContext& ctx, UpdateRequest request) {
  AppHandle& app = ctx.app;
  // The request is copied into the job, while app is held by reference and must outlive it.
  auto outcome = ctx.blocking([&app, request] { return run_update(app, request); });
  if (!outcome) return fail(outcome.error());
  // The installer answers none on success and its message otherwise.
  if (*outcome) return fail(**outcome);
  return ordered_json(nullptr);
}

}  // namespace

void install_update_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("get_releases", [](CommandContext& ctx) -> CommandResult {
    AppHandle& app = ctx.app;
    const bool refresh = ctx.args.opt_flag("refresh").value_or(false);
    return ctx.blocking([&app, refresh] { return get_releases(app, refresh); });
  });
  dispatcher.set_body("list_builds", [](CommandContext& ctx) -> CommandResult {
    AppHandle& app = ctx.app;
    const std::string channel = ctx.args.text("channel");
    const bool refresh = ctx.args.opt_flag("refresh").value_or(false);
    return ctx.blocking([&app, channel, refresh] { return list_builds(app, channel, refresh); });
  });
  dispatcher.set_body("install_update", [](CommandContext& ctx) -> CommandResult {
    return install(ctx, UpdateRequest{});
  });
  dispatcher.set_body("install_version", [](CommandContext& ctx) -> CommandResult {
    return install(ctx, UpdateRequest{ctx.args.text("tag"), is_testing_channel(ctx.args.text("channel")),
                                      ctx.args.flag("accepted")});
  });
  dispatcher.set_body("cancel_update", [](CommandContext& ctx) -> CommandResult {
    // Returns at once and does not wait for a running installation to stop.
    ctx.app.update()->cancel = true;
    return ordered_json(nullptr);
  });
}

}  // namespace launcher
