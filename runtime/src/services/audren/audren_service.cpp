/*
 * Answers the "audren:u" and "aud:u" services: opening a renderer, updating and controlling it,
 * and naming the audio devices. An open request goes through Open, which builds the shared driver,
 * session events and manager once, then wraps the new AudioRenderSystem in a session object whose
 * commands reach it until close. Shared state sits in one AudrenState, whose front mutex
 * serialises opening, renderer teardown, device volumes and device events; updates run without
 * taking it here. register_audren publishes both service names.
 */
#include "services/audren/audren_service.h"

#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/gauge.h"
#include "core/log.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "kernel/service.h"
#include "kernel/shmem.h"
#include "kernel/ww.h"
#include "services/audio_out/audio_out.h"
#include "services/audren/Server/audio_render_system.h"
#include "services/audren/Server/audio_renderer_manager.h"
#include "services/audren/host_audio_device.h"
#include "services/event.h"
#include "services/keys.h"
#include "services/profile.h"
#include "services/services.h"
#include "win/object.h"
#include "win/thread.h"

namespace zolt::services {
namespace {

using audren::AudioRendererConfiguration;
using audren::AudioRendererManager;
using audren::AudioRenderSystem;
using ipc::Request;
using ipc::Response;

constexpr const char* kAudrenServiceTag = "audren";
// The general refusal here: a closed session, an unmapped update buffer, a short open request or
// an unsupported command all answer with it.
constexpr uint32_t kResultCannotServe = 0x40299;
constexpr uint32_t kResultManualOnDevice1 = 0x40499;
// Size of one fixed device name entry, used both for reading a name from the game and for writing
// the lists.
constexpr uint64_t kNameEntry = 256;
// The order is shared: DeviceIndex returns a position in this table, AudrenState::volumes is
// indexed by it, and ActiveDeviceIndex and kListed hold such positions. Reordering the names means
// changing those too.
constexpr const char* kDeviceNames[4] = {"AudioStereoJackOutput", "AudioBuiltInSpeakerOutput", "AudioTvOutput",
                                         "AudioUsbDeviceOutput"};

// Lets the renderer signal an event through the audren interface while QuerySystemEvent hands the
// game handles to the same ServiceEvent.
class SessionEvent final : public audren::IWritableEvent {
 public:
  void Signal() override { event.signal(); }
  void Clear() override { event.clear(); }
  ServiceEvent event{false};
};

// Kept until the process exits: the renderer threads may still run then.
struct AudrenState {
  // Held while the manager is built, a renderer is opened or torn down, and volumes or device
  // events are touched. It is not recursive, so code that already holds it must not destroy an
  // AudioRendererObj or call DeviceEventHandle.
  std::mutex front;
  // The manager is given raw pointers to this driver and to the session events, so neither may be
  // replaced or freed while the manager lives.
  std::unique_ptr<audren::HostAudioDeviceDriver> driver;
  std::array<std::unique_ptr<SessionEvent>, 4> session_events;
  std::shared_ptr<AudioRendererManager> manager;
  std::array<std::shared_ptr<ServiceEvent>, 3> device_events;
  std::array<float, 4> volumes{1.0f, 1.0f, 1.0f, 1.0f};
};
AudrenState& State() {
  // Allocated once and never deleted, so no static destructor pulls the state from under a running
  // thread. The language makes the first call thread-safe.
  static AudrenState* state = new AudrenState;
  return *state;
}

GaugeCounter& RendererCount() {
  // Never freed either, so a renderer object destroyed during process exit can still count itself
  // out.
  static GaugeCounter* gauge = new GaugeCounter("audren.renderers");
  return *gauge;
}

// Positions in kDeviceNames: docked gives 2, "AudioTvOutput"; otherwise 1,
// "AudioBuiltInSpeakerOutput".
uint32_t ActiveDeviceIndex() { return profile().docked ? 2 : 1; }
// Any setting other than 6 counts as stereo; a value of 4, for example, gives 2.
uint32_t ConfiguredChannels() { return setting(keys::kAudioChannels) == 6 ? 6 : 2; }

// Address 0 marks an absent buffer and is refused before the mapping check, which covers the
// buffer's full size.
bool Usable(const ipc::Buffer& b) { return b.address != 0 && mem::is_mapped(b.address, b.size); }

// Raises a low-priority caller for the length of an update.
class ScopedAudioLockBoost {
 public:
  ScopedAudioLockBoost() : saved_(GetThreadPriority(GetCurrentThread())) {
    // Priorities of 2 and above are left alone. A caller at normal priority 0 runs at 2 during the
    // update and drops back to 0 afterwards.
    if (saved_ <= 1) SetThreadPriority(GetCurrentThread(), 2);
  }
  ~ScopedAudioLockBoost() {
    // Tests the saved priority, not the current one, so it undoes exactly the case the constructor
    // changed.
    if (saved_ <= 1) SetThreadPriority(GetCurrentThread(), saved_);
  }
  // A copy would restore the priority twice, the first time while the update may still be running.
  ScopedAudioLockBoost(const ScopedAudioLockBoost&) = delete;
  ScopedAudioLockBoost& operator=(const ScopedAudioLockBoost&) = delete;

 private:
  int saved_;
};

// One renderer session as the game sees it. The object can outlive its close, and from then on
// system_ is null, which the command wrappers in MakeRenderer check. The gauge counts these
// objects, so it falls on destruction and not on close.
class AudioRendererObj final : public ipc::Service {
 public:
  AudioRendererObj(std::unique_ptr<AudioRenderSystem> system, std::shared_ptr<AudioRendererManager> manager)
      : Service("nn::audio::detail::IAudioRenderer"), system_(std::move(system)), manager_(std::move(manager)) {
    RendererCount().add();
  }
  ~AudioRendererObj() override {
    {
      std::lock_guard<std::mutex> guard(State().front);
      // Members are destroyed in reverse order, which would release manager_ before system_.
      // Resetting here makes the system go first and under the lock that Open holds; after
      // on_close the pointer is already null and this does nothing.
      system_.reset();
    }
    RendererCount().sub();
  }
  void on_close() override {
    std::lock_guard<std::mutex> guard(State().front);
    system_.reset();
    logf(LogLevel::debug, kAudrenServiceTag, "audio renderer closed");
  }
  AudioRenderSystem* System() { return system_.get(); }

 private:
  std::unique_ptr<AudioRenderSystem> system_;
  std::shared_ptr<AudioRendererManager> manager_;
};

// Runs one update on the game's own memory. Output buffer 0 and input buffer 0 are required;
// output buffer 1, for performance data, is optional and becomes an empty span when it is absent
// or unmapped.
uint32_t RequestUpdate(AudioRenderSystem& s, const ipc::Request& rq) {
  // Declared first so it is destroyed last: the raised priority also covers the closing of the
  // memory scopes below.
  ScopedAudioLockBoost boost;
  const ipc::Buffer out = rq.out_buffer(0);
  const ipc::Buffer in = rq.in_buffer(0);
  if (!Usable(out) || !Usable(in)) return kResultCannotServe;
  const ipc::Buffer perf = rq.out_buffer(1);
  std::span<uint8_t> performance;
  if (Usable(perf)) performance = {reinterpret_cast<uint8_t*>(perf.address), static_cast<size_t>(perf.size)};
  auto* out_p = reinterpret_cast<uint8_t*>(out.address);
  const auto* in_p = reinterpret_cast<const uint8_t*>(in.address);
  // The renderer works in place on the game's buffers: the scopes span the
  // whole update rather than a copy.
  mem::ww::OsReadScope read(in_p, in.size);
  mem::ww::OsWriteScope write(out_p, out.size);
  mem::ww::OsWriteScope write_perf(performance.data(), performance.size());
  return s.Update({out_p, static_cast<size_t>(out.size)}, performance, {in_p, static_cast<size_t>(in.size)});
}

// Builds the session object and its command table. Handlers go through `with`, which looks the
// system up anew on each call, because on_close can drop it while the object still exists.
std::shared_ptr<ipc::Service> MakeRenderer(std::unique_ptr<AudioRenderSystem> system,
                                           std::shared_ptr<AudioRendererManager> manager) {
  auto obj = std::make_shared<AudioRendererObj>(std::move(system), std::move(manager));
  AudioRendererObj* self = obj.get();
  // Every command after a close answers as a request the session cannot serve.
  auto with = [self](auto&& fn) {
    // Captures a plain pointer because the object owns these handlers. A shared_ptr here would
    // make the object keep itself alive, and its destructor would never run.
    return [self, fn](ipc::Request& rq, ipc::Response& rs) -> uint32_t {
      AudioRenderSystem* s = self->System();
      if (s == nullptr) return kResultCannotServe;
      return fn(*s, rq, rs);
    };
  };
  self->add_cmd(0, "GetSampleRate", with([](AudioRenderSystem& s, ipc::Request&, ipc::Response& rs) {
                  rs.push(s.Config().sample_rate);
                  return 0u;
                }));
  self->add_cmd(1, "GetSampleCount", with([](AudioRenderSystem& s, ipc::Request&, ipc::Response& rs) {
                  rs.push(s.Config().sample_count);
                  return 0u;
                }));
  self->add_cmd(2, "GetMixBufferCount", with([](AudioRenderSystem& s, ipc::Request&, ipc::Response& rs) {
                  rs.push(s.Config().mix_buffer_count);
                  return 0u;
                }));
  self->add_cmd(3, "GetState", with([](AudioRenderSystem& s, ipc::Request&, ipc::Response& rs) {
                  // The answer is inverted: 0 means active and 1 means not active.
                  rs.push(uint32_t{s.Active() ? 0u : 1u});
                  return 0u;
                }));
  // One handler serves both commands 4 and 10, so the two forms cannot drift apart.
  const auto update = with([](AudioRenderSystem& s, ipc::Request& rq, ipc::Response&) { return RequestUpdate(s, rq); });
  self->add_cmd(4, "RequestUpdate", update);
  self->add_cmd(5, "Start", with([](AudioRenderSystem& s, ipc::Request&, ipc::Response&) {
                  logf(LogLevel::info, "AudioRenderer", "Starting renderer id %d", s.SessionId());
                  s.Start();
                  return 0u;
                }));
  self->add_cmd(6, "Stop", with([](AudioRenderSystem& s, ipc::Request&, ipc::Response&) {
                  logf(LogLevel::info, "AudioRenderer", "Stopping renderer id %d", s.SessionId());
                  s.Stop();
                  logf(LogLevel::info, "AudioRenderer", "Stopped renderer id %d", s.SessionId());
                  return 0u;
                }));
  self->add_cmd(7, "QuerySystemEvent", with([](AudioRenderSystem& s, ipc::Request&, ipc::Response& rs) {
                  // A renderer in execution mode 1 offers no system event, so the query is refused
                  // before any handle is made.
                  if (s.Config().execution_mode == 1) return kResultCannotServe;
                  const int32_t id = s.SessionId();
                  AudrenState& st = State();
                  // Reads the array without the front lock. That works because Open fills it once,
                  // before the first renderer exists, and the entries are not replaced later. The
                  // session id must stay below the array's 4 entries.
                  rs.copy_handles.push_back(st.session_events[static_cast<size_t>(id)]->event.new_handle());
                  return 0u;
                }));
  self->add_cmd(8, "SetRenderingTimeLimit", with([](AudioRenderSystem& s, ipc::Request& rq, ipc::Response&) {
                  s.SetRenderingTimeLimit(rq.arg<uint32_t>(0));
                  return 0u;
                }));
  self->add_cmd(9, "GetRenderingTimeLimit", with([](AudioRenderSystem& s, ipc::Request&, ipc::Response& rs) {
                  rs.push(s.RenderingTimeLimit());
                  return 0u;
                }));
  self->add_cmd(10, "RequestUpdateAuto", update);
  self->add_cmd(11, "ExecuteAudioRendererRendering", with([](AudioRenderSystem& s, ipc::Request&, ipc::Response&) {
                  const auto& c = s.Config();
                  // Nothing is rendered on request: the command fails in either case, and only the
                  // result code tells mode 1 on device 1 from the rest.
                  return c.execution_mode == 1 && c.rendering_device == 1 ? kResultManualOnDevice1 : kResultCannotServe;
                }));
  self->add_cmd(12, "SetVoiceDropParameter", with([](AudioRenderSystem& s, ipc::Request& rq, ipc::Response&) {
                  float p = rq.arg<float>(0);
                  // The negated test is what catches NaN, since each comparison with NaN is false;
                  // `p < 0.0f` would let it through. With the next line, -1 becomes 0, 9 becomes 4
                  // and 1.5 is kept.
                  if (!(p >= 0.0f)) p = 0.0f;  // also NaN
                  if (p > 4.0f) p = 4.0f;
                  s.SetVoiceDropParameter(p);
                  return 0u;
                }));
  self->add_cmd(13, "GetVoiceDropParameter", with([](AudioRenderSystem& s, ipc::Request&, ipc::Response& rs) {
                  rs.push(s.VoiceDropParameter());
                  return 0u;
                }));
  return obj;
}

// Opens a renderer from either request form. Both start with the configuration; the transfer form
// then has size at 56 and aruid at 64 and takes its address from the first copied handle, while
// the other form has address at 56, size at 64 and an optional aruid at 72.
uint32_t Open(bool transfer_form, ipc::Request& rq, ipc::Response& rs) {
  // 72 bytes is the end of the last required 64-bit field, at offset 64, in both forms.
  if (rq.size < 72) return kResultCannotServe;
  AudioRendererConfiguration config;
  std::memcpy(&config, rq.data, sizeof(config));
  uint64_t address = 0, size = 0, aruid = 0;
  // The maximum stands for "no known bound", so the form that passes a plain address is not turned
  // down by the comparison with `lent` below.
  uint64_t lent = UINT64_MAX;
  if (transfer_form) {
    size = rq.arg<uint64_t>(56);
    aruid = rq.arg<uint64_t>(64);
    if (!rq.copy_handles.empty()) {
      if (auto tm = kernel::handle_get_as<kernel::KTransferMemory>(rq.copy_handles[0], kernel::kKindTransferMemory)) {
        address = tm->address;
        lent = tm->size;
      }
    }
  } else {
    address = rq.arg<uint64_t>(56);
    size = rq.arg<uint64_t>(64);
    // The field spans bytes 72 to 79, so it is read only when the request has at least 80;
    // otherwise the id is 0.
    aruid = rq.size >= 80 ? rq.arg<uint64_t>(72) : 0;
  }
  // Used for the log line only. For example 0x35564552 minus the base 0x30564552 is 0x05000000,
  // and the shift by 24 leaves 5.
  const uint32_t n = audren::RevisionNumber(config.revision);

  AudrenState& st = State();
  std::unique_ptr<AudioRenderSystem> system;
  std::shared_ptr<AudioRendererManager> manager;
  uint32_t r;
  {
    std::lock_guard<std::mutex> guard(st.front);
    // The first open builds everything, and the order matters: the driver must exist before the
    // manager is given it, and the events before they are attached. Later opens reuse the same
    // manager.
    if (!st.manager) {
      st.driver = std::make_unique<audren::HostAudioDeviceDriver>();
      for (auto& e : st.session_events) e = std::make_unique<SessionEvent>();
      st.manager = std::make_shared<AudioRendererManager>(st.driver.get());
      for (uint32_t i = 0; i < AudioRendererManager::kSessions; ++i)
        st.manager->SetSessionEvent(i, st.session_events[i].get());
      logf(LogLevel::info, kAudrenServiceTag, "audio renderer manager up (host sink, %u channels)", ConfiguredChannels());
    }
    manager = st.manager;
    // The game claims a size; what it lent bounds the buffer the rule lays out.
    if (audren::RevisionSupported(config.revision) && AudioRenderSystem::GetWorkBufferSize(config) > lent) {
      r = audren::result::kWorkBufferTooSmall;
    } else {
      r = manager->OpenAudioRenderer(system, config, aruid, address, size, 0);
    }
  }
  if (r != 0) {
    logf(LogLevel::warning, kAudrenServiceTag, "OpenAudioRenderer failed: 0x%x (revision 0x%x, voices %u, mixes %u)", r,
         config.revision, config.voice_count, config.mix_buffer_count);
    return r;
  }
  logf(LogLevel::info, kAudrenServiceTag,
       "OpenAudioRenderer: rate %u, samples %u, mixbuffers %u, voices %u, sinks %u, effects %u, revision REV%d",
       config.sample_rate, config.sample_count, config.mix_buffer_count, config.voice_count, config.sink_count,
       config.effect_count, static_cast<int>(n));
  // Runs after the lock is released and only on success. The session object takes over the system
  // and its own reference to the manager.
  rs.objects.push_back(MakeRenderer(std::move(system), std::move(manager)));
  return 0;
}

uint32_t GetWorkBufferSize(ipc::Request& rq, ipc::Response& rs) {
  AudioRendererConfiguration config;
  // A request of 51 bytes or fewer skips both the copy and the revision check, and the size is
  // then computed from a default configuration.
  if (rq.size > 51) {
    std::memcpy(&config, rq.data, sizeof(config));
    if (!audren::RevisionSupported(config.revision)) {
      logf(LogLevel::warning, kAudrenServiceTag, "library revision REV%d is not supported",
           static_cast<int>(audren::RevisionNumber(config.revision)));
      return audren::result::kRevisionNotSupported;
    }
  }
  const uint64_t size = AudioRenderSystem::GetWorkBufferSize(config);
  logf(LogLevel::debug, kAudrenServiceTag, "GetWorkBufferSize = 0x%llx", static_cast<unsigned long long>(size));
  rs.push(size);
  return 0;
}

// ---- the audio device ----

int DeviceIndex(const ipc::Request& rq) {
  const ipc::Buffer in = rq.in_buffer();
  if (!in.usable()) return -1;
  // Reads at most one entry: a 300-byte buffer is cut to 256, and a shorter one is read at its own
  // length.
  const uint64_t n = std::min(in.size, kNameEntry);
  if (!mem::is_mapped(in.address, n)) return -1;
  char text[kNameEntry];
  in.read(0, text, n);
  // strnlen stops at the first zero byte or at n, so a name that fills the buffer without a
  // terminator does not run past it.
  const std::string name(text, strnlen(text, n));
  for (int i = 0; i < 4; ++i) {
    if (name == kDeviceNames[i]) return i;
  }
  return -1;
}

// Writes up to `count` 256-byte name entries; how many were written.
uint32_t WriteNames(const ipc::Request& rq, const uint32_t* indices, uint32_t count) {
  const ipc::Buffer out = rq.out_buffer();
  if (out.address == 0) return 0;
  // Only whole entries count: a 600-byte buffer asked for 3 names gets 600 / 256 = 2. The mapping
  // check below covers just the bytes that will be written.
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(out.size / kNameEntry, count));
  if (n == 0 || !mem::is_mapped(out.address, n * kNameEntry)) return 0;
  for (uint32_t i = 0; i < n; ++i) {
    // The zeroed entry supplies the terminator and clears the rest of the 256 bytes in the game's
    // buffer.
    uint8_t entry[kNameEntry] = {};
    std::memcpy(entry, kDeviceNames[indices[i]], std::strlen(kDeviceNames[indices[i]]));
    out.write(i * kNameEntry, entry, kNameEntry);
  }
  return n;
}

uint32_t DeviceEventHandle(uint32_t k, ipc::Response& rs) {
  AudrenState& st = State();
  std::lock_guard<std::mutex> guard(st.front);
  // Created on the first query and then kept, so later queries hand out new handles to the same
  // event. The slots are 0 for system, 1 for input and 2 for output.
  if (!st.device_events[k]) st.device_events[k] = std::make_shared<ServiceEvent>(false);
  rs.copy_handles.push_back(st.device_events[k]->new_handle());
  return 0;
}

// The host's output device under the console's three device names. A
// device's volume is only kept for the game to read back: the host output
// stays at full volume, which the player sets outside the game.
class AudioDevice final : public ipc::Service {
 public:
  AudioDevice();

 private:
  static const Row<AudioDevice> kCommands[];
  uint32_t list(Request& rq, Response& rs) {
    // Leaves out position 3, "AudioUsbDeviceOutput", though the volume commands still accept that
    // name.
    static constexpr uint32_t kListed[3] = {0, 1, 2};
    rs.push(WriteNames(rq, kListed, 3));
    return 0u;
  }
  uint32_t set_volume(Request& rq, Response&) {
    const int index = DeviceIndex(rq);
    // An unknown name is ignored and still reported as success; get_volume answers 0 for the same
    // name.
    if (index < 0) return 0u;
    const float volume = rq.arg<float>(0);
    AudrenState& st = State();
    std::lock_guard<std::mutex> guard(st.front);
    // Stored exactly as sent, with no clamping, so the game reads back the value it set.
    st.volumes[static_cast<size_t>(index)] = volume;
    return 0u;
  }
  uint32_t get_volume(Request& rq, Response& rs) {
    const int index = DeviceIndex(rq);
    float volume = 0.0f;
    if (index >= 0) {
      AudrenState& st = State();
      std::lock_guard<std::mutex> guard(st.front);
      volume = st.volumes[static_cast<size_t>(index)];
    }
    rs.push(volume);
    return 0u;
  }
  uint32_t active(Request& rq, Response&) {
    const uint32_t index = ActiveDeviceIndex();
    // The written count is dropped because these commands return no number; a buffer under 256
    // bytes is left untouched.
    WriteNames(rq, &index, 1);
    return 0u;
  }
  uint32_t unsupported(Request&, Response&) { return kResultCannotServe; }
  uint32_t query_audio_device_system_event(Request&, Response& rs) { return DeviceEventHandle(0, rs); }
  uint32_t get_active_channel_count(Request&, Response& rs) {
    rs.push(ConfiguredChannels());
    return 0u;
  }
  uint32_t query_audio_device_input_event(Request&, Response& rs) { return DeviceEventHandle(1, rs); }
  uint32_t query_audio_device_output_event(Request&, Response& rs) { return DeviceEventHandle(2, rs); }
};

// The Auto commands and the output-device variants share handlers with the plain ones, so a change
// to a handler reaches each number listed for it.
const ipc::Service::Row<AudioDevice> AudioDevice::kCommands[] = {
    {0, "ListAudioDeviceName", &AudioDevice::list},
    {1, "SetAudioDeviceOutputVolume", &AudioDevice::set_volume},
    {2, "GetAudioDeviceOutputVolume", &AudioDevice::get_volume},
    {3, "GetActiveAudioDeviceName", &AudioDevice::active},
    {4, "QueryAudioDeviceSystemEvent", &AudioDevice::query_audio_device_system_event},
    {5, "GetActiveChannelCount", &AudioDevice::get_active_channel_count},
    {6, "ListAudioDeviceNameAuto", &AudioDevice::list},
    {7, "SetAudioDeviceOutputVolumeAuto", &AudioDevice::set_volume},
    {8, "GetAudioDeviceOutputVolumeAuto", &AudioDevice::get_volume},
    {10, "GetActiveAudioDeviceNameAuto", &AudioDevice::active},
    {11, "QueryAudioDeviceInputEvent", &AudioDevice::query_audio_device_input_event},
    {12, "QueryAudioDeviceOutputEvent", &AudioDevice::query_audio_device_output_event},
    {13, "GetActiveAudioOutputDeviceName", &AudioDevice::active},
    {14, "ListAudioOutputDeviceName", &AudioDevice::list},
    {15, "AcquireAudioOutputDeviceNotification", &AudioDevice::unsupported},
    {16, "ReleaseAudioOutputDeviceNotification", &AudioDevice::unsupported},
    {17, "AcquireAudioInputDeviceNotification", &AudioDevice::unsupported},
};

AudioDevice::AudioDevice() : Service("nn::audio::detail::IAudioDevice") { add_cmds(this, kCommands); }

// The revision does not change what the device answers.
std::shared_ptr<ipc::Service> MakeAudioDevice(uint32_t) { return std::make_shared<AudioDevice>(); }

}  // namespace

namespace {

// The "audren:u" service. Commands 0 and 3 share Open and differ only in the request form:
// transfer memory for 0, a plain address for 3.
class AudrenManager final : public ipc::Service {
 public:
  AudrenManager();

 private:
  static const Row<AudrenManager> kCommands[];
  uint32_t open_audio_renderer(Request& rq, Response& rs) { return Open(true, rq, rs); }
  uint32_t get_work_buffer_size(Request& rq, Response& rs) { return GetWorkBufferSize(rq, rs); }
  uint32_t get_audio_device_service(Request&, Response& rs) {
    rs.objects.push_back(MakeAudioDevice(audren::RevisionValue(1)));
    return 0u;
  }
  uint32_t open_audio_renderer_for_manual_execution(Request& rq, Response& rs) { return Open(false, rq, rs); }
  uint32_t get_audio_device_service_with_revision_info(Request& rq, Response& rs) {
    // The revision sits at offset 8, so the request needs 12 bytes; a shorter one passes 0, which
    // changes nothing because MakeAudioDevice ignores the value.
    rs.objects.push_back(MakeAudioDevice(rq.size >= 12 ? rq.arg<uint32_t>(8) : 0));
    return 0u;
  }
};

// The "aud:u" service, a front door that returns the audio in, audio out and renderer managers as
// objects. The renderer manager is the same kind of object that "audren:u" gives, and both routes
// share one AudrenState.
class AudioUser final : public ipc::Service {
 public:
  AudioUser();

 private:
  static const Row<AudioUser> kCommands[];
  uint32_t create_audio_in_manager(Request&, Response& rs) {
    rs.objects.push_back(audio_in_manager());
    return 0u;
  }
  uint32_t create_audio_out_manager(Request&, Response& rs) {
    rs.objects.push_back(audio_out_manager());
    return 0u;
  }
  uint32_t create_audio_renderer_manager(Request&, Response& rs) {
    rs.objects.push_back(make_audren());
    return 0u;
  }
};

const ipc::Service::Row<AudrenManager> AudrenManager::kCommands[] = {
    {0, "OpenAudioRenderer", &AudrenManager::open_audio_renderer},
    {1, "GetWorkBufferSize", &AudrenManager::get_work_buffer_size},
    {2, "GetAudioDeviceService", &AudrenManager::get_audio_device_service},
    {3, "OpenAudioRendererForManualExecution", &AudrenManager::open_audio_renderer_for_manual_execution},
    {4, "GetAudioDeviceServiceWithRevisionInfo", &AudrenManager::get_audio_device_service_with_revision_info},
};
const ipc::Service::Row<AudioUser> AudioUser::kCommands[] = {
    {0, "CreateAudioInManager", &AudioUser::create_audio_in_manager},
    {1, "CreateAudioOutManager", &AudioUser::create_audio_out_manager},
    {2, "CreateAudioRendererManager", &AudioUser::create_audio_renderer_manager},
};

AudrenManager::AudrenManager() : Service("audren:u") { add_cmds(this, kCommands); }
AudioUser::AudioUser() : Service("aud:u") { add_cmds(this, kCommands); }

}  // namespace

std::shared_ptr<ipc::Service> make_audren() { return std::make_shared<AudrenManager>(); }

std::shared_ptr<ipc::Service> make_aud_user() { return std::make_shared<AudioUser>(); }

void register_audren() {
  audren::RegisterRendererGauges();
  // Called for its side effect: the gauge is created at registration instead of when the first
  // renderer opens.
  RendererCount();
  add("audren:u", make_audren);
  add("aud:u", make_aud_user);
}

}  // namespace zolt::services
