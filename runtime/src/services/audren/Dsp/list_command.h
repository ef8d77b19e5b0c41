// The two commands of the list's own bookkeeping: the clear that opens every
// list, and the time stamps of the performance buffer.
#pragma once

#include <cstdint>

#include "services/audren/Dsp/command_list.h"

namespace zolt::audren {

class ClearMixBufferCommand final : public ICommand {
 public:
  CommandType GetCommandType() const override { return CommandType::ClearMixBuffer; }
  void Process(CommandList& list) override;
};

// Where one claimed performance record lives: the frame buffer, its length
// in 32-bit words, and byte offsets of u32 words inside it.
struct PerformanceEntryAddresses {
  uint32_t* buffer = nullptr;
  uint32_t size_words = 0;
  uint32_t entry_count_offset = 4;
  uint32_t start_time_offset = 0;
  uint32_t processed_time_offset = 0;
};

class PerformanceCommand final : public ICommand {
 public:
  enum class Type : uint8_t { Invalid = 0, Start = 1, End = 2 };

  CommandType GetCommandType() const override { return CommandType::Performance; }
  // Microseconds since the list started: the start word, or at the end the
  // time since that start word with one more entry counted. A word whose
  // offset lies beyond the buffer makes the command write nothing.
  void Process(CommandList& list) override;

  PerformanceEntryAddresses entry;
  Type state = Type::Invalid;
};

}  // namespace zolt::audren
