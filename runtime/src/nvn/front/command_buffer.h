// The back-end command buffer: records into a CmdList and keeps an
// emulated account of the game's command and control memory, so that the
// game's memory callback runs when the console's driver would call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "nvn/front/objects.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/nvn_objects.h"

struct Ctx;

namespace zolt::nvn::front {

class CommandBuffer;
// Charges one record about to be appended to the buffer's list (the
// buffer's mutex held); may queue the game's memory callback.
void cmdmem_charge(CommandBuffer* buffer, Op op, uint32_t b_len);

class CommandBuffer final : public Obj, public ListOwner {
 public:
  static constexpr Kind kKind = gpu::Kind::command_buffer;
  static constexpr size_t kMaxBlocks = 8;
  static constexpr size_t kMaxHandles = 4096;

  CommandBuffer() : Obj(kKind) {}
  ~CommandBuffer() override;
  void charge(Op op, uint32_t b_len) override { cmdmem_charge(this, op, b_len); }

  struct Block {
    uint64_t gpu_address;
    uint64_t offset;
    uint64_t size;
  };

  // The three charging steps of the account; the mutex is held.
  void charge_control(uint64_t n);
  void charge_command(uint64_t n);
  // One control entry for the commands charged since the last mark.
  void close_segment();

  Ref<CmdList> current_list;
  bool recording = false;
  int32_t recording_mode = 0;  // stored only: every mode records the same
  TexturePool* texture_pool = nullptr;
  int64_t copy_row_stride = 0;
  int64_t copy_image_stride = 0;
  uint64_t callback = 0;  // game address of the memory callback; 0 = none
  uint64_t callback_data = 0;
  uint64_t guest = 0;  // the game's NVNcommandBuffer
  std::vector<Block> blocks;  // the most recent command blocks
  uint64_t cmd_size = 0, ctrl_size = 0;
  uint64_t cmd_used = 0, ctrl_used = 0;
  uint64_t cmd_base = 0;  // 0 until the first command block
  uint64_t segment_mark = 0;
  bool segment_open = false;
  bool same_block = false;
  bool cmd_fallback = false, ctrl_fallback = false;
  uint64_t cmd_adds = 0, ctrl_adds = 0;
  uint64_t cmd_pending = 0, ctrl_pending = 0;
  uint64_t rec_begin = 0, rec_block_end = 0;
  uint64_t rec_adds = 0;
  bool rec_overflow = false;
  uint64_t overflow_base = 0, overflow_offset = 0;
  std::vector<uint64_t> handles;  // handles EndRecording returned
  Obj* device = nullptr;          // the device given to Initialize (kind 1), not owning
  std::string label;
  std::mutex mutex;
};

// Command buffers destroyed so far (they may outlive the game's Finalize).
uint64_t command_buffers_destroyed();

}  // namespace zolt::nvn::front
