/*
 * Moves channel samples as 32-bit integers between mix buffers and rings in memory shared with the
 * game. Both commands convert a whole buffer, transfer at most the list's sample count, and write
 * the converted values back to the input. Transfer does the wrapped copying, and WriteRing and
 * ReadRing check the start position before it and publish the new offset after it. The auxiliary
 * command lets those two move the offsets, while the capture command moves its own so that it can
 * also count lost samples.
 */
#include "services/audren/Dsp/ring_command.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "services/audren/Dsp/effect_state.h"

namespace zolt::audren {
namespace {

// The headers are shared with the game and read with plain loads.
uint32_t Word(const uint8_t* header, uint32_t offset) {
  // memcpy rather than a pointer cast, since the address need not be aligned.
  uint32_t v;
  std::memcpy(&v, header + offset, 4);
  return v;
}
void SetWord(uint8_t* header, uint32_t offset, uint32_t v) { std::memcpy(header + offset, &v, 4); }
// A moved offset is stored after the samples it covers have been written
// or read, so that a game polling the header never finds it ahead of them.
void PublishWord(uint8_t* header, uint32_t offset, uint32_t v) {
  uint8_t* at = header + offset;
  // The atomic store needs a 4-byte aligned address; any other gets a plain copy.
  if (reinterpret_cast<uintptr_t>(at) % alignof(uint32_t) == 0) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(at), v, __ATOMIC_RELEASE);
  } else {
    SetWord(header, offset, v);
  }
}

uint8_t* Bytes(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

// A buffer index below the list's buffer count gives its view of B samples,
// any other an empty view.
std::span<float> View(CommandList& list, int32_t index) {
  if (index < 0 || static_cast<uint32_t>(index) >= list.buffer_count || list.mix_buffers == nullptr) return {};
  // Widened to 64 bits so that the product cannot wrap before the bounds check. Index 3 with 240
  // samples per buffer covers floats 720 to 959.
  const uint64_t start = uint64_t{static_cast<uint32_t>(index)} * list.processing_sample_count;
  if (start + list.processing_sample_count > list.mix_buffer_size) return {};
  return {list.mix_buffers + start, list.processing_sample_count};
}

// Copies `count` samples between the ring and `samples` in pieces that wrap
// at count_max, from position `p`.
template <bool kToRing>
void Transfer(int32_t* ring, uint32_t count_max, int32_t* samples, uint32_t count, uint64_t p) {
  // Needs count_max above 0 and p no greater than count_max, which both callers check; a larger p
  // would make count_max - p wrap. With count_max 1000, p 900 and count 240, the pieces are 100
  // and 140. A start at exactly count_max gives an empty first piece, then p becomes 0.
  uint32_t done = 0;
  while (done < count) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(count - done, count_max - p));
    if (piece != 0) {
      if constexpr (kToRing) std::memcpy(ring + p, samples + done, size_t{piece} * 4);
      else std::memcpy(samples + done, ring + p, size_t{piece} * 4);
    }
    done += piece;
    p = (p + piece) % count_max;
  }
}

}  // namespace

bool WriteRing(uint8_t* header, uint32_t header_word, int32_t* ring, uint32_t count_max, const int32_t* samples,
               uint32_t sample_count, uint32_t write_offset, uint32_t update_count) {
  if (header == nullptr || ring == nullptr || count_max == 0) return false;
  const uint32_t offset = Word(header, header_word);
  const uint64_t p = uint64_t{write_offset} + offset;
  if (p > count_max) return false;
  // The const_cast is sound because this direction only reads from samples.
  Transfer<true>(ring, count_max, const_cast<int32_t*>(samples), sample_count, p);
  // The offset moves by update_count alone, without write_offset: 900 + 240 in a ring of 1000
  // becomes 140. The 64-bit sum keeps the remainder right near the 32-bit limit.
  if (update_count != 0)
    PublishWord(header, header_word, static_cast<uint32_t>((uint64_t{offset} + update_count) % count_max));
  return true;
}

bool ReadRing(uint8_t* header, uint32_t header_word, const int32_t* ring, uint32_t count_max, int32_t* samples,
              uint32_t sample_count, uint32_t write_offset, uint32_t update_count) {
  // On any of these failures `samples` is left untouched, so the caller must have filled it
  // beforehand.
  if (header == nullptr || ring == nullptr || count_max == 0) return false;
  const uint32_t offset = Word(header, header_word);
  const uint64_t p = uint64_t{write_offset} + offset;
  if (p > count_max) return false;
  Transfer<false>(const_cast<int32_t*>(ring), count_max, samples, sample_count, p);
  if (update_count != 0)
    PublishWord(header, header_word, static_cast<uint32_t>((uint64_t{offset} + update_count) % count_max));
  return true;
}

void AuxiliaryBufferCommand::Process(CommandList& list) {
  const std::span<float> in = View(list, input), out = View(list, output);
  uint8_t* send_info = Bytes(addresses.send_info);
  uint8_t* return_info = Bytes(addresses.return_info);
  if (!effect_enabled) {
    // Words 0, 4 and 12 restart from zero while the effect is off; word 8 is left as it is.
    for (uint8_t* header : {send_info, return_info}) {
      if (header == nullptr) continue;
      SetWord(header, 0, 0);
      SetWord(header, 4, 0);
      SetWord(header, 12, 0);
    }
    // With the effect off the channel passes straight through, unless input and output are already
    // the same buffer.
    if (input != output && !in.empty() && !out.empty()) std::memmove(out.data(), in.data(), in.size_bytes());
    return;
  }
  // An invalid index leaves no buffer to send from or return into.
  if (in.empty() || out.empty()) return;
  const uint32_t S = std::min<uint32_t>(list.sample_count, static_cast<uint32_t>(in.size()));
  send_samples.resize(in.size());
  // Zeros are what reaches the output when ReadRing fails, or past the R samples it reads.
  return_samples.assign(out.size(), 0);
  for (size_t k = 0; k < in.size(); ++k) send_samples[k] = ToInt32Sample(in[k]);
  WriteRing(send_info, 4, reinterpret_cast<int32_t*>(Bytes(send_ring)), count_max, send_samples.data(), S,
            write_offset, update_count);
  // Must run before the output is filled: when input and output are the same buffer, the returned
  // samples have to win.
  for (size_t k = 0; k < in.size(); ++k) in[k] = static_cast<float>(send_samples[k]);
  const uint32_t R = std::min<uint32_t>(list.sample_count, static_cast<uint32_t>(out.size()));
  ReadRing(return_info, 0, reinterpret_cast<const int32_t*>(Bytes(return_ring)), count_max, return_samples.data(), R,
           write_offset, update_count);
  for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<float>(return_samples[k]);
}

void CaptureBufferCommand::Process(CommandList& list) {
  uint8_t* mine = Bytes(renderer_info);
  if (!effect_enabled) {
    if (mine != nullptr) {
      SetWord(mine, 0, 0);
      SetWord(mine, 4, 0);
      SetWord(mine, 12, 0);
    }
    return;
  }
  const std::span<float> in = View(list, input);
  const uint8_t* game = Bytes(info);
  if (in.empty() || game == nullptr || mine == nullptr) return;
  const uint32_t S = std::min<uint32_t>(list.sample_count, static_cast<uint32_t>(in.size()));
  std::vector<int32_t> samples(in.size());
  for (size_t k = 0; k < in.size(); ++k) samples[k] = ToInt32Sample(in[k]);
  // An update count of 0 keeps WriteRing from moving the offset, because the loss count below is
  // settled before the new position is published.
  const bool written = WriteRing(mine, 4, reinterpret_cast<int32_t*>(Bytes(ring)), count_max, samples.data(), S,
                                 write_offset, 0);
  if (written && update_count != 0) {
    // Unsigned subtraction stays right across the 32-bit wrap: 5 minus 0xFFFFFFFB is 10.
    const uint32_t d = Word(mine, 12) - Word(game, 12);
    if (d >= count_max) {
      const uint32_t base = Word(mine, 8) - Word(game, 8);
      const uint32_t lost = base + update_count;
      // A sum smaller than base has wrapped. Storing the game's word minus 1 then makes the
      // difference between the two words 0xFFFFFFFF, the largest it can be.
      SetWord(mine, 8, lost < base ? Word(game, 8) - 1 : lost);
    }
    // Word 4 has not changed since WriteRing used it, so this advances from the position where the
    // samples were placed.
    const uint32_t position = static_cast<uint32_t>((uint64_t{Word(mine, 4)} + update_count) % count_max);
    PublishWord(mine, 4, position);
    SetWord(mine, 12, position + d);
  }
  for (size_t k = 0; k < in.size(); ++k) in[k] = static_cast<float>(samples[k]);
}

}  // namespace zolt::audren
