/*
 * Zeroes the list's mix buffers and records timings in a performance buffer. A start command
 * stores a time stamp; the matching end command reads it back from the same word to get the
 * duration, so the start must run first.
 */
#include "services/audren/Dsp/list_command.h"

#include <algorithm>

#include "audio/clock.h"

namespace zolt::audren {

void ClearMixBufferCommand::Process(CommandList& list) {
  if (list.mix_buffers == nullptr) return;
  std::fill_n(list.mix_buffers, list.processing_buffer_size, 0.0f);
}

void PerformanceCommand::Process(CommandList& list) {
  const auto word = [&](uint32_t offset) -> uint32_t* {
    // Byte offsets are cut down to whole words: 8 becomes word 2, which needs a size of at least
    // 3.
    return entry.buffer != nullptr && offset / 4 < entry.size_words ? entry.buffer + offset / 4 : nullptr;
  };
  const uint32_t now_us = static_cast<uint32_t>((audio::clock_ns() - list.start_time) / 1000);
  if (state == Type::Start) {
    if (uint32_t* start = word(entry.start_time_offset)) *start = now_us;
  } else if (state == Type::End) {
    uint32_t* start = word(entry.start_time_offset);
    uint32_t* processed = word(entry.processed_time_offset);
    uint32_t* count = word(entry.entry_count_offset);
    // All three words are checked before the first write, so a record is never half updated.
    if (start == nullptr || processed == nullptr || count == nullptr) return;
    *processed = now_us - *start;
    *count += 1;
  }
}

}  // namespace zolt::audren
