#include "tt/runner.h"

#include <atomic>

#include "core/config.h"

namespace zolt::tt::detail {
namespace {

std::atomic<Runner::LoadStandIn> g_stand_in{nullptr};

}  // namespace

bool Runner::load(const std::string& path, const RegionTable* table, std::string* error) {
  steps.clear();
  source = path;
  step_index = 0;
  finished = false;
  uses_keys = false;
  fail_line = 0;
  regions = table;
  live_path = config_get_str("test", "live", "");
  if (const LoadStandIn stand_in = g_stand_in.load()) return stand_in(*this, path, error);
  if (error) *error = path + ": test scripts cannot be run by this build (the script runner is not built yet)";
  return false;
}

void Runner::frame(uint64_t, const GameState&, bool, Ctx*) {}

PadFrame Runner::pad() const { return PadFrame{}; }

void Runner::set_load_stand_in(LoadStandIn load) { g_stand_in.store(load); }

}  // namespace zolt::tt::detail
