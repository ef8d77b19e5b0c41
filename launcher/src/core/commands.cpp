#include "core/commands.h"

#include <cstdlib>

#include "base/fsutil.h"
#include "base/text.h"
#include "core/config.h"
#include "core/dispatch.h"

namespace launcher {

namespace {

CommandResult get_config(CommandContext& ctx) { return to_json(read_launcher_config(ctx.app)); }

CommandResult save_config(CommandContext& ctx) {
  // The page sends the whole record it read, with its changes applied.
  if (Status s = write_launcher_config(ctx.app, ctx.args.config("config")); !s) return fail(s.error());
  return nlohmann::ordered_json(nullptr);
}

CommandResult test_report(CommandContext& ctx) {
  const char* eval_file = std::getenv("BRV_LAUNCHER_EVAL_FILE");
  if (!eval_file || !is_valid_utf8(eval_file)) return fail("not a test run");
  // Whole or not at all: the test reads the file as soon as it appears.
  if (Status s = write_file_atomic(std::string(eval_file) + ".out", ctx.args.text("text")); !s) {
    return fail(s.error());
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

void install_core_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("get_config", get_config);
  dispatcher.set_body("save_config", save_config);
  dispatcher.set_body("test_report", test_report);
}

}  // namespace launcher
