// What the renderer tests share: a submit queue standing in for the GPU
// core's submit thread, drawing a known picture into the open frame, and
// PNG files read with libpng directly.
#pragma once

#include <volk.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gfx/renderer.h"

namespace zolt::rtest {

// Runs each job once, in order, on a thread of its own; flush returns once
// every job handed so far has run (at most 10 s).
class SubmitQueue {
 public:
  SubmitQueue();
  ~SubmitQueue();
  // Closes the open frame and submits it from the queue's thread, as the GPU
  // core's submit thread does; a frame with a screenshot is flushed and
  // completed before this returns. `ok` gets the submission's result once
  // it has run.
  void end_frame(gfx::Renderer& r, gfx::Renderer::SubmitPrefix* prefix, std::atomic<int>* ok);
  void push(std::function<void()> job);
  void flush();
  int flushes = 0;
  int jobs_run = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Clears the whole frame to `whole`, then its top half to `top`.
void clear_frame(const gfx::FrameInfo& f, const VkClearColorValue& whole, const VkClearColorValue& top);

struct Png {
  bool ok = false;
  uint32_t width = 0, height = 0;
  int colour_type = -1;
  std::vector<uint8_t> bytes;  // the file's own rows
};
Png read_png(const std::string& path);

std::string temp_dir(const char* name);
bool file_exists(const std::string& path);

// The events of a frame-trace file whose zone name starts with `prefix`, in
// file order, each as "zone arg", the way a timeline tool reads them.
std::vector<std::string> trace_events(const std::string& path, const std::string& prefix);
// Turns the frame trace on into `path`; false when it did not start.
bool start_trace(const std::string& path);
// Waits up to 5 s (the trace is written once a second) for `count` events.
std::vector<std::string> wait_trace_events(const std::string& path, const std::string& prefix, size_t count);

}  // namespace zolt::rtest
