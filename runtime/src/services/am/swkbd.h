// The software keyboard's side of the mailbox: its prompt threads ask the
// player there, and an applet that ends withdraws the question it asks.
#pragma once

#include <string>

#include "services/am/am.h"

namespace zolt::services::swkbdui {

// One keyboard applet's questions; `withdrawn` is read and written under
// the mailbox's mutex, and stays set once set.
struct Asker {
  bool withdrawn = false;
};

// Blocks until the slot is free, posts `request`, then blocks until it is
// answered; the answer's text goes to `*text` when confirmed. A question
// of a withdrawn `asker` (given or not) ends unanswered, returning false.
bool ask(const Request& request, std::string* text, Asker* asker = nullptr);
// Ends `asker`'s question, posted or waiting for the slot, and every later
// one; the slot is free at once.
void withdraw(Asker& asker);

}  // namespace zolt::services::swkbdui
