/*
 * Lets a real transfer run while the clock shows simulated time. Upload and Download both go
 * through Run, which wraps the caller's progress callback and sets the shared clock before passing
 * each report on, then sets it to the full length at the end.
 */
#include "VirtualSpeedClock.h"

#include <algorithm>

bool TVirtualSpeedClock::Pause(TEvent &Shutdown, int64_t Ms) {
  FPauses.fetch_add(1);
  // A zero wait only tests the event; on shutdown the pause is counted but the clock stays put.
  if (Shutdown.WaitFor(std::chrono::milliseconds(0)) == TWaitResult::wrSignaled)
    return true;
  FNow.fetch_add(Ms);
  return false;
}

TVirtualLinkTransfer::TVirtualLinkTransfer(std::unique_ptr<TSpeedTransfer> Real,
                                           TVirtualSpeedClock &Clock, TLengthMs LengthMs,
                                           std::vector<TVirtualTransferRecord> &Records)
    : FReal(std::move(Real)), FClock(Clock), FLengthMs(std::move(LengthMs)), FRecords(Records) {}

template <class TPerform>
void TVirtualLinkTransfer::Run(TNullStream &Body, const TTransferProgress &Progress,
                               TPerform Perform) {
  const int64_t Start = FClock.NowMs();
  const int64_t Size = Body.Size();
  const int64_t Length = FLengthMs(Size);
  FRecords.push_back({Size, -1});
  TTransferProgress Virtual = [&](int64_t Count) {
    FRecords.back().LastCount = Count;
    // With Length 1000 and Size 500, a Count of 250 gives Start + 999 * 250 / 500 = Start + 499.
    // Size is the divisor, so the body must not be empty.
    FClock.Set(Start + (Length - 1) * std::min(Count, Size) / Size);
    return Progress(Count);
  };
  Perform(Virtual);
  FClock.Set(Start + Length);
}

void TVirtualLinkTransfer::Upload(const std::string &Url, TNullStream &Body,
                                  const TTransferProgress &Progress) {
  Run(Body, Progress, [&](const TTransferProgress &Virtual) { FReal->Upload(Url, Body, Virtual); });
}

void TVirtualLinkTransfer::Download(const std::string &Url, TNullStream &Body,
                                    const TTransferProgress &Progress) {
  Run(Body, Progress,
      [&](const TTransferProgress &Virtual) { FReal->Download(Url, Body, Virtual); });
}
