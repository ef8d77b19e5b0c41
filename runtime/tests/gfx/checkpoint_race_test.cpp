// The checkpoint ring under ThreadSanitizer: a writer records while a
// reader formats recent records; every line is either the record that was
// written under that number or "(no longer kept)", never a mix of two.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "gfx/vk_checkpoints.h"

namespace {

using zolt::gfx::CheckpointRing;

// Every field follows from the number, so a mixed slot cannot pass.
std::string key_of(uint64_t seq) {
  char key[24];
  std::snprintf(key, sizeof key, "k%015llu", static_cast<unsigned long long>(seq));
  return key;
}

std::string expected(uint64_t seq) {
  char line[256];
  std::snprintf(line, sizeof line, "#%llu dispatch cs %s, %ux%ux%u groups", static_cast<unsigned long long>(seq),
                key_of(seq).c_str(), static_cast<unsigned>(seq), static_cast<unsigned>(seq * 3),
                static_cast<unsigned>(seq ^ 0xabcdu));
  return line;
}

TEST(CheckpointRing, AReaderRacingTheWriterNeverSeesMixedFields) {
  auto ring = std::make_unique<CheckpointRing>();
  constexpr uint64_t kRecords = 300000;
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    for (uint64_t s = 1; s <= kRecords; ++s) {
      const std::string key = key_of(s);
      ring->record(1, key.c_str(), nullptr, static_cast<uint32_t>(s), static_cast<uint32_t>(s * 3),
                   static_cast<uint32_t>(s ^ 0xabcdu), false);
      written.store(s, std::memory_order_release);
    }
  });
  uint64_t whole = 0, gone = 0, mixed = 0;
  while (written.load(std::memory_order_acquire) < kRecords) {
    const uint64_t last = written.load(std::memory_order_acquire);
    // Around the slot the writer is rewriting right now.
    for (uint64_t back = 0; back < 4 && back < last; ++back) {
      const uint64_t seq = last - back + CheckpointRing::kSlots * (back % 2);
      const std::string text = ring->text(seq);
      char gone_text[64];
      std::snprintf(gone_text, sizeof gone_text, "#%llu (no longer kept)", static_cast<unsigned long long>(seq));
      if (text == gone_text) {
        ++gone;
      } else if (text == expected(seq)) {
        ++whole;
      } else {
        ++mixed;
        ADD_FAILURE() << text;
      }
    }
  }
  writer.join();
  EXPECT_EQ(mixed, 0u);
  EXPECT_GT(whole, 0u);
  EXPECT_GT(gone, 0u);
  EXPECT_EQ(ring->text(kRecords), expected(kRecords));
  EXPECT_EQ(ring->text(kRecords - CheckpointRing::kSlots), "#283616 (no longer kept)");
}

}  // namespace
