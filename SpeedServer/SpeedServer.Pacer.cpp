#include "SpeedServer.Pacer.h"

#include <algorithm>
#include <thread>

TPacer::TPacer(uint64_t BytesPerSecond, TNow Now, TSleepUntil SleepUntil)
    : FBytesPerSecond(BytesPerSecond), FNow(std::move(Now)), FSleepUntil(std::move(SleepUntil)) {}

void TPacer::DefaultSleepUntil(TClock::time_point Time) {
  std::this_thread::sleep_until(Time);
}

void TPacer::Pace(size_t Bytes) {
  if (FBytesPerSecond == 0)
    return;
  TClock::time_point Now = FNow();
  // Time owed from earlier pieces carries over (sleeping always overshoots a
  // little); time lost to a stall carries over only up to the burst.
  FDue = FStarted ? std::max(FDue, Now - Burst) : Now;
  FStarted = true;
  FDue += std::chrono::duration_cast<TClock::duration>(
      std::chrono::duration<double>(double(Bytes) / double(FBytesPerSecond)));
  if (FDue > Now)
    FSleepUntil(FDue);
}

size_t TPacer::PieceSize(size_t Limit) const {
  if (FBytesPerSecond == 0)
    return Limit;
  return std::clamp<size_t>(FBytesPerSecond / 100, 1, Limit);
}
