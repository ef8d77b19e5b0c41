#include "services/profile.h"

#include <mutex>

#include "core/config.h"
#include "games/game.h"

namespace zolt::services {
namespace {

TitleProfile with_title_defaults() {
  TitleProfile p;
  if (auto* fill = game::info().title_defaults) fill(p);
  if (p.supported_languages == 0) p.supported_languages = 2;
  return p;
}

}  // namespace

uint64_t default_program_id() { return with_title_defaults().program_id; }

const TitleProfile& profile() {
  static std::mutex mu;
  static TitleProfile* built = nullptr;
  std::lock_guard g(mu);
  if (!built) {
    auto* p = new TitleProfile(with_title_defaults());
    p->program_id = static_cast<uint64_t>(config_get_int("title", "program_id", static_cast<int64_t>(p->program_id)));
    p->system_resource_size = static_cast<uint64_t>(
        config_get_int("title", "system_resource_size", static_cast<int64_t>(p->system_resource_size)));
    built = p;
  }
  return *built;
}

}  // namespace zolt::services
