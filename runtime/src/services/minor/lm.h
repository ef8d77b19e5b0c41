// The guest log ("lm"): the game's log packets put back together into
// whole messages, each written as one line of the runtime log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::minor {

// "lm": OpenLogger makes a logger with a message state of its own.
std::shared_ptr<ipc::Service> make_lm();

// A printable copy: CR and LF as \r and \n, other control bytes but tab as
// '.', bytes from 0x20 up kept; trailing spaces and tabs removed.
std::string clean(std::string_view text);

}  // namespace zolt::services::minor
