#pragma once

#include "Core.Types.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class TTimer;
using TTimerEvent = std::function<void(TTimer &Sender)>;

// The agent's tick thread: calls OnTimer on its own thread every Interval (1000 ms;
// tests pass a shorter one) plus the time the handler took; missed ticks are not made
// up. Destroying it waits for a running handler; no tick follows. An exception from
// the handler ends the thread and is logged as fatal.
class TTimer : public TWaitableThread {
public:
  explicit TTimer(TTimerEvent OnTimer,
                  std::chrono::milliseconds Interval = std::chrono::milliseconds(1000));
  ~TTimer() override;

protected:
  void ProtectedExecute() override;

private:
  const TTimerEvent FOnTimer;
  const std::chrono::milliseconds FInterval;
};

// Tells when the wall clock was set (a board without a clock that learns the time from
// the network, an administrator, a bad time server): between two calls it compares the
// wall clock's advance with the steady clock's. Slewing by a time daemon stays below
// the tolerance.
class TClockJumpWatch {
public:
  static constexpr int64_t ToleranceMs = 5000;

  // The wall clock's step since the last call in ms (positive: set forward); 0 within
  // the tolerance and at the first call.
  int64_t Check(std::chrono::system_clock::time_point Wall, int64_t SteadyMs);

private:
  bool FStarted = false;
  std::chrono::system_clock::time_point FWall{};
  int64_t FSteadyMs = 0;
};

// The journal line of a step ("The system clock was set forward by 86400 s; …").
std::string ClockJumpText(int64_t StepMs);
