#pragma once

#include "Common.Types.h"
#include "Core.DataBudget.h"
#include "Core.LatencyProbe.h"
#include "Core.Measurements.h"
#include "Core.SpeedResult.h"
#include "Core.SpeedTransfer.h"
#include "Core.Types.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

using TOnTestSuccess = std::function<void(TSpeedItem &Upload, TSpeedItem &Download)>;

// The stopwatch's time source and the pause between two transfers. Tests put a
// virtual clock here so that transfer lengths are exact and pauses take no time.
class TSpeedClock {
public:
  virtual ~TSpeedClock() = default;
  // Monotonic milliseconds.
  virtual int64_t NowMs() = 0;
  // Waits up to Ms for Shutdown; true when it was signalled.
  virtual bool Pause(TEvent &Shutdown, int64_t Ms) = 0;
};

class TSystemSpeedClock : public TSpeedClock {
public:
  int64_t NowMs() override;
  bool Pause(TEvent &Shutdown, int64_t Ms) override;
};

struct TSpeedTestOptions {
  std::string BaseUrl;                   // e.g. "https://speed.example.net" ([speedtest] url)
  std::string CaFile;                    // extra CA for the libcurl client
  std::shared_ptr<TSpeedClock> Clock;    // null: the system clock
  TSpeedTransferFactory TransferFactory; // null: libcurl with CaFile
  // A transfer that moves no byte for StallMs fails the run; a direction that has not
  // ended after DirectionLimitMs fails it too, unless its running transfer has
  // already lasted the sampling window (then that transfer is the measurement).
  int64_t StallMs = 30000;
  int64_t DirectionLimitMs = 60000;
  // A transfer lasting this long ends a direction's series (the sampling window).
  int64_t SampleMs = 10000;
  // Latency before and under the load; null: none measured.
  std::shared_ptr<TLatencyProbe> Latency;
  // Each run's outcome, for the alerts.
  TMeasurementSink Sink;
};

// Milliseconds since the system started (suspend included), the "measId" of a request.
int64_t MillisecondsSinceBoot();

enum class TSpeedDirection { sdUpload, sdDownload };

// "<base>/__up?measId=M" or "<base>/__down?measId=M&bytes=N".
std::string BuildSpeedUrl(const std::string &BaseUrl, TSpeedDirection Direction, uint64_t MeasId,
                          uint64_t Bytes);

// Measures upload, then download, each with a series of growing transfers, when
// told to by Run. Results go to OnSuccess and the options' sink.
class TSpeedTest : public TWaitableThread {
public:
  static constexpr int64_t MinTransferSize = 1048576;   // 1 MiB
  static constexpr int64_t MaxTransferSize = 524288000; // 500 MiB
  static constexpr int64_t MinSampleMs = 10000;

  // Bytes moved per second of the running transfer, by second number.
  class TSpeedData : public std::unordered_map<int64_t, int64_t> {
  public:
    TSpeedItem GetSpeedItem() const;
  };

  explicit TSpeedTest(TSpeedTestOptions Options);
  ~TSpeedTest() override;

  // Starts a run; any number of calls during a run lead to one further run.
  void Run();
  // Stops the transfer in progress at its next progress report.
  void TestAbort();
  TTestState TestState() const { return FTestState.load(); }
  // The latency the run measured, for OnSuccess (on the test's thread); empty
  // without a latency probe.
  const std::optional<TResponsiveness> &RunLatency() const { return FRunLatency; }

  // Bytes the run moved so far (for OnSuccess and OnFailure, on the test's thread).
  const TRunBytes &RunBytes() const { return FRunBytes; }

  // Set once, before the first Run; called on the test's thread after a successful run.
  TOnTestSuccess OnSuccess;
  // Set once, before the first Run; called on the test's thread after a run that
  // failed or was cut short.
  std::function<void()> OnFailure;
  // Set once, before the first Run; asked on the test's thread before every run. A
  // non-empty answer skips the run: the text goes to the journal ("Speed test
  // skipped: ...") and nothing is measured or reported to the alerts.
  std::function<std::string()> Gate;
  // Runs the gate skipped.
  int SkippedRuns() const { return FSkippedRuns.load(); }

  // Finished runs (counted once the run is over and the state is idle again) and the
  // outcome of the latest, for status displays and tests.
  int FinishedRuns() const { return FFinishedRuns.load(); }
  bool LastRunSucceeded() const { return FLastRunSucceeded.load(); }
  // Why the last failed run failed (the journal line's text) until a run succeeds;
  // empty before the first failure and after a success.
  std::string LastFailure() const;

protected:
  void ProtectedExecute() override;
  void TerminatedSet() override;

private:
  enum TAbortReason { arNone, arStalled, arOutOfTime };

  void RunTest();
  // Throws ESpeedTransferError with the reason when the direction fails.
  void Measure(TSpeedDirection Direction, TSpeedItem &Result);
  void MeasureSeries(TSpeedTransfer &Transfer, TSpeedDirection Direction, TSpeedItem &Result);
  // One transfer of the series; returns its elapsed milliseconds.
  int64_t RunTransfer(TSpeedTransfer &Transfer, TSpeedDirection Direction, const std::string &Url,
                      TNullStream &Stream);
  // The measurement of the transfer that ended the series.
  TSpeedItem FinalResult(int64_t Size, int64_t Elapsed);
  bool OnProgress(int64_t Count);
  void SetLastFailure(const std::string &Text);
  // Asks the gate; true (after the journal line) when the run is skipped.
  bool SkipByGate();

  TSpeedTestOptions FOptions;
  TEvent FExecute{false, false};
  // Set with FTestAbort, so that a request waiting on its socket ends at once.
  TEvent FAbortEvent{true, false};
  int64_t FCount = 0; // FWriteCount or FReadCount of the running transfer
  std::atomic<bool> FTestAbort{false};
  std::atomic<TTestState> FTestState{tsIdle};
  TSpeedData FSpeedData;
  TSpeedTransfer *FTransfer = nullptr; // the running transfer's client
  std::optional<TResponsiveness> FRunLatency;
  int64_t FStopwatchStart = 0;
  int64_t FDirectionStart = 0;
  int64_t FLastMove = 0; // when the byte count of the running transfer last changed
  TAbortReason FAbortReason = arNone;
  mutable std::mutex FFailureLock;
  std::string FLastFailure;
  std::atomic<int> FFinishedRuns{0};
  std::atomic<int> FSkippedRuns{0};
  TRunBytes FRunBytes;
  std::atomic<bool> FLastRunSucceeded{false};
};
