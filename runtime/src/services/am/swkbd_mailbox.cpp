// The one-slot mailbox between the software keyboard's prompt threads and
// the overlay: one question waits at a time, later askers queue on the
// mutex, and each answer reaches only the question it was meant for.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "services/am/swkbd.h"

namespace zolt::services::swkbdui {
namespace {

// The asker's own record of its answer, so that a question posted after it
// cannot overwrite what it gets.
struct Answer {
  bool done = false;
  bool ok = false;
  std::string text;
};

struct Question {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t waiting = 0;  // 0: the slot is free
  uint64_t next = 1;
  Request request;
  Answer* answer = nullptr;  // the waiting question's
  Asker* asker = nullptr;    // the waiting question's, may be null
};

// Never destroyed: prompt threads may still wait in it when the process ends.
Question& mailbox() {
  static Question* const q = new Question;
  return *q;
}

// Frees the slot with `ok` and `text` for the waiting question.
void settle(Question& q, bool ok, const std::string& text) {
  q.answer->ok = ok;
  q.answer->text = ok ? text : std::string();
  q.answer->done = true;
  q.waiting = 0;
  q.answer = nullptr;
  q.asker = nullptr;
  q.cv.notify_all();
}

}  // namespace

bool ask(const Request& request, std::string* text, Asker* asker) {
  Question& q = mailbox();
  std::unique_lock lock(q.mu);
  auto withdrawn = [asker] { return asker && asker->withdrawn; };
  q.cv.wait(lock, [&] { return q.waiting == 0 || withdrawn(); });
  if (withdrawn()) return false;
  Answer mine;
  q.waiting = q.next++;
  q.request = request;
  q.answer = &mine;
  q.asker = asker;
  q.cv.wait(lock, [&] { return mine.done; });
  if (mine.ok) *text = std::move(mine.text);
  return mine.ok;
}

void withdraw(Asker& asker) {
  Question& q = mailbox();
  std::lock_guard lock(q.mu);
  asker.withdrawn = true;
  if (q.waiting != 0 && q.asker == &asker) settle(q, false, {});
  q.cv.notify_all();
}

uint64_t pending(Request* request) {
  Question& q = mailbox();
  std::lock_guard lock(q.mu);
  if (request && q.waiting != 0) *request = q.request;
  return q.waiting;
}

void answer(uint64_t id, bool ok, const std::string& text) {
  Question& q = mailbox();
  std::lock_guard lock(q.mu);
  if (id == 0 || id != q.waiting) return;
  settle(q, ok, text);
}

}  // namespace zolt::services::swkbdui
