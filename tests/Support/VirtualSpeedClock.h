#pragma once

#include "Core.Speed.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// A stopwatch clock that moves only when a test moves it; pauses take no time
// but still end at once when the shutdown event is set.
class TVirtualSpeedClock : public TSpeedClock {
public:
  int64_t NowMs() override { return FNow.load(); }
  bool Pause(TEvent &Shutdown, int64_t Ms) override;
  void Set(int64_t Ms) { FNow.store(Ms); }
  int Pauses() const { return FPauses.load(); }

private:
  std::atomic<int64_t> FNow{1000000};
  std::atomic<int> FPauses{0};
};

// Runs a real transfer but moves the clock as if a transfer of Size bytes took
// exactly LengthMs(Size) milliseconds at a steady rate: a progress report of Count
// bytes comes at (LengthMs - 1) * Count / Size, the end at LengthMs. A loopback
// transfer can so last exactly as long as a test needs, and every report
// (even one burst of the whole body) lands in a second that counts.
struct TVirtualTransferRecord {
  int64_t Size = 0;
  int64_t LastCount = -1; // the last progress count reported
};

class TVirtualLinkTransfer : public TSpeedTransfer {
public:
  using TLengthMs = std::function<int64_t(int64_t Size)>;

  TVirtualLinkTransfer(std::unique_ptr<TSpeedTransfer> Real, TVirtualSpeedClock &Clock,
                       TLengthMs LengthMs, std::vector<TVirtualTransferRecord> &Records);
  void Upload(const std::string &Url, TNullStream &Body,
              const TTransferProgress &Progress) override;
  void Download(const std::string &Url, TNullStream &Body,
                const TTransferProgress &Progress) override;

private:
  template <class TPerform>
  void Run(TNullStream &Body, const TTransferProgress &Progress, TPerform Perform);

  std::unique_ptr<TSpeedTransfer> FReal;
  TVirtualSpeedClock &FClock;
  TLengthMs FLengthMs;
  std::vector<TVirtualTransferRecord> &FRecords;
};
