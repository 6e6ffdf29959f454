#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

// Holds a transfer to a rate: Pace(N), called after N more bytes went out or
// came in, returns once the transfer is no further ahead than the rate allows.
// A transfer that fell behind (a stalled peer) may catch up by at most a short
// burst, so that a rate limit looks like a link of that speed.
class TPacer {
public:
  using TClock = std::chrono::steady_clock;
  using TNow = std::function<TClock::time_point()>;
  using TSleepUntil = std::function<void(TClock::time_point)>;

  // BytesPerSecond 0 means no limit.
  explicit TPacer(uint64_t BytesPerSecond, TNow Now = TClock::now,
                  TSleepUntil SleepUntil = DefaultSleepUntil);

  void Pace(size_t Bytes);
  // The largest piece to hand on between two calls of Pace (10 ms at the
  // rate), so that the pace is smooth rather than bursty; Limit without a rate.
  size_t PieceSize(size_t Limit) const;

  static constexpr std::chrono::milliseconds Burst{20};

private:
  static void DefaultSleepUntil(TClock::time_point Time);

  uint64_t FBytesPerSecond;
  TNow FNow;
  TSleepUntil FSleepUntil;
  bool FStarted = false;
  TClock::time_point FDue;
};
