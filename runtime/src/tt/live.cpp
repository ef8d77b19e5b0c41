// Live mode as the runner sees it: the abort and shot files at the start
// of a frame and the wait for new lines. The controller's file protocol is
// not built yet, so a live run ends with "error" once its script is done.
#include "core/log.h"
#include "tt/runner.h"
#include "tt/tt.h"

namespace zolt::tt::detail {

void Runner::live_files() {}

bool Runner::poll_live(uint64_t, const GameState&, bool) {
  logf(LogLevel::error, "tt", "live mode (%s) is not built into this runtime", live_path.c_str());
  finished = true;
  end_run(6, "error", "live mode is not available in this build");
  return false;
}

}  // namespace zolt::tt::detail
