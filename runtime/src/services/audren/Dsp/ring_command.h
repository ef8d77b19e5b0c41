// The auxiliary and capture effects: each frame of a channel goes to a ring
// in guest memory that the game reads; the auxiliary effect takes the
// channel back from a second ring the game writes.
#pragma once

#include <cstdint>
#include <vector>

#include "services/audren/Dsp/command_list.h"

namespace zolt::audren {

// The effect's four host pointers: send info, send ring, return info,
// return ring.
struct AuxiliaryBufferAddresses {
  uint64_t send_info = 0;
  uint64_t send_ring = 0;
  uint64_t return_info = 0;
  uint64_t return_ring = 0;
};

class AuxiliaryBufferCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::Aux; }
  void Process(CommandList& list) override;

  int32_t input = 0;
  int32_t output = 0;
  AuxiliaryBufferAddresses addresses;
  uint64_t return_ring = 0;
  uint64_t send_ring = 0;
  uint32_t count_max = 0;
  uint32_t update_count = 0;
  uint32_t write_offset = 0;
  bool effect_enabled = false;
  std::vector<int32_t> send_samples;
  std::vector<int32_t> return_samples;
};

class CaptureBufferCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::Capture; }
  void Process(CommandList& list) override;

  int32_t input = 0;
  uint64_t info = 0;           // the game-side record
  uint64_t renderer_info = 0;  // info + 128
  uint64_t ring = 0;
  uint32_t count_max = 0;
  uint32_t update_count = 0;
  uint32_t write_offset = 0;
  bool effect_enabled = false;
};

// The ring transfers on their own: S samples in pieces that wrap at
// count_max, starting at write_offset plus the header's offset word at
// `header_word`; then, when update_count is not 0, that word moves on by
// update_count. False when nothing moved (no ring, count_max 0, or a start
// beyond count_max).
bool WriteRing(uint8_t* header, uint32_t header_word, int32_t* ring, uint32_t count_max, const int32_t* samples,
               uint32_t sample_count, uint32_t write_offset, uint32_t update_count);
bool ReadRing(uint8_t* header, uint32_t header_word, const int32_t* ring, uint32_t count_max, int32_t* samples,
              uint32_t sample_count, uint32_t write_offset, uint32_t update_count);

}  // namespace zolt::audren
