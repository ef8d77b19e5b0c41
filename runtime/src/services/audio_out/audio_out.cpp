// "audout:u", "audin:u" and the streams they open. Audio-in has no capture
// device: its buffers come back silent at the pace of the stream's rate.
#include "services/audio_out/audio_out.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/log.h"
#include "kernel/mem.h"
#include "kernel/service.h"
#include "services/audio_out/stream.h"
#include "services/services.h"

namespace zolt::services {
namespace {

using audio_out::BufferRecord;
using audio_out::Dir;
using audio_out::Stream;

constexpr const char* kOutDevice = "DeviceOut";
constexpr const char* kInDevice = "BuiltInHeadset";
// Also the size of the local arrays below, so clamping to it keeps the copies inside them.
constexpr uint64_t kNameRecord = 256;
constexpr uint64_t kReleasedRoom = 512;

// Writes min(size, 256) bytes of the device's name record; false when the
// buffer is missing or unmapped.
bool write_name(const ipc::Request& rq, const char* name) {
  const ipc::Buffer out = rq.out_buffer();
  if (!out.usable()) return false;
  const uint64_t n = std::min(out.size, kNameRecord);
  if (!mem::is_mapped(out.address, n)) return false;
  // Zeroed first, so the bytes after the name are zeros. A buffer shorter than the name gets a cut
  // name with no terminator.
  uint8_t record[kNameRecord] = {};
  std::memcpy(record, name, std::strlen(name));
  out.write(0, record, n);
  return true;
}

// A missing, unmapped or empty name gives an empty string, which open_stream takes as no
// preference.
std::string read_name(const ipc::Request& rq) {
  const ipc::Buffer in = rq.in_buffer();
  if (!in.usable()) return {};
  const uint64_t n = std::min(in.size, kNameRecord);
  if (!mem::is_mapped(in.address, n)) return {};
  char text[kNameRecord];
  in.read(0, text, n);
  // A name that fills the whole buffer has no terminator, so the length search stops at `n`.
  return std::string(text, strnlen(text, n));
}

// The pushed value is the number of names written. A buffer that cannot be written gives 0 names,
// and the command still succeeds.
uint32_t list_names(const ipc::Request& rq, ipc::Response& rs, const char* name) {
  rs.push(uint32_t{write_name(rq, name) ? 1u : 0u});
  return 0;
}

class StreamService final : public ipc::Service {
 public:
  StreamService(const char* name, std::shared_ptr<Stream> stream) : Service(name), stream_(std::move(stream)) {}
  // Joins the stream's thread at close instead of leaving that to whoever drops the last reference
  // to the stream.
  void on_close() override { stream_->shutdown(); }
  Stream& stream() { return *stream_; }

 private:
  std::shared_ptr<Stream> stream_;
};

// Copies the caller's record before queueing, so the stream never looks at the record's memory
// again. The samples themselves are not copied here: the stream reads or clears them later, from
// its own thread.
uint32_t cmd_append(Stream& s, const ipc::Request& rq) {
  const ipc::Buffer in = rq.in_buffer();
  if (in.address == 0) return audio_out::kResultBadState;
  // A longer input is read only up to the record's size, and a shorter one fills only the front of
  // the record.
  const uint64_t n = std::min<uint64_t>(in.size, sizeof(BufferRecord));
  if (n != 0 && !mem::is_mapped(in.address, n)) return audio_out::kResultBadState;
  BufferRecord record;
  in.read(0, &record, n);
  return s.append(rq.size >= 8 ? rq.arg<uint64_t>(0) : 0, record);
}

uint32_t cmd_released(Stream& s, const ipc::Request& rq, ipc::Response& rs) {
  const ipc::Buffer out = rq.out_buffer();
  // Rounds down to whole 8-byte tags: 20 bytes give room for 2, and 512 or more give 64.
  const uint64_t room = out.size >= kReleasedRoom ? kReleasedRoom : out.size & ~uint64_t{7};
  if (room == 0 || out.address == 0 || !mem::is_mapped(out.address, room)) {
    rs.push(uint32_t{0});
    return 0;
  }
  // Taking tags removes them from the stream, so this must follow the checks on the output buffer.
  // Otherwise a bad buffer would lose them.
  const std::vector<uint64_t> tags = s.take_released(room / 8);
  // The whole room is written, with zeros after the last tag. Zero can also be a real tag, so the
  // caller has to go by the count.
  std::vector<uint64_t> slots(room / 8, 0);
  std::copy(tags.begin(), tags.end(), slots.begin());
  out.write(0, slots.data(), room);
  rs.push(static_cast<uint32_t>(tags.size()));
  return 0;
}

// The commands both directions share, at their ids.
struct StreamIds {
  // The order of these fields must match the two initialisers in make_stream_service. The
  // directions agree up to `contains` and then part: `append_auto` is 7 for out and 8 for in.
  uint32_t append, event, released, contains, append_auto, released_auto, count, flush;
};

std::shared_ptr<ipc::Service> make_stream_service(Dir dir, uint32_t rate, uint32_t channels) {
  const bool out = dir == Dir::out;
  auto service =
      std::make_shared<StreamService>(out ? "IAudioOut" : "IAudioIn", audio_out::new_stream(dir, rate, channels));
  // The handlers are registered on the service itself, so they capture a plain pointer. A captured
  // shared_ptr would make the service keep itself alive.
  StreamService* self = service.get();
  const char* tag = out ? "audout" : "audin";
  const StreamIds id = out ? StreamIds{3, 4, 5, 6, 7, 8, 9, 11} : StreamIds{3, 4, 5, 6, 8, 9, 11, 14};

  self->add_cmd(0, out ? "GetAudioOutState" : "GetAudioInState", [self](ipc::Request&, ipc::Response& rs) {
    // 0 means started and 1 stopped, the same coding as the state open_stream returns.
    rs.push(uint32_t{self->stream().started() ? 0u : 1u});
    return 0u;
  });
  self->add_cmd(1, "Start", [self, tag](ipc::Request&, ipc::Response&) {
    const uint32_t result = self->stream().start();
    if (result == 0) logf(LogLevel::info, tag, "Start");
    return result;
  });
  self->add_cmd(2, "Stop", [self](ipc::Request&, ipc::Response&) {
    self->stream().stop();
    return 0u;
  });
  // The plain and "Auto" commands share one handler each, so a change here reaches both ids.
  const auto append = [self](ipc::Request& rq, ipc::Response&) { return cmd_append(self->stream(), rq); };
  const auto released = [self](ipc::Request& rq, ipc::Response& rs) { return cmd_released(self->stream(), rq, rs); };
  self->add_cmd(id.append, out ? "AppendAudioOutBuffer" : "AppendAudioInBuffer", append);
  self->add_cmd(id.append_auto, out ? "AppendAudioOutBufferAuto" : "AppendAudioInBufferAuto", append);
  self->add_cmd(id.released, out ? "GetReleasedAudioOutBuffers" : "GetReleasedAudioInBuffers", released);
  self->add_cmd(id.released_auto, out ? "GetReleasedAudioOutBuffersAuto" : "GetReleasedAudioInBuffersAuto", released);
  self->add_cmd(id.event, "RegisterBufferEvent", [self](ipc::Request&, ipc::Response& rs) {
    rs.copy_handles.push_back(self->stream().buffer_event().new_handle());
    return 0u;
  });
  self->add_cmd(id.contains, out ? "ContainsAudioOutBuffer" : "ContainsAudioInBuffer",
                [self](ipc::Request& rq, ipc::Response& rs) {
                  const uint64_t tag_value = rq.size >= 8 ? rq.arg<uint64_t>(0) : 0;
                  rs.push(uint8_t{self->stream().contains(tag_value) ? uint8_t{1} : uint8_t{0}});
                  return 0u;
                });
  self->add_cmd(id.count, out ? "GetAudioOutBufferCount" : "GetAudioInBufferCount",
                [self](ipc::Request&, ipc::Response& rs) {
                  rs.push(self->stream().pending_count());
                  return 0u;
                });
  self->add_cmd(id.flush, out ? "FlushAudioOutBuffers" : "FlushAudioInBuffers",
                [self](ipc::Request&, ipc::Response& rs) {
                  rs.push(uint8_t{self->stream().flush() ? uint8_t{1} : uint8_t{0}});
                  return 0u;
                });
  // These ids fall in the gaps that the audio-out row of `StreamIds` leaves. Audio-in uses neither
  // played samples nor volume, and its ids above 9 differ.
  if (out) {
    self->add_cmd(10, "GetAudioOutPlayedSampleCount", [self](ipc::Request&, ipc::Response& rs) {
      rs.push(self->stream().played_samples());
      return 0u;
    });
    self->add_cmd(12, "SetAudioOutVolume", [self](ipc::Request& rq, ipc::Response&) {
      // A request too short to hold a float sets the volume to 0.
      self->stream().set_volume(rq.size >= 4 ? rq.arg<float>(0) : 0.0f);
      return 0u;
    });
    self->add_cmd(13, "GetAudioOutVolume", [self](ipc::Request&, ipc::Response& rs) {
      rs.push(self->stream().volume());
      return 0u;
    });
  }
  return service;
}

// Settles the format before creating the stream: an unusable rate or channel count is replaced,
// not refused. The only refusal is a name other than this direction's device, and it comes before
// anything is written or created.
uint32_t open_stream(Dir dir, ipc::Request& rq, ipc::Response& rs) {
  const bool out = dir == Dir::out;
  const char* device = out ? kOutDevice : kInDevice;
  const std::string requested = read_name(rq);
  if (!requested.empty() && requested != device) return audio_out::kResultWrongDevice;
  uint32_t rate = rq.size >= 4 ? rq.arg<uint32_t>(0) : 0;
  // 8000 and 192000 are themselves accepted. A missing rate reads as 0 and so becomes 48000.
  if (rate < 8000 || rate > 192000) rate = 48000;
  // The channel count is the 16-bit value at bytes 4 and 5, hence the need for 6 bytes.
  uint32_t channels = rq.size >= 6 ? rq.arg<uint16_t>(4) : 0;
  if (out) {
    // Audio-out knows only 2 and 6 channels, while audio-in also keeps 1 and 4. A request for 1
    // channel opens as 2 for out and as 1 for in.
    channels = channels == 6 ? 6 : 2;
  } else if (channels != 1 && channels != 4 && channels != 6) {
    channels = 2;
  }
  logf(LogLevel::info, out ? "audout" : "audin", "%s: %s, %u Hz, %u channels", out ? "OpenAudioOut" : "OpenAudioIn",
       device, rate, channels);
  // The result is ignored on purpose of the reply: an open without a usable name buffer still
  // succeeds.
  write_name(rq, device);
  // The reply carries the settled values, not the requested ones. The stream counts frames with
  // them, so the caller has to lay out its samples to match.
  rs.push(rate);
  rs.push(channels);
  rs.push(uint32_t{2});  // 16-bit PCM
  rs.push(uint32_t{1});  // stopped
  // The stream starts out stopped. Its thread does not exist until the Start command.
  rs.objects.push_back(make_stream_service(dir, rate, channels));
  return 0;
}

// "audout:u" and "audin:u": the one host device of each direction.
class AudioManager final : public ipc::Service {
 public:
  explicit AudioManager(Dir dir);

 private:
  // Both tables lead to the same two methods, which tell the directions apart by `dir_`.
  static const Row<AudioManager> kOutCommands[];
  static const Row<AudioManager> kInCommands[];
  uint32_t list(ipc::Request& rq, ipc::Response& rs) {
    return list_names(rq, rs, dir_ == Dir::out ? kOutDevice : kInDevice);
  }
  uint32_t open(ipc::Request& rq, ipc::Response& rs) { return open_stream(dir_, rq, rs); }
  const Dir dir_;
};

const ipc::Service::Row<AudioManager> AudioManager::kOutCommands[] = {
    {0, "ListAudioOuts", &AudioManager::list},
    {1, "OpenAudioOut", &AudioManager::open},
    {2, "ListAudioOutsAuto", &AudioManager::list},
    {3, "OpenAudioOutAuto", &AudioManager::open},
};
const ipc::Service::Row<AudioManager> AudioManager::kInCommands[] = {
    {0, "ListAudioIns", &AudioManager::list},
    {1, "OpenAudioIn", &AudioManager::open},
    {2, "ListAudioInsAuto", &AudioManager::list},
    {3, "OpenAudioInAuto", &AudioManager::open},
    {4, "ListAudioInsAutoFiltered", &AudioManager::list},
};

// The base class is built before `dir_`, so the name has to come from the parameter and not from
// the member.
AudioManager::AudioManager(Dir dir) : Service(dir == Dir::out ? "audout:u" : "audin:u"), dir_(dir) {
  if (dir == Dir::out) {
    add_cmds(this, kOutCommands);
  } else {
    add_cmds(this, kInCommands);
  }
}

std::shared_ptr<ipc::Service> make_audout() { return std::make_shared<AudioManager>(Dir::out); }
std::shared_ptr<ipc::Service> make_audin() { return std::make_shared<AudioManager>(Dir::in); }

}  // namespace

void register_audio_out() {
  add("audout:u", make_audout);
  add("audin:u", make_audin);
}

// A manager holds nothing but its direction, so one made here behaves like one reached through the
// port.
std::shared_ptr<ipc::Service> audio_out_manager() { return make_audout(); }
std::shared_ptr<ipc::Service> audio_in_manager() { return make_audin(); }

}  // namespace zolt::services
