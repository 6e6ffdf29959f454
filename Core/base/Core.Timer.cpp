/*
 * Calls a handler on a worker thread at a fixed pause and, separately, detects and words steps of
 * the wall clock.
 */
#include "Core.Timer.h"

#include "Common.Types.h"

#include <cstdlib>

TTimer::TTimer(TTimerEvent OnTimer, std::chrono::milliseconds Interval)
    : TWaitableThread(false), FOnTimer(std::move(OnTimer)), FInterval(Interval) {
  Start();
}

TTimer::~TTimer() {
  StopAndWait();
}

void TTimer::ProtectedExecute() {
  while (!Terminated()) {
    // This wait is both pause and stop signal: any result but a time-out ends the loop without
    // another tick.
    if (FShutdown.WaitFor(FInterval) != TWaitResult::wrTimeout)
      return;
    if (FOnTimer)
      FOnTimer(*this);
  }
}

int64_t TClockJumpWatch::Check(std::chrono::system_clock::time_point Wall, int64_t SteadyMs) {
  using namespace std::chrono;
  const bool Started = FStarted;
  const int64_t WallMs = duration_cast<milliseconds>(Wall - FWall).count();
  // A wall advance of 61000 ms against 1000 steady ms gives 60000, above the tolerance.
  const int64_t Step = WallMs - (SteadyMs - FSteadyMs);
  FStarted = true;
  FWall = Wall;
  FSteadyMs = SteadyMs;
  return Started && std::llabs(Step) > ToleranceMs ? Step : 0;
}

std::string ClockJumpText(int64_t StepMs) {
  // Adding 500 rounds to whole seconds: 5600 ms prints as 6 s.
  return Format("The system clock was set %s by %lld s; lengths of down periods and other "
                "durations are measured on the monotonic clock and keep their true values",
                StepMs > 0 ? "forward" : "back",
                static_cast<long long>(std::llabs(StepMs) + 500) / 1000);
}
