#pragma once

#include "Core.Responsiveness.h"
#include "Core.Types.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TEchoSession;

struct TLatencyProbeOptions {
  std::vector<std::string> Targets; // numeric addresses, as the uptime monitor pings them
  int64_t IntervalMs = 100;         // one echo and one connection sample this often
  int64_t IdleWindowMs = 2000;      // how long the line is sampled before the test
};

// Samples latency around and during a speed test. Before the test it pings every
// target for the idle window; while a transfer runs it sends an echo every interval
// to the first target that answered, from a thread of its own, and takes the loaded
// connection's round trip from the kernel (TCP_INFO) on the test's thread. Only the
// last transfer of each direction counts, as it does for the speed: each transfer
// starts its direction afresh. Its echoes carry identifiers of their own, so the
// uptime monitor's cycles never see them.
class TLatencyProbe {
public:
  explicit TLatencyProbe(TLatencyProbeOptions Options);
  ~TLatencyProbe();
  TLatencyProbe(const TLatencyProbe &) = delete;
  TLatencyProbe &operator=(const TLatencyProbe &) = delete;

  // Starts a run: forgets the last one and samples the idle line. Ends early when
  // Abort is set.
  void MeasureIdle(TEvent &Abort);
  void TransferStarted(bool Upload);
  // On the test's thread, at every progress report of the running transfer.
  void SampleConnection(int Socket, int64_t NowMs);
  void TransferEnded();
  TResponsiveness Result() const;

private:
  void EchoLoop(std::vector<double> *Samples);

  TLatencyProbeOptions FOptions;
  std::unique_ptr<TEchoSession> FLoadedSession; // the first target that answered
  std::vector<double> FIdle;
  // Echo and connection round trips by direction (0 download, 1 upload).
  std::vector<double> FEchoes[2], FConnection[2];
  mutable std::mutex FLock; // FEchoes while the echo thread runs
  bool FUpload = false;
  int64_t FNextConnectionSample = 0;
  std::atomic<bool> FStopEchoes{false};
  std::thread FEchoThread;
};
