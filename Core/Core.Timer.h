#pragma once

#include "Core.Types.h"

#include <chrono>
#include <functional>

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
