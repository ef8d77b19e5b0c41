/*
 * Runs frame submissions on a worker thread, records a two-colour picture into an open frame, and
 * reads back the PNG and trace files that tests check. A frame is closed on the calling thread,
 * submitted on the worker and, if it captures, completed on the calling thread again. One mutex
 * guards the queue's state, and one condition variable serves both the worker waiting for jobs and
 * flush waiting for it to be idle.
 */
#include "guest/trace_file.h"
#include "renderer_kit.h"

#include <png.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "core/config.h"
#include "core/ftrace.h"

namespace zolt::rtest {

SubmitQueue::SubmitQueue() {
  thread_ = std::thread([this] {
    // The lock is held except while a job runs, so a job may push more jobs. It must not call
    // flush, which would wait on the job's own busy_ until the time limit.
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      // An empty queue gets past the wait only when stop_ is set, so jobs pushed before the
      // destructor still run.
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      // Set before the lock is released; otherwise flush could see an empty queue while the popped
      // job is still running.
      busy_ = true;
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      ++jobs_run;
      cv_.notify_all();
    }
  });
}

// The join waits for queued jobs too, so whatever they refer to must still exist here, unless the
// queue was flushed first.
SubmitQueue::~SubmitQueue() {
  {
    std::lock_guard hold(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SubmitQueue::end_frame(gfx::Renderer& r, gfx::Renderer::SubmitPrefix* prefix, std::atomic<int>* ok) {
  // Shared because the job may run after this function has returned. The renderer and `ok` are
  // held by reference and pointer, so the caller keeps them alive until the job is done.
  auto s = std::make_shared<gfx::Renderer::Submission>();
  // With no frame closed nothing is pushed, and `ok` keeps the value it had.
  if (!r.close_frame(prefix, s.get())) return;
  push([&r, s, ok] {
    const bool done = r.submit(*s);
    if (ok) ok->store(done ? 1 : 0);
  });
  if (!s->captures()) return;
  flush();
  r.complete(*s);
}

void SubmitQueue::push(std::function<void()> job) {
  std::lock_guard hold(mu_);
  jobs_.push_back(std::move(job));
  cv_.notify_all();
}

// A timeout is not reported: after ten seconds this returns with the job still running, so callers
// check the job's own result.
void SubmitQueue::flush() {
  std::unique_lock lock(mu_);
  ++flushes;
  cv_.wait_for(lock, std::chrono::seconds(10), [this] { return jobs_.empty() && !busy_; });
}

// The image must already be in the colour attachment layout, as no barrier is recorded here. Half
// the height is an integer division: at height 32, rows 0 to 15 get `top`.
void clear_frame(const gfx::FrameInfo& f, const VkClearColorValue& whole, const VkClearColorValue& top) {
  VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  colour.imageView = f.view;
  colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  colour.clearValue.color = whole;
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, f.extent};
  info.layerCount = 1;
  info.colorAttachmentCount = 1;
  info.pColorAttachments = &colour;
  vkCmdBeginRendering(f.cmd, &info);
  VkClearAttachment a{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
  a.clearValue.color = top;
  VkClearRect rect{{{0, 0}, {f.extent.width, f.extent.height / 2}}, 0, 1};
  vkCmdClearAttachments(f.cmd, 1, &a, 1, &rect);
  vkCmdEndRendering(f.cmd);
}

namespace {

Png read_from(FILE* f) {
  Png out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here. A fresh Png is returned, so half-read rows do not
  // reach the caller.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Png{};
  }
  png_init_io(png, f);
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.colour_type = png_get_color_type(png, info);
  const size_t row = png_get_rowbytes(png, info);
  out.bytes.resize(row * out.height);
  for (uint32_t y = 0; y < out.height; ++y) png_read_row(png, &out.bytes[y * row], nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  out.ok = true;
  return out;
}

}  // namespace

Png read_png(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Png{};
  Png p = read_from(f);
  std::fclose(f);
  return p;
}

// The process id keeps test runs side by side out of each other's files. The directory is not
// removed here.
std::string temp_dir(const char* name) {
  const char* t = std::getenv("TMPDIR");
  const std::filesystem::path p =
      std::filesystem::path(t ? t : "/tmp") / (std::string(name) + "_" + std::to_string(getpid()));
  std::filesystem::create_directories(p);
  return p.string();
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> trace_events(const std::string& path, const std::string& prefix) {
  std::vector<std::string> events;
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  for (const zolt::test::TraceEvent& e : zolt::test::read_trace(path))
    if (e.zone.rfind(prefix, 0) == 0) events.push_back(e.zone + " " + std::to_string(e.arg));
  return events;
}

bool start_trace(const std::string& path) {
  config_set("prof", "trace", path.c_str());
  ft::start_from_config();
  return ft::on();
}

// On timeout the events found so far are returned, so the caller's comparison shows which are
// absent. A count of 0 returns an empty list without reading the file.
std::vector<std::string> wait_trace_events(const std::string& path, const std::string& prefix, size_t count) {
  std::vector<std::string> got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = trace_events(path, prefix);
  }
  return got;
}

}  // namespace zolt::rtest
