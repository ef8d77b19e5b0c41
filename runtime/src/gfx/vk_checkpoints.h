// The ring of GPU checkpoints behind the device-lost report: the replay
// writes one record before each dispatch (and draw) without a lock, the
// report reads them from whichever thread saw the loss. Each slot is
// written under a sequence lock, so a slot being rewritten reads as gone
// instead of mixing two records.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zolt::gfx {

class CheckpointRing final {
 public:
  static constexpr uint64_t kSlots = 16384;
  static constexpr size_t kKeyBytes = 16;

  CheckpointRing();

  // The new record's sequence number (1 for the first). No allocation, no
  // lock, no formatting.
  uint64_t record(uint8_t kind, const char* key_a, const char* key_b, uint32_t a, uint32_t b, uint32_t c,
                  bool indirect);
  // One line for record `seq`, or "#seq (no longer kept)".
  std::string text(uint64_t seq) const;

 private:
  // The key bytes as four words and the rest packed in two, each an atomic
  // of its own so that a reader racing a writer reads words, never torn bytes.
  struct Slot {
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> keys[4];
    std::atomic<uint64_t> ab{0};        // a low, b high
    std::atomic<uint64_t> c_kind{0};    // c, then kind, then indirect
  };
  std::unique_ptr<Slot[]> slots_;
  std::atomic<uint64_t> next_{0};
};

}  // namespace zolt::gfx
