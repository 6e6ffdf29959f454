/*
 * Runs the handler on the timer's own thread; the pause between ticks is a wait on FShutdown, so
 * stopping cuts it short.
 */
#include "Core.Timer.h"

TTimer::TTimer(TTimerEvent OnTimer, std::chrono::milliseconds Interval)
    : TWaitableThread(false), FOnTimer(std::move(OnTimer)), FInterval(Interval) {
  Start();
}

TTimer::~TTimer() {
  StopAndWait();
}

void TTimer::ProtectedExecute() {
  while (!Terminated()) {
    if (FShutdown.WaitFor(FInterval) != TWaitResult::wrTimeout)
      return;
    if (FOnTimer)
      FOnTimer(*this);
  }
}
