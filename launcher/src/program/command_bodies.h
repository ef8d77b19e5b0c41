// Every command body the launcher has, installed into one dispatcher.
#pragma once

namespace launcher {

class Dispatcher;

void install_command_bodies(Dispatcher& dispatcher);

}  // namespace launcher
