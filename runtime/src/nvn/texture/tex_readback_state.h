// What readback keeps per texture image: the reusable buffer, which
// levels and layers guest memory already holds, the pending deferred copy
// and the last request. Created empty with the image, freed with it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "gfx/vk_device.h"

namespace zolt::nvn::texture {

struct TexLayout;

namespace rbdiag {

// What one readback read.
struct Stamp {
  uint32_t texture_id = 0;
  uint32_t flush_gen = 0;
  uint64_t storage = 0;
  uint64_t storage_size = 0;
  uint32_t first_level = 0, level_count = 0, first_layer = 0, layer_count = 0;
  uint64_t full_readbacks = 0;
  bool operator==(const Stamp&) const = default;
};

// Whether the deferred mode may answer this request with the previous
// read's data.
bool eligible(bool defer_on, uint32_t selected, bool candidate, bool repeat, bool valid, const Stamp& previous,
              const Stamp& stamp);

}  // namespace rbdiag

// One pending deferred copy, shared by the image and the job recording it.
struct DeferredReadback {
  gfx::Buffer buffer{};            // made by the job
  std::atomic<bool> recorded{false};  // release-stored by the render thread
  uint64_t serial = 0;
  rbdiag::Stamp stamp;
  int64_t requested_at = 0;  // steady-clock ns
  ~DeferredReadback();
};

struct TexReadback {
  // The image's size and scale (the record's width, height, depth and
  // scale): the render thread's rescale replaces them under this lock and
  // readbacks on game threads read them under it. Never held across a wait.
  std::mutex shape_mu;
  bool read_back = false;  // a whole-image readback recorded its copy
  std::mutex rb_mutex;     // serialises asynchronous readbacks of the image
  std::atomic<uint64_t> full_readbacks{0};
  gfx::Buffer rb_buffer{};  // only grows
  std::vector<uint64_t> rb_level_gens;
  std::vector<std::vector<uint8_t>> rb_layers_done;
  std::shared_ptr<DeferredReadback> rb_deferred;
  bool rb_valid = false;
  rbdiag::Stamp rb_stamp;
  int64_t rb_filled_at = 0;
  int64_t rb_last_request_at = 0;
  std::array<uint32_t, 4> rb_last_request{};
  // The serial of the last ordinary copy or skip job and, per level,
  // whether that job left the level's entry equal to its generation: with
  // no job issued since, a repeat is answered without the render thread.
  uint64_t rb_job_serial = 0;
  std::vector<uint8_t> rb_level_current;
  std::atomic<uint32_t> rb_noted_id{0};
  // The guest layout of the texture last read asynchronously, by pointer
  // and id. Under rb_mutex.
  const void* rb_layout_of = nullptr;
  uint32_t rb_layout_id = 0;
  std::shared_ptr<const TexLayout> rb_layout;
  ~TexReadback();
};

}  // namespace zolt::nvn::texture
