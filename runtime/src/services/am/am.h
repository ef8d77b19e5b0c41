// What the applet manager offers the rest of the runtime: the run's fixed
// operation mode and the software keyboard's questions to the player.
#pragma once

#include <cstdint>
#include <string>

namespace zolt::services::amctl {

// 1 docked, 0 handheld; fixed for the whole run.
int docked();

}  // namespace zolt::services::amctl

namespace zolt::services::swkbdui {

// Whether a software-keyboard question goes to the player through the
// overlay; play mode sets it at start from its settings.
void enable_prompt(bool on);
bool prompt_enabled();

// One question for the player. Texts are UTF-8.
struct Request {
  std::string title;
  std::string header;
  std::string sub;
  std::string guide;
  std::string ok_text;        // the confirm key's label
  std::string initial;        // what the edit field starts with
  uint32_t max_length = 500;  // UTF-16 units
  uint32_t min_length = 0;    // the shortest text the player may confirm
  bool password = false;
};

// The one-slot mailbox the overlay polls: the waiting question's id (0 when
// none), its request copied to `request` when that is not null.
uint64_t pending(Request* request);
// Answers question `id` (confirmed with `text`, or cancelled); ignored
// unless `id` is the waiting question's.
void answer(uint64_t id, bool ok, const std::string& text);

}  // namespace zolt::services::swkbdui
