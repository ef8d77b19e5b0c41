/*
 * Converts the module's controls defaults into the record type play mode reads, once, on the first
 * call. Two static vectors own the converted rows and the record points into them, so they must
 * live as long as it does.
 */
#include "games/brv/defaults.h"

#include <vector>

#include "games/brv/descriptor.h"
#include "play/game_tables.h"

namespace zolt::games::brv {

const game::GameDefaults& game_defaults_record() {
  // Built once from the module's own rows, so the text and the rows have one home.
  static const game::GameDefaults record = [] {
    const ControlsDefaults& c = controls_defaults();
    static std::vector<game::DefaultsAddition> additions;
    static std::vector<game::DefaultsChange> changes;
    for (uint32_t i = 0; i < c.addition_count; ++i) {
      const DefaultsAddition& a = c.additions[i];
      additions.push_back({static_cast<int32_t>(a.revision), static_cast<uint8_t>(a.layer), a.input,
                           static_cast<uint8_t>(a.action)});
    }
    for (uint32_t i = 0; i < c.change_count; ++i) {
      const DefaultsChange& d = c.changes[i];
      changes.push_back({static_cast<int32_t>(d.revision), d.section, d.key, d.old_value, d.new_value});
    }
    game::GameDefaults r;
    r.controls_text = c.text;
    r.defaults_revision = static_cast<int32_t>(c.revision);
    // Taken only after the loops have finished: a later push_back could move the rows and leave
    // this pointer dangling.
    r.additions = additions.data();
    r.addition_count = static_cast<int32_t>(additions.size());
    r.names = nullptr;
    r.changes = changes.data();
    r.change_count = static_cast<int32_t>(changes.size());
    return r;
  }();
  return record;
}

}  // namespace zolt::games::brv
