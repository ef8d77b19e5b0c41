// What the applet manager offers the rest of the runtime: the run's fixed
// operation mode and the software keyboard's prompt switch.
#pragma once

namespace zolt::services::amctl {

// 1 docked, 0 handheld; fixed for the whole run.
int docked();

}  // namespace zolt::services::amctl

namespace zolt::services::swkbdui {

// Whether a software-keyboard question goes to the player through the
// overlay; play mode sets it at start from its settings.
void enable_prompt(bool on);
bool prompt_enabled();

}  // namespace zolt::services::swkbdui
