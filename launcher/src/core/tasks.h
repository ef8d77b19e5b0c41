// The launcher's task runtime: a pool of worker threads for spawned commands
// and a larger pool for their blocking work. Both grow on demand up to a
// limit and let idle threads go.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace launcher {

class TaskPool {
 public:
  TaskPool(std::string name, std::size_t max_threads);
  ~TaskPool();  // runs what was queued, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a job; false once the pool is shutting down.
  bool post(std::function<void()> job);

  // Stops taking jobs, finishes the queued ones and joins the threads.
  void shutdown();

  const std::string& name() const { return name_; }

 private:
  void worker();
  void join_finished();  // with lock_ held

  std::string name_;
  std::size_t max_threads_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // ended threads not yet joined
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

// Text of a blocking job that failed, naming the job.
std::string failed_job_text(std::string_view job, std::string_view why);

// Runs `fn` as one job on `pool` and waits for it. A job that throws gives
// the failed-job text; so does a pool that no longer takes jobs.
template <class F>
auto run_blocking(TaskPool& pool, std::string_view job, F&& fn)
    -> Result<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(fn));
  std::future<T> done = task->get_future();
  if (!pool.post([task] { (*task)(); })) return fail(failed_job_text(job, "was cancelled"));
  try {
    return done.get();
  } catch (const std::exception& e) {
    return fail(failed_job_text(job, std::string("panicked: ") + e.what()));
  } catch (...) {
    return fail(failed_job_text(job, "panicked"));
  }
}

}  // namespace launcher
