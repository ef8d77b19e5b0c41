/*
 * Gives each dispatch or draw a number, packs its shader keys and counts into one slot of a fixed
 * ring, and turns a number back into a line of text on request. record takes the number from a
 * shared counter and publishes it last in the slot; text accepts a slot only if it holds that
 * number both before and after the fields are read. A record therefore stays readable until the
 * one kSlots later takes over its slot. Writers and readers share only atomics, so neither waits
 * for the other.
 */
#include "gfx/vk_checkpoints.h"

#include <cstdio>
#include <cstring>

namespace zolt::gfx {
namespace {

// Any other kind is printed as a draw.
constexpr uint8_t kDispatch = 1;

// Cuts a key at 16 bytes and pads a shorter or null one with zeros.
void key_words(const char* key, uint64_t out[2]) {
  char bytes[CheckpointRing::kKeyBytes] = {};
  if (key) std::memcpy(bytes, key, strnlen(key, sizeof bytes));
  std::memcpy(out, bytes, sizeof bytes);
}

// A key is not terminated when it fills its 16 bytes; empty shows as "-".
std::string key_text(const uint64_t words[2]) {
  char bytes[CheckpointRing::kKeyBytes];
  std::memcpy(bytes, words, sizeof bytes);
  const size_t n = strnlen(bytes, sizeof bytes);
  return n ? std::string(bytes, n) : std::string("-");
}

}  // namespace

CheckpointRing::CheckpointRing() : slots_(new Slot[kSlots]) {
  for (uint64_t i = 0; i < kSlots; ++i)
    for (auto& w : slots_[i].keys) w.store(0, std::memory_order_relaxed);
}

uint64_t CheckpointRing::record(uint8_t kind, const char* key_a, const char* key_b, uint32_t a, uint32_t b,
                                uint32_t c, bool indirect) {
  // Numbers start at 1, because 0 marks a slot that is empty or being rewritten.
  const uint64_t seq = next_.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t keys[4];
  key_words(key_a, keys);
  key_words(key_b, keys + 2);
  // Record 16385 lands in slot 1 and replaces record 1.
  Slot& s = slots_[seq % kSlots];
  // Each field is released after the zero, so a reader that sees any new
  // field also sees the zero (or a later number) when it checks again.
  s.seq.store(0, std::memory_order_relaxed);
  for (int i = 0; i < 4; ++i) s.keys[i].store(keys[i], std::memory_order_release);
  s.ab.store(uint64_t{a} | uint64_t{b} << 32, std::memory_order_release);
  s.c_kind.store(uint64_t{c} | uint64_t{kind} << 32 | uint64_t{indirect ? 1u : 0u} << 40, std::memory_order_release);
  s.seq.store(seq, std::memory_order_release);
  return seq;
}

std::string CheckpointRing::text(uint64_t seq) const {
  char line[256];
  std::snprintf(line, sizeof line, "#%llu (no longer kept)", static_cast<unsigned long long>(seq));
  // An unused slot 0 holds number 0 and would otherwise pass as a match.
  if (seq == 0) return line;
  const Slot& s = slots_[seq % kSlots];
  if (s.seq.load(std::memory_order_acquire) != seq) return line;
  uint64_t keys[4];
  for (int i = 0; i < 4; ++i) keys[i] = s.keys[i].load(std::memory_order_acquire);
  const uint64_t ab = s.ab.load(std::memory_order_acquire);
  const uint64_t ck = s.c_kind.load(std::memory_order_acquire);
  if (s.seq.load(std::memory_order_relaxed) != seq) return line;

  const uint32_t a = static_cast<uint32_t>(ab), b = static_cast<uint32_t>(ab >> 32);
  const uint32_t c = static_cast<uint32_t>(ck);
  const uint8_t kind = static_cast<uint8_t>(ck >> 32);
  const bool indirect = (ck >> 40) & 1;
  const std::string ka = key_text(keys), kb = key_text(keys + 2);
  const auto n = static_cast<unsigned long long>(seq);
  // For an indirect record, a and b are the low and high halves of one guest address, so the
  // packed word is the address itself.
  const auto address = static_cast<unsigned long long>(ab);
  if (kind == kDispatch && !indirect) {
    std::snprintf(line, sizeof line, "#%llu dispatch cs %s, %ux%ux%u groups", n, ka.c_str(), a, b, c);
  } else if (kind == kDispatch) {
    std::snprintf(line, sizeof line, "#%llu dispatch cs %s, indirect (arguments at guest %#llx)", n, ka.c_str(),
                  address);
  } else if (!indirect) {
    std::snprintf(line, sizeof line, "#%llu draw vs %s fs %s, %u vertices x %u instances", n, ka.c_str(), kb.c_str(),
                  a, b);
  } else {
    std::snprintf(line, sizeof line, "#%llu draw vs %s fs %s, indirect (arguments at guest %#llx, up to %u draws)", n,
                  ka.c_str(), kb.c_str(), address, c);
  }
  return line;
}

}  // namespace zolt::gfx
