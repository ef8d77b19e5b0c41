// Screenshots: the request from any thread, the read-back inside the frame,
// the conversion to RGBA8 (HDR through the capture analysis, with its heat
// map and float map beside the file) and the detached PNG writers.
#include <chrono>
#include <memory>
#include <system_error>
#include <cstring>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/png_file.h"
#include "gfx/extras_state.h"
#include "gfx/hdr_capture.h"
#include "gfx/renderer_impl.h"

namespace zolt::gfx {
namespace {

// A request stores a path and raises a flag under capture_mu; begin_capture then supplies the
// read-back buffer for the frame, and finish_capture turns its bytes into RGBA8 once the frame is
// done. The request stays raised until finish_capture takes it, so a failed allocation or a failed
// frame leaves it for a later one. g_png_writes ties the steps together: it goes up at the request
// and comes down when the file is finished or the request is dropped.
constexpr const char* kScreenshotTag = "gfx";

// Stem for the files written beside an HDR screenshot: "a.png" gives "a", hence "a.hdrmap.png" and
// "a.pfm". The match is case-sensitive, and a path that is just ".png" is returned whole so the
// stem is not empty.
std::string base_name(const std::string& path) {
  const std::string png = ".png";
  if (path.size() > 4 && path.compare(path.size() - 4, 4, png) == 0) return path.substr(0, path.size() - 4);
  return path;
}

}  // namespace

std::atomic<int> g_png_writes{0};

namespace {

// The word is loaded little-endian, so blue is the low byte: 0x80112233 becomes 0xFF332211, in
// memory 11 22 33 FF.
inline uint32_t bgra_to_rgba(uint32_t w) {
  return (w & 0x0000FF00u) | ((w >> 16) & 0xFFu) | ((w & 0xFFu) << 16) | 0xFF000000u;
}

// Blocks of a fixed 16 words, which the compiler turns into vector shifts and masks.
template <uint32_t (*Fn)(uint32_t)>
void convert_words(uint8_t* p, uint64_t count) {
  // `count` is in pixels, not bytes. For 35 pixels two blocks cover 32 and the tail loop does the
  // last 3; memcpy keeps the word access valid for any alignment of `p`.
  constexpr uint64_t kBlock = 16;
  uint64_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    uint32_t w[kBlock];
    std::memcpy(w, p + i * 4, sizeof(w));
    for (uint64_t k = 0; k < kBlock; ++k) w[k] = Fn(w[k]);
    std::memcpy(p + i * 4, w, sizeof(w));
  }
  for (; i < count; ++i) {
    uint32_t w;
    std::memcpy(&w, p + i * 4, 4);
    w = Fn(w);
    std::memcpy(p + i * 4, &w, 4);
  }
}

inline uint32_t opaque(uint32_t w) { return w | 0xFF000000u; }

}  // namespace

void detail::sdr_to_rgba(uint8_t* p, uint64_t count, VkFormat format) {
  if (format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB)
    convert_words<bgra_to_rgba>(p, count);
  else
    convert_words<opaque>(p, count);
}

// Pending requests count too, so calling this on the render thread with one outstanding sits out
// the full limit. It returns no result: after a timeout files may still be unfinished.
void wait_screenshot_writes() {
  for (int i = 0; i < 1500 && g_png_writes.load(std::memory_order_acquire) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool save_png_rgba(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height) {
  std::string error;
  if (png_write(path, rgba, width, height, PngAlpha::keep, &error)) return true;
  logf(LogLevel::error, kScreenshotTag, "could not write %s: %s", path.c_str(), error.c_str());
  return false;
}

bool load_png_rgba(const std::string& path, std::vector<uint8_t>* out, uint32_t* width, uint32_t* height) {
  return png_read(path, out, width, height, nullptr);
}

void Renderer::request_screenshot(const std::string& path) {
  if (!impl_) return;
  Impl& m = *impl_;
  if (!m.can_copy.load(std::memory_order_acquire)) {
    logf(LogLevel::error, kScreenshotTag, "screenshot refused: the swapchain's images cannot be copied on this surface");
    return;
  }
  std::lock_guard hold(m.capture_mu);
  // The count is of files to come: a request replaced while pending gives its place to this one.
  const bool replaces = m.capture_requested.load(std::memory_order_relaxed) && !m.capture_path.empty();
  // First request with a path: +1. "a.png" replaced by "b.png": 0. "a.png" replaced by an empty
  // path: -1, since that file will not be written.
  g_png_writes.fetch_add((path.empty() ? 0 : 1) - (replaces ? 1 : 0), std::memory_order_acq_rel);
  m.capture_path = path;
  m.capture_requested.store(true, std::memory_order_release);
}

bool Renderer::capture_pending() const { return impl_ && impl_->capture_requested.load(std::memory_order_acquire); }

// False means no copy is recorded for this frame; on true the caller owns the buffer and hands it
// to finish_capture.
bool Renderer::Impl::begin_capture(Buffer* out, uint32_t* bytes_per_pixel) {
  if (!can_copy) {
    // The surface changed under a pending request: it can never complete.
    std::lock_guard hold(capture_mu);
    if (!capture_path.empty()) g_png_writes.fetch_sub(1, std::memory_order_acq_rel);
    capture_path.clear();
    capture_requested.store(false, std::memory_order_release);
    logf(LogLevel::error, kScreenshotTag, "screenshot dropped: the swapchain's images cannot be copied on this surface");
    return false;
  }
  *bytes_per_pixel = format == VK_FORMAT_R16G16B16A16_SFLOAT ? 8 : 4;
  // Widened before multiplying: 32768 x 32768 x 4 would wrap to 0 in 32 bits.
  const uint64_t size = uint64_t{extent_w} * extent_h * *bytes_per_pixel;
  if (device.create_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUse::Readback, out, "screenshot") !=
      VK_SUCCESS) {
    // The request stays pending, its file still counted, for the next frame.
    logf(LogLevel::error, kScreenshotTag, "screenshot buffer allocation failed");
    *out = Buffer{};
    return false;
  }
  return true;
}

// Consumes the buffer on both paths. Extent, format and output kind are read again here, so they
// must still be those the frame was captured with.
void Renderer::Impl::finish_capture(Buffer& buffer, uint32_t bpp, bool frame_ok) {
  // The request is left raised and its file counted, so a later frame can serve it.
  if (!frame_ok) {
    device.destroy_buffer(buffer);
    return;
  }
  const uint32_t w = extent_w, h = extent_h;
  const uint64_t bytes = uint64_t{w} * h * bpp;
  // Must precede the read: with non-coherent memory the CPU could otherwise see stale bytes.
  device.invalidate_buffer(buffer);
  std::vector<uint8_t> raw(static_cast<const uint8_t*>(buffer.mapped), static_cast<const uint8_t*>(buffer.mapped) + bytes);
  device.destroy_buffer(buffer);

  std::string path;
  {
    std::lock_guard hold(capture_mu);
    // Takes whichever path is current, so a replacement made since the copy was recorded wins. The
    // count is not lowered here; the writer below does that.
    path = std::move(capture_path);
    // A moved-from string has an unspecified value, and request_screenshot tests this one for
    // emptiness.
    capture_path.clear();
    capture_requested.store(false, std::memory_order_release);
  }

  std::vector<uint8_t> rgba;
  const VkFormat fmt = format;
  if (applied_kind == gfx::OutputKind::sdr8) {
    rgba = std::move(raw);
    detail::sdr_to_rgba(rgba.data(), uint64_t{w} * h, fmt);
  } else {
    const gfx::HdrState s = gfx::hdr_state();
    const gfx::CaptureFormat cf = fmt == VK_FORMAT_R16G16B16A16_SFLOAT    ? gfx::CaptureFormat::half_float
                                     : fmt == VK_FORMAT_A2R10G10B10_UNORM_PACK32 ? gfx::CaptureFormat::pq_red_high
                                                                                 : gfx::CaptureFormat::pq_red_low;
    std::vector<float> linear;
    std::vector<uint8_t> heat;
    gfx::HdrCaptureStats stats;
    if (gfx::decode_hdr_capture(cf, raw.data(), w, h, s.paper_white_nits, &linear, &rgba, &heat, &stats)) {
      if (!path.empty()) {
        const std::string base = base_name(path);
        // The heat map and float map are written on the calling thread and are not in
        // g_png_writes; if either fails, the main PNG still goes ahead.
        save_png_rgba(base + ".hdrmap.png", heat.data(), w, h);
        if (!gfx::write_pfm(base + ".pfm", linear, w, h, s.paper_white_nits / 100.0f))
          logf(LogLevel::error, kScreenshotTag, "could not write %s.pfm", base.c_str());
        logf(LogLevel::info, kScreenshotTag, "HDR screenshot: %s (paper white %.0f nits, peak %.0f)",
             gfx::capture_stats_line(stats).c_str(), s.paper_white_nits, s.peak_nits);
      }
    } else {
      // Keeps the buffer at w x h x 4 bytes, so the writer below still has a full image to read
      // and still settles the count.
      rgba.assign(uint64_t{w} * h * 4, 0);
    }
  }

  if (!path.empty()) {
    // Owns its path and pixels and touches nothing of the renderer, so the detached thread may
    // outlive it.
    auto write = [path = std::move(path), rgba = std::move(rgba), w, h] {
      std::string error;
      if (png_write(path, rgba.data(), w, h, PngAlpha::keep, &error))
        logf(LogLevel::info, kScreenshotTag, "screenshot %ux%u written to %s", w, h, path.c_str());
      else
        logf(LogLevel::error, kScreenshotTag, "could not write %s: %s", path.c_str(), error.c_str());
      // Last step, on success and failure alike: a skipped decrement would leave
      // wait_screenshot_writes waiting until its limit.
      g_png_writes.fetch_sub(1, std::memory_order_acq_rel);
    };
    // Shared so that the pixels are not copied into the thread, and so that the job is still
    // intact for the catch block when the thread cannot start.
    auto job = std::make_shared<decltype(write)>(std::move(write));
    try {
      std::thread([job] { (*job)(); }).detach();
    } catch (const std::system_error&) {
      (*job)();  // no thread to be had: the frame waits for the file instead of losing it
    }
  }
  // Also counts captures without a path, and may run before the PNG is on disk.
  counters.screenshots.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zolt::gfx
