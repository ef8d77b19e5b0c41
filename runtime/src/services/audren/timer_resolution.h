// The process-wide timer-resolution request of the audio threads: the first
// holder asks for 1 ms, the last one to leave gives it back.
#pragma once

namespace zolt::audren {

class TimerResolutionScope {
 public:
  TimerResolutionScope();
  ~TimerResolutionScope();
  TimerResolutionScope(const TimerResolutionScope&) = delete;
  TimerResolutionScope& operator=(const TimerResolutionScope&) = delete;
};

}  // namespace zolt::audren
