// The parts of the shell that do not touch GTK.
#include <atomic>

#include "shell/shell.h"

namespace launcher::shell {

struct Reply::State {
  explicit State(Settle s) : settle(std::move(s)) {}
  ~State() {
    // Runs when the last copy of the Reply is gone. The exchange sets the flag and tells whether
    // it was already set, so an answered call is not rejected afterwards.
    if (!settled.exchange(true) && settle) settle(false, Json("the command ended without an answer"));
  }
  Settle settle;
  std::atomic<bool> settled{false};
};

Reply::Reply(Settle settle) : state_(std::make_shared<State>(std::move(settle))) {}

void Reply::resolve(Json value) const {
  if (state_ && !state_->settled.exchange(true) && state_->settle) {
    state_->settle(true, std::move(value));
  }
}

void Reply::reject(std::string text) const {
  if (state_ && !state_->settled.exchange(true) && state_->settle) {
    state_->settle(false, Json(std::move(text)));
  }
}

// A default-constructed Reply has no state and counts as settled; resolve and reject do nothing on
// it.
bool Reply::settled() const { return !state_ || state_->settled.load(); }

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace launcher::shell
