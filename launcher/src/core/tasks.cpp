/*
 * Runs posted jobs on threads that are started on demand, up to a limit, and end after a spell
 * without work. The queue, the counters and the thread list share one lock, which is released
 * while a job runs. A worker cannot join itself, so it leaves its id in finished_ for a later
 * post, or for shutdown, to clean up.
 */
#include "core/tasks.h"

#include <chrono>

namespace launcher {

namespace {
constexpr auto kIdleLinger = std::chrono::seconds(10);
}

TaskPool::TaskPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads ? max_threads : 1) {}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::join_finished() {
  for (const std::thread::id id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        it->join();  // it has left worker(), holding nothing
        threads_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
}

bool TaskPool::post(std::function<void()> job) {
  std::lock_guard guard(lock_);
  if (stopping_) return false;
  join_finished();
  jobs_.push_back(std::move(job));
  // A woken worker stays in idle_ until it has the lock again, so the queue length is compared
  // too: with one idle worker, a second quick post sees 1 against 2 and starts a thread.
  if (idle_ >= jobs_.size()) {
    wake_.notify_one();
  } else if (live_ < max_threads_) {
    ++live_;
    threads_.emplace_back([this] { worker(); });
  } else {
    wake_.notify_one();
  }
  return true;
}

void TaskPool::worker() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken =
          wake_.wait_for(guard, kIdleLinger, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woken) break;  // idle too long: the thread ends, a later job starts another
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    guard.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own failures; the pool goes on.
    }
    // Destroys the job's captures before the lock is taken again, so their destructors may post.
    job = nullptr;
    guard.lock();
  }
  --live_;
  finished_.push_back(std::this_thread::get_id());
  drained_.notify_all();
}

void TaskPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::unique_lock guard(lock_);
    stopping_ = true;
    wake_.notify_all();
    // Workers leave only once the queue is empty, so jobs already accepted still run before this
    // returns.
    drained_.wait(guard, [this] { return live_ == 0; });
    finished_.clear();
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::string failed_job_text(std::string_view job, std::string_view why) {
  return "task " + std::string(job) + " " + std::string(why);
}

}  // namespace launcher
