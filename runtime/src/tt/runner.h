// The script runner as the harness core sees it: loaded once at start,
// stepped once per harness frame, asked for the frame's pad. The script
// language and the runner's statements are not built yet, so `load`
// refuses every script and a scripted run ends at start with "error".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tt/input_trace.h"

struct Ctx;

namespace zolt::tt {

struct GameState;
class RegionTable;

struct Step {
  int32_t kind = 0;
  int32_t line = 0;
  std::string text;
};

struct Script {
  std::vector<Step> steps;
  std::string source;
};

namespace detail {

class Runner : public Script {
 public:
  uint64_t step_index = 0;
  bool finished = false;
  bool uses_keys = false;
  int32_t fail_line = 0;
  std::string live_path;
  const RegionTable* regions = nullptr;

  bool load(const std::string& path, const RegionTable* regions, std::string* error);
  void frame(uint64_t frame, const GameState& state, bool state_ok, Ctx* ctx);
  PadFrame pad() const;

  // For tests of the harness core until the runner is built: a loader that
  // accepts the script in place of the refusal (null restores it).
  using LoadStandIn = bool (*)(Runner& runner, const std::string& path, std::string* error);
  static void set_load_stand_in(LoadStandIn load);
};

}  // namespace detail
}  // namespace zolt::tt
