/*
 * Runs up to two renderer sessions on one shared worker thread. Opening takes a free id,
 * initialises a system and puts it in the slot of that id; the first registration starts the
 * processor and the thread, and emptying both slots stops them. The worker then repeats three
 * steps: gather commands from the systems, render, wait. One lock guards ids and slots and is held
 * while commands are gathered; a second guards starting and stopping. The first must be released
 * before a stop, because the join waits for a worker that may need it.
 */
#include "services/audren/Server/audio_renderer_manager.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "services/audren/Server/audio_render_system.h"
#include "services/audren/timer_resolution.h"

namespace zolt::audren {
namespace {

constexpr const char* kAudioRendererManagerTag = "AudioRenderer";
constexpr uint32_t kResultCannotServe = 0x40299;
// A limit per run of the worker, as Register zeroes the count whenever it starts the thread.
constexpr uint32_t kMaxWarnings = 40;

}  // namespace

AudioRendererManager::AudioRendererManager(IHardwareDeviceDriver* driver, FrameClock clock)
    : driver_(driver), processor_(std::move(clock)) {}

AudioRendererManager::~AudioRendererManager() { DisposeImpl(); }

uint32_t AudioRendererManager::SessionsInUse() {
  std::lock_guard<std::mutex> guard(lock_);
  return use_count_;
}

uint32_t AudioRendererManager::OpenAudioRenderer(std::unique_ptr<AudioRenderSystem>& out,
                                                 const AudioRendererConfiguration& config,
                                                 uint64_t applet_resource_user_id, uint64_t work_buffer_address,
                                                 uint64_t work_buffer_size, uint32_t process_handle) {
  // The host copy holds what the layout uses, never what the game's size
  // claims; a rule past any real configuration is refused outright.
  const uint64_t rule = AudioRenderSystem::GetWorkBufferSize(config);
  // An unsupported revision passes this test on purpose of its error: Initialize then answers with
  // kRevisionNotSupported instead of a size error.
  if (RevisionSupported(config.revision) && rule > kMaxWorkBuffer) return result::kWorkBufferTooSmall;

  int32_t id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (use_count_ >= kSessions) {
      logf(LogLevel::warning, kAudioRendererManagerTag, "OpenAudioRenderer: both renderer sessions are in use");
      return kResultCannotServe;
    }
    // The ids form a stack indexed by the use count. With 0 and 1 both out, closing 0 lowers the
    // count to 1 and stores 0 at index 1, where the next open finds it.
    id = free_ids_[use_count_];
    free_ids_[use_count_] = -1;
    ++use_count_;
    logf(LogLevel::info, kAudioRendererManagerTag, "Registered new renderer (%d)", id);
  }
  auto system = std::make_unique<AudioRenderSystem>(events_[static_cast<size_t>(id)], this);
  // Allocates no more than the rule asks for, however large the game's claim. A smaller claim
  // gives a smaller copy, which Initialize then refuses.
  std::vector<uint8_t> work_buffer(RevisionSupported(config.revision) ? std::min(rule, work_buffer_size) : 0);
  // Runs with the lock released, since disposal after a failure returns the id through Unregister,
  // which takes that lock.
  const uint32_t r = system->Initialize(config, process_handle, std::move(work_buffer), work_buffer_address,
                                        work_buffer_size, id, applet_resource_user_id);
  if (r != 0) {
    system.reset();  // its disposal hands the id back
    out.reset();
    return r;
  }
  out = std::move(system);
  // Comes last because the worker may call SendCommands as soon as the slot is filled.
  Register(out.get());
  return 0;
}

void AudioRendererManager::Register(AudioRenderSystem* system) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    slots_[static_cast<size_t>(system->SessionId())] = system;
  }
  std::lock_guard<std::mutex> guard(start_stop_lock_);
  if (running_.load()) return;
  // Must be set before the thread exists, or the worker could find it false and leave its loop at
  // once.
  running_.store(true, std::memory_order_release);
  processor_.Start(driver_);
  slow_warnings_ = 0;
  thread_ = std::thread([this] { SendCommandsWorker(); });
}

void AudioRendererManager::Unregister(AudioRenderSystem* system) {
  const int32_t id = system->SessionId();
  if (id < 0 || static_cast<uint32_t>(id) >= kSessions) return;
  bool empty;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A system that failed to initialise holds an id but was never put in a slot, so the slot is
    // compared first while the id is returned regardless.
    if (slots_[static_cast<size_t>(id)] == system) slots_[static_cast<size_t>(id)] = nullptr;
    // Done under the lock, so the worker can't queue another list for this session in between.
    processor_.DiscardSession(id);
    if (use_count_ > 0) {
      --use_count_;
      free_ids_[use_count_] = id;
    }
    logf(LogLevel::info, kAudioRendererManagerTag, "Unregistered renderer (%d)", id);
    empty = slots_[0] == nullptr && slots_[1] == nullptr;
  }
  std::lock_guard<std::mutex> guard(start_stop_lock_);
  if (empty && running_.load()) StopLocked();
}

// The caller holds start_stop_lock_ but not lock_. The flag is cleared before the join so the
// worker can finish, and the processor stops last because the worker uses it until then.
void AudioRendererManager::StopLocked() {
  running_.store(false, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  processor_.Stop();
  logf(LogLevel::info, kAudioRendererManagerTag, "Stopped audio renderer");
}

void AudioRendererManager::DisposeImpl() {
  if (disposed_.exchange(true)) return;
  std::array<AudioRenderSystem*, kSessions> systems;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Works on a copy, because disposing a session comes back to Unregister and needs the lock.
    systems = slots_;
  }
  for (AudioRenderSystem* s : systems) {
    // Skips a session whose disposal another caller has already claimed.
    if (s == nullptr || s->MarkDisposed()) continue;
    if (s->UpdateCount() != 0) s->LogUsage();
    s->DisposeImpl();
  }
  std::lock_guard<std::mutex> guard(start_stop_lock_);
  if (running_.load()) StopLocked();
}

void AudioRendererManager::SendCommandsWorker() {
  SetupAudioThread();
  TimerResolutionScope timer;
  logf(LogLevel::info, kAudioRendererManagerTag, "Starting audio renderer");
  auto now = [] { return std::chrono::steady_clock::now(); };
  processor_.Wait();
  while (running_.load(std::memory_order_acquire)) {
    const auto t0 = now();
    {
      // Holding the lock across SendCommands keeps a system from being unregistered while it is in
      // use here.
      std::lock_guard<std::mutex> guard(lock_);
      for (AudioRenderSystem* s : slots_) {
        if (s != nullptr) s->SendCommands();
      }
    }
    const auto t1 = now();
    processor_.Render();
    processor_.Wait();
    const auto t2 = now();
    const double generation = std::chrono::duration<double, std::milli>(t1 - t0).count();
    // Includes the wait for the next frame, hence the larger limit of 60 ms against 15 ms for
    // generation.
    const double rendering = std::chrono::duration<double, std::milli>(t2 - t1).count();
    if ((rendering > 60.0 || generation > 15.0) && slow_warnings_ < kMaxWarnings) {
      ++slow_warnings_;
      logf(LogLevel::warning, kAudioRendererManagerTag, "slow frame: generating the commands took %.1f ms, rendering and waiting %.1f ms",
           generation, rendering);
    }
  }
}

}  // namespace zolt::audren
