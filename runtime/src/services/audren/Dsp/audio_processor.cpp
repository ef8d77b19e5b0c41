/*
 * Runs the DSP thread and the calls that drive it. Send parks one command list per session, Render
 * wakes the thread, and RenderPass runs the parked lists, sums their output and hands one frame to
 * one device. The mailboxes carry the handshake: Start leaves a first Done behind, so the loop
 * goes Start, Wait, Render, Wait and so on, and every Done has to be taken by Wait before Stop,
 * which expects Stop as the next reply. lock_ guards the parked lists, the devices and the volume,
 * and is held for a whole pass.
 */
#include "services/audren/Dsp/audio_processor.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/log.h"
#include "services/audren/Dsp/command_list.h"
#include "services/audren/Utils/fault.h"
#include "services/audren/hardware_device.h"
#include "win/object.h"
#include "win/thread.h"

namespace zolt::audren {
namespace {

constexpr const char* kAudioProcessorTag = "AudioRenderer";
constexpr int64_t kSlowDebugNs = 5760000;
constexpr int64_t kSlowWarnNs = 15000000;
constexpr uint32_t kMaxWarnings = 40;

// Collects what one session's device-sink commands write; every session of
// the pass adds into one frame, so two sessions play together instead of
// one after the other.
class FrameCollector final : public IHardwareDevice {
 public:
  FrameCollector(IHardwareDevice& device, std::vector<int32_t>& sum, size_t& sum_frames)
      : device_(device), sum_(sum), sum_frames_(sum_frames) {}

  void SetVolume(float volume) override { device_.SetVolume(volume); }
  float GetVolume() override { return device_.GetVolume(); }
  uint32_t GetSampleRate() override { return device_.GetSampleRate(); }
  uint32_t GetChannelCount() override { return device_.GetChannelCount(); }
  uint64_t GetQueuedNanoseconds() override { return device_.GetQueuedNanoseconds(); }
  // Laid out in the device's channels as the device itself would: extra
  // channels dropped, missing ones silent, mono on both fronts.
  void AppendBuffer(Span<const int16_t> samples, uint32_t channel_count) override {
    const uint32_t out = device_.GetChannelCount();
    if (channel_count == 0 || out == 0) return;
    const size_t frames = samples.size() / channel_count;
    // position_ starts at 0 for each collector, so the second session's samples land on top of the
    // first's, while repeated appends by one session follow each other.
    const size_t end = position_ + frames;
    if (end > sum_frames_) {
      sum_.resize(end * out, 0);
      sum_frames_ = end;
    }
    for (size_t f = 0; f < frames; ++f) {
      const int16_t* in = samples.data() + f * channel_count;
      int32_t* to = sum_.data() + (position_ + f) * out;
      for (uint32_t c = 0; c < out; ++c) {
        // A mono sample of 100 on a six-channel device adds 100 to channels 0 and 1 and leaves the
        // other four as they are.
        if (channel_count == 1 && c < 2) to[c] += in[0];
        else if (c < channel_count) to[c] += in[c];
      }
    }
    position_ = end;
    wrote_ = true;
  }
  bool Wrote() const { return wrote_; }

 private:
  IHardwareDevice& device_;
  std::vector<int32_t>& sum_;
  size_t& sum_frames_;
  size_t position_ = 0;
  bool wrote_ = false;
};

}  // namespace

FrameClock FrameClock::Steady() {
  FrameClock c;
  // The steady clock does not jump when the system time is changed, which would otherwise stall or
  // rush the pacing.
  c.now_ns = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
  };
  c.sleep_ms = [](uint32_t ms) { Sleep(ms); };
  return c;
}

void SetupAudioThread() {
  DWORD index = 0;
  // This acts on the calling thread, so each audio thread has to call it for itself. A null result
  // means the class could not be joined.
  if (HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &index)) {
    AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH);
  } else {
    SetThreadPriority(GetCurrentThread(), 2);
  }
}

AudioProcessor::AudioProcessor(FrameClock clock) : clock_(std::move(clock)) {}

AudioProcessor::~AudioProcessor() { Stop(); }

// Works without a driver too: no device is opened, the lists still run, and Wait paces by the
// clock. Both devices are asked for the same channel count because the two sessions share one sum
// buffer.
uint32_t AudioProcessor::Start(IHardwareDeviceDriver* driver) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& d : devices_) d.reset();
    const uint32_t channels = driver != nullptr && driver->SupportsChannelCount(6) ? 6 : 2;
    for (auto& d : devices_) {
      if (driver != nullptr) d = driver->OpenHardwareDevice(48000, channels);
      if (d) d->SetVolume(volume_);
    }
    for (auto& p : pending_) p.reset();
  }
  last_frame_ns_ = clock_.now_ns();
  slow_warnings_ = 0;
  thread_ = std::thread([this] { Work(); });
  mailbox_.to_processor.Add(MailboxMessage::Start);
  if (mailbox_.from_processor.Take() != MailboxMessage::Start)
    FatalImpl(__FILE__, __LINE__, "Audio Processor Start response was invalid!");
  return 0;
}

// Does nothing when no thread is running, so the destructor may follow an explicit call. The
// devices are closed only after the join, since a pass uses them until its end.
void AudioProcessor::Stop() {
  if (!thread_.joinable()) return;
  mailbox_.to_processor.Add(MailboxMessage::Stop);
  if (mailbox_.from_processor.Take() != MailboxMessage::Stop)
    FatalImpl(__FILE__, __LINE__, "Audio Processor Stop response was invalid!");
  thread_.join();
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& d : devices_) d.reset();
}

void AudioProcessor::Work() {
  SetupAudioThread();
  if (mailbox_.to_processor.Take() != MailboxMessage::Start)
    FatalImpl(__FILE__, __LINE__, "Audio Processor Start message was invalid!");
  mailbox_.from_processor.Add(MailboxMessage::Start);
  // Lets the first Wait return before anything has been rendered. The queue holds one message, so
  // this blocks until Start has taken the reply before it.
  mailbox_.from_processor.Add(MailboxMessage::Done);
  logf(LogLevel::info, kAudioProcessorTag, "Starting audio processor");
  for (;;) {
    const MailboxMessage message = mailbox_.to_processor.Take();
    if (message == MailboxMessage::Stop) break;
    if (message != MailboxMessage::Render) continue;
    const int64_t t0 = clock_.now_ns();
    // The lock lasts until Done has been added. If an earlier Done is still in the queue, the
    // thread blocks here with the lock held, so Wait must take Done before it calls QueuedNs.
    std::lock_guard<std::mutex> guard(lock_);
    RenderPass();
    const int64_t elapsed = clock_.now_ns() - t0;
    // The time includes waiting for lock_. A pass of 6 ms logs an excess of 240000 ns at debug
    // level; one above 15 ms also warns, at most 40 times per Start.
    if (elapsed > kSlowDebugNs) {
      logf(LogLevel::debug, kAudioProcessorTag, "DSP too slow (exceeded by %lldns)", static_cast<long long>(elapsed - kSlowDebugNs));
      if (elapsed > kSlowWarnNs && slow_warnings_ < kMaxWarnings) {
        ++slow_warnings_;
        logf(LogLevel::warning, kAudioProcessorTag, "slow DSP frame: %.1f ms", static_cast<double>(elapsed) / 1000000.0);
      }
    }
    mailbox_.from_processor.Add(MailboxMessage::Done);
  }
  logf(LogLevel::info, kAudioProcessorTag, "Stopping audio processor");
  mailbox_.from_processor.Add(MailboxMessage::Stop);
}

void AudioProcessor::RenderPass() {
  std::vector<int32_t> sum;
  size_t sum_frames = 0;
  IHardwareDevice* target = nullptr;
  for (uint32_t slot = 0; slot < kSessions; ++slot) {
    // Moving the list out makes it run once; a session that sends nothing new adds nothing to the
    // next frame.
    std::unique_ptr<CommandList> list = std::move(pending_[slot]);
    if (!list) continue;
    IHardwareDevice* device = devices_[slot].get();
    std::unique_ptr<FrameCollector> collector;
    if (device != nullptr) collector = std::make_unique<FrameCollector>(*device, sum, sum_frames);
    // The collector lives only for this iteration, so the list must not use this pointer after
    // ProcessCommands. It is null when the session has no device, and the commands run all the
    // same.
    list->output_device = collector.get();
    list->start_time = static_cast<uint64_t>(clock_.now_ns());
    list->ProcessCommands();
    list->end_time = static_cast<uint64_t>(clock_.now_ns());
    // The first session that wrote supplies the device for the whole sum; sending it to both would
    // play the mix twice.
    if (collector && collector->Wrote() && target == nullptr) target = device;
  }
  if (target == nullptr || sum_frames == 0) return;
  std::vector<int16_t> frame(sum.size());
  // Clamped only after all sessions are added: 30000 + 10000 becomes 32767 instead of wrapping to
  // a negative sample.
  for (size_t i = 0; i < sum.size(); ++i) frame[i] = static_cast<int16_t>(std::clamp(sum[i], -32768, 32767));
  target->AppendBuffer(Span<const int16_t>(frame), target->GetChannelCount());
}

// The longest queue among the open devices, or -1 when there is none, which tells Wait to use the
// clock.
int64_t AudioProcessor::QueuedNs() {
  std::lock_guard<std::mutex> guard(lock_);
  int64_t q = -1;
  bool any = false;
  for (auto& d : devices_) {
    if (!d) continue;
    any = true;
    q = std::max(q, static_cast<int64_t>(d->GetQueuedNanoseconds()));
  }
  return any ? q : -1;
}

void AudioProcessor::Wait() {
  if (mailbox_.from_processor.Take() != MailboxMessage::Done)
    FatalImpl(__FILE__, __LINE__, "Audio Processor Wait response was invalid!");
  int64_t q = QueuedNs();
  if (q >= 0) {
    if (q > kMaxQueuedNs) {
      // Waits at most 40 ms for the queue to drain, so a device that has stopped playing cannot
      // hang the loop.
      const int64_t deadline = clock_.now_ns() + kMaxQueuedNs;
      while (clock_.now_ns() < deadline) {
        clock_.sleep_ms(1);
        q = QueuedNs();
        if (q < 0 || q <= kMaxQueuedNs) break;
      }
    }
    // Restarts the clock schedule from now, so losing the devices later does not leave a backlog
    // of frames to catch up.
    last_frame_ns_ = next_frame_ns_ = clock_.now_ns();
    return;
  }
  const int64_t now = clock_.now_ns();
  next_frame_ns_ = std::max(next_frame_ns_, now) + kFrameNs;
  // With last_frame_ns_ and next_frame_ns_ at 0 and now at 50 ms, next_frame_ns_ becomes 55 ms and
  // k is 10 + 1 = 11. last_frame_ns_ then moves to 40 ms and the deadline is 45 ms, already past,
  // so only a few frames are made up.
  const int64_t k = (now - last_frame_ns_) / kFrameNs + (next_frame_ns_ - now) / kFrameNs;
  // Far behind: move the schedule on instead of rendering every missed frame.
  if (k >= 6) last_frame_ns_ += k * kFrameNs - 3 * kFrameNs;
  const int64_t deadline = last_frame_ns_ + kFrameNs;
  while (clock_.now_ns() < deadline) clock_.sleep_ms(1);
  last_frame_ns_ = deadline;
}

void AudioProcessor::Send(int32_t session_id, std::unique_ptr<CommandList> list) {
  if (session_id < 0 || static_cast<uint32_t>(session_id) >= kSessions) return;
  // Declared before the guard so that a replaced list is destroyed after the lock is released.
  std::unique_ptr<CommandList> old;
  std::lock_guard<std::mutex> guard(lock_);
  old = std::move(pending_[static_cast<size_t>(session_id)]);
  pending_[static_cast<size_t>(session_id)] = std::move(list);
}

// Waits for a running pass to end, so on return the session's list is neither parked nor being
// processed.
void AudioProcessor::DiscardSession(int32_t session_id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (session_id >= 0 && static_cast<uint32_t>(session_id) < kSessions) pending_[static_cast<size_t>(session_id)].reset();
}

bool AudioProcessor::HasPending(int32_t session_id) {
  std::lock_guard<std::mutex> guard(lock_);
  return session_id >= 0 && static_cast<uint32_t>(session_id) < kSessions &&
         pending_[static_cast<size_t>(session_id)] != nullptr;
}

// Falls back to stereo for a session out of range or without a device.
uint32_t AudioProcessor::OutputChannelCount(int32_t session_id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (session_id < 0 || static_cast<uint32_t>(session_id) >= kSessions) return 2;
  IHardwareDevice* d = devices_[static_cast<size_t>(session_id)].get();
  return d != nullptr ? d->GetChannelCount() : 2;
}

// The value is kept for devices that Start opens later.
void AudioProcessor::SetVolume(float volume) {
  std::lock_guard<std::mutex> guard(lock_);
  volume_ = volume;
  for (auto& d : devices_) {
    if (d) d->SetVolume(volume);
  }
}

}  // namespace zolt::audren
