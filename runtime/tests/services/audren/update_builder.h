// Builds renderer update input buffers record by record, in the console's
// layout, for a session opened with `config`. Every section starts valid
// (all records zero, sizes matching the counts); tests change fields and
// sizes on top.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "services/audren/Server/audio_render_system.h"

namespace zolt::test {

namespace audren = zolt::audren;

// Sample rate, sample count and mix buffer count are fixed, so a frame is 240 samples at 48000 Hz,
// or 5 ms. `revision` is the plain number, such as 11; RevisionValue turns it into the word the
// renderer expects, and UpdateBuilder turns it back into a number.
inline audren::AudioRendererConfiguration RendererConfig(uint32_t revision, uint32_t voices = 4, uint32_t sub_mixes = 2,
                                                         uint32_t effects = 2, uint32_t sinks = 1,
                                                         uint32_t splitters = 0, uint32_t destinations = 0,
                                                         uint32_t perf_frames = 0) {
  audren::AudioRendererConfiguration c;
  c.sample_rate = 48000;
  c.sample_count = 240;
  c.mix_buffer_count = 24;
  c.sub_mix_count = sub_mixes;
  c.voice_count = voices;
  c.sink_count = sinks;
  c.effect_count = effects;
  c.performance_frame_count = perf_frames;
  c.splitter_count = splitters;
  c.splitter_destination_count = destinations;
  c.revision = audren::RevisionValue(revision);
  return c;
}

class UpdateBuilder {
 public:
  // `rev` is set in the initializer list because VoiceSize() in the body already depends on it.
  explicit UpdateBuilder(const audren::AudioRendererConfiguration& c)
      : config(c), rev(audren::RevisionNumber(c.revision)) {
    revision_word = c.revision;
    // One 32-byte record per possible pool: one for each effect and four for each voice, one per
    // wave buffer slot. Two effects and four voices give 18 records, or 576 bytes.
    pools.assign((c.effect_count + 4 * c.voice_count) * 32, 0);
    channels.assign(c.voice_count * 0x70, 0);
    voices.assign(c.voice_count * VoiceSize(), 0);
    effects.assign(c.effect_count * 0xC0, 0);
    // One record more than the sub mixes: with two sub mixes the records are 0, 1 and 2.
    mix_count = c.sub_mix_count + 1;
    mixes.assign(mix_count * 0x930, 0);
    for (uint32_t i = 0; i < mix_count; ++i) {
      // Mix records can't stay zero, because zero would name mix 0 as destination and splitter 0
      // as target. 0x7FFFFFFF and -1 mean neither is set.
      Put<int32_t>(mixes, i * 0x930 + 0x924, 0x7FFFFFFF);
      Put<int32_t>(mixes, i * 0x930 + 0x928, -1);
      Put<uint32_t>(mixes, i * 0x930 + 0x10, i);
    }
    sinks.assign(c.sink_count * 0x140, 0);
    performance.assign(16, 0);
    // Without splitters the vector stays empty and Build writes a section size of 0. With them,
    // even an unused section needs its header.
    if (rev >= 2 && c.splitter_count != 0 && c.splitter_destination_count != 0) SplitterHeader(0, 0);
  }

  // From revision 15 a voice record is 0x18 bytes longer, the same amount that VoiceShift moves
  // its later fields.
  uint32_t VoiceSize() const { return rev >= 15 ? 0x188 : 0x170; }
  size_t VoiceShift() const { return rev >= 15 ? 0x18 : 0; }

  // Name T at each call, since it fixes how many bytes are written. memcpy allows unaligned
  // offsets, which splitter records need. Nothing checks the range, so `at + sizeof(T)` must lie
  // within the vector.
  template <typename T>
  static void Put(std::vector<uint8_t>& v, size_t at, T value) {
    std::memcpy(v.data() + at, &value, sizeof(T));
  }

  // `state` is the request: the tests send 4 to attach and 2 to detach, and read back 5 and 3 once
  // done.
  void Pool(uint32_t i, uint64_t address, uint64_t size, uint32_t state) {
    Put<uint64_t>(pools, i * 32, address);
    Put<uint64_t>(pools, i * 32 + 8, size);
    Put<uint32_t>(pools, i * 32 + 16, state);
  }
  void Channel(uint32_t i, bool in_use) {
    Put<uint32_t>(channels, i * 0x70, i);
    channels[i * 0x70 + 100] = in_use ? 1 : 0;
  }

  // A playing voice on channel resources first..first+channels-1.
  void Voice(uint32_t i, uint8_t format, uint32_t rate, uint32_t channel_count = 1, uint32_t first = 0,
             bool is_new = true, uint8_t play = 0) {
    // `o` is added by hand to the offsets from 0x3C on, as VoiceAt would do; earlier fields take
    // only `b`.
    const size_t b = i * VoiceSize(), o = VoiceShift();
    Put<uint32_t>(voices, b + 0x00, i);
    voices[b + 0x08] = is_new ? 1 : 0;
    voices[b + 0x09] = 1;
    voices[b + 0x0A] = play;
    voices[b + 0x0B] = format;
    Put<uint32_t>(voices, b + 0x0C, rate);
    Put<uint32_t>(voices, b + 0x18, channel_count);
    Put<float>(voices, b + 0x1C, 1.0f);
    Put<float>(voices, b + 0x20, 1.0f);
    Put<uint32_t>(voices, b + 0x58 + o, 0);
    // -1 means no splitter, so the voice goes to the mix written just above.
    Put<int32_t>(voices, b + 0x5C + o, -1);
    // All six ids are written whatever the channel count. Those past it may exceed the channel
    // records: first = 7 gives 7 to 12 in a session with eight.
    for (uint32_t c = 0; c < 6; ++c) Put<int32_t>(voices, b + 0x140 + o + 4 * c, static_cast<int32_t>(first + c));
    // Channel writes unchecked, so first + channel_count must not exceed the voice count.
    for (uint32_t c = 0; c < channel_count; ++c) Channel(first + c, true);
    // Unused wave buffer slots read as already sent, as the game leaves them.
    for (uint32_t j = 0; j < 4; ++j) voices[VoiceAt(i, 0x60) + 56 * j + 0x1A] = 1;
  }
  // Takes the offset as it is before revision 15. For voice 1 at revision 15, 0x58 becomes 0x188 +
  // 0x58 + 0x18 = 0x1F8, while 0x18 becomes just 0x188 + 0x18.
  size_t VoiceAt(uint32_t i, size_t v1_offset) const {
    // Fields from the wave buffer count on move by the float filters' extra bytes.
    return i * VoiceSize() + (v1_offset >= 0x3C ? v1_offset + VoiceShift() : v1_offset);
  }
  // Call it after Voice, which marks all four slots as sent and would undo the `sent` byte written
  // here. `j` runs from 0 to 3, and `start` and `end` count samples, not bytes.
  void WaveBuffer(uint32_t voice, uint32_t j, uint64_t address, uint64_t size, int32_t start, int32_t end,
                  bool sent = false, uint64_t context = 0) {
    const size_t b = VoiceAt(voice, 0x60) + 56 * j;
    Put<uint64_t>(voices, b + 0x00, address);
    Put<uint64_t>(voices, b + 0x08, size);
    Put<int32_t>(voices, b + 0x10, start);
    Put<int32_t>(voices, b + 0x14, end);
    voices[b + 0x1A] = sent ? 1 : 0;
    Put<uint64_t>(voices, b + 0x20, context);
    Put<uint64_t>(voices, b + 0x28, context != 0 ? 0x40 : 0);
  }
  // Keeps every other field, so the next Build describes the same voices and effects as continuing
  // ones.
  void NotNew() {
    for (uint32_t i = 0; i < config.voice_count; ++i) voices[i * VoiceSize() + 0x08] = 0;
    for (uint32_t i = 0; i < config.effect_count; ++i) effects[i * 0xC0 + 1] = 0;
  }

  // Returns the record so that the caller can add fields this leaves alone, such as the type's own
  // parameters from 0x20 on. The pointer goes straight into `effects` and dies if that vector is
  // resized.
  uint8_t* Effect(uint32_t i, uint8_t type, uint32_t mix_id, int32_t order, bool is_new = true) {
    uint8_t* e = effects.data() + i * 0xC0;
    e[0] = type;
    e[1] = is_new ? 1 : 0;
    e[2] = 1;
    std::memcpy(e + 4, &mix_id, 4);
    std::memcpy(e + 0x18, &order, 4);
    return e;
  }

  // Mix record i (mix id i unless changed).
  void Mix(uint32_t i, uint32_t buffers, int32_t destination, int32_t splitter = -1, uint32_t mix_id = ~0u) {
    const size_t b = i * 0x930;
    Put<float>(mixes, b, 1.0f);
    Put<uint32_t>(mixes, b + 0x04, 48000);
    Put<uint32_t>(mixes, b + 0x08, buffers);
    mixes[b + 0x0C] = 1;
    // ~0u stands for "use the record index", so that value can't itself be sent as a mix id.
    Put<uint32_t>(mixes, b + 0x10, mix_id == ~0u ? i : mix_id);
    Put<int32_t>(mixes, b + 0x924, destination);
    Put<int32_t>(mixes, b + 0x928, splitter);
  }

  // Starts the section afresh and drops records added earlier, so call it before SplitterInfo and
  // SplitterDestination, which append. The counts are written as given and must match what is
  // appended.
  void SplitterHeader(uint32_t infos, uint32_t destinations) {
    splitters.assign(32, 0);
    std::memcpy(splitters.data(), "SNDH", 4);
    Put<uint32_t>(splitters, 4, infos);
    Put<uint32_t>(splitters, 8, destinations);
  }
  void SplitterInfo(int32_t id, std::vector<int32_t> ids) {
    const size_t b = splitters.size();
    // 16 bytes of head, four per id and 12 zero bytes: one id takes 32 bytes, two take 36, so the
    // next record may start off a 16-byte boundary.
    splitters.resize(b + 16 + 4 * ids.size() + 12, 0);
    std::memcpy(splitters.data() + b, "SNDI", 4);
    Put<int32_t>(splitters, b + 4, id);
    Put<uint32_t>(splitters, b + 8, 48000);
    Put<uint32_t>(splitters, b + 12, static_cast<uint32_t>(ids.size()));
    for (size_t k = 0; k < ids.size(); ++k) Put<int32_t>(splitters, b + 16 + 4 * k, ids[k]);
  }
  void SplitterDestination(int32_t id, int32_t mix, bool in_use = true) {
    // The size and the in-use offset change at the same revisions and must be kept in step; the
    // mix id stays at 0x68 throughout.
    const size_t size = rev >= 15 ? 168 : rev >= 12 ? 144 : 112;
    const size_t in_use_at = rev >= 15 ? 0x9C : rev >= 12 ? 0x84 : 0x6C;
    const size_t b = splitters.size();
    splitters.resize(b + size, 0);
    std::memcpy(splitters.data() + b, "SNDD", 4);
    Put<int32_t>(splitters, b + 4, id);
    Put<float>(splitters, b + 8, 1.0f);
    Put<int32_t>(splitters, b + 0x68, mix);
    splitters[b + in_use_at] = in_use ? 1 : 0;
  }

  uint8_t* Sink(uint32_t i, uint8_t type) {
    uint8_t* s = sinks.data() + i * 0x140;
    s[0] = type;
    s[1] = 1;
    return s;
  }

  std::vector<uint8_t> Build() const {
    const std::vector<uint8_t> split = [&] {
      std::vector<uint8_t> v = splitters;
      // Only the section as a whole is padded. At revision 11, a header, one info with two ids and
      // two destinations take 32 + 36 + 224 = 292 bytes, padded to 304.
      if (!v.empty()) v.resize((v.size() + 15) & ~size_t{15}, 0);
      return v;
    }();
    const std::vector<uint8_t> mix_section = [&] {
      std::vector<uint8_t> v;
      // From revision 7 a 32-byte header carrying the record count precedes the mixes, and the
      // section size includes it.
      if (rev >= 7) {
        v.assign(32, 0);
        Put<uint32_t>(v, 4, mix_count);
      }
      v.insert(v.end(), mixes.begin(), mixes.end());
      return v;
    }();
    std::vector<uint8_t> out(64 + 16, 0);
    Put<uint32_t>(out, 0x00, revision_word);
    Put<uint32_t>(out, 0x04, 16);
    Put<uint32_t>(out, 0x08, static_cast<uint32_t>(pools.size()));
    Put<uint32_t>(out, 0x0C, static_cast<uint32_t>(voices.size()));
    Put<uint32_t>(out, 0x10, static_cast<uint32_t>(channels.size()));
    Put<uint32_t>(out, 0x14, static_cast<uint32_t>(effects.size()));
    Put<uint32_t>(out, 0x18, static_cast<uint32_t>(mix_section.size()));
    Put<uint32_t>(out, 0x1C, static_cast<uint32_t>(sinks.size()));
    Put<uint32_t>(out, 0x20, 16);
    Put<uint32_t>(out, 0x24, static_cast<uint32_t>(split.size()));
    Put<uint32_t>(out, 64, revision_word);
    Put<uint64_t>(out, 72, flags);
    // The data order differs from the order of the size fields: channels come before voices, and
    // splitters sit between effects and mixes.
    for (const std::vector<uint8_t>* s : {&pools, &channels, &voices, &effects, &split, &mix_section, &sinks,
                                           &performance})
      out.insert(out.end(), s->begin(), s->end());
    // Written last, because the total is known only once every section has been appended.
    Put<uint32_t>(out, 0x3C, static_cast<uint32_t>(out.size()));
    return out;
  }

  // Output bytes a successful update of this session writes.
  size_t OutputSize() const {
    // RendererConfig(11) gives 64 + 288 + 64 + 288 + 32 + 16 + 176 + 16 = 944 bytes. Session's
    // section offsets repeat these terms, so change both together.
    return 64 + pools.size() / 2 + config.voice_count * 16 + config.effect_count * (rev >= 9 ? 144 : 16) +
           config.sink_count * 32 + 16 + 176 + (rev >= 5 ? 16 : 0);
  }

  audren::AudioRendererConfiguration config;
  uint32_t rev;
  // Kept apart from `rev`, so a test can send another revision word without changing the record
  // layout.
  uint32_t revision_word;
  // Bit 0 asks for forced mapping of addresses that no pool covers.
  uint64_t flags = 0;
  uint32_t mix_count;
  std::vector<uint8_t> pools, channels, voices, effects, splitters, mixes, sinks, performance;
};

}  // namespace zolt::test
