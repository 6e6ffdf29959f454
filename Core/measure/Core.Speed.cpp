/*
 * Measures upload and download speed on a thread of its own. Run wakes ProtectedExecute, which
 * asks the gate and then lets RunTest measure the idle latency, the upload and the download in
 * that order. For each direction MeasureSeries repeats ever larger transfers until one lasts long
 * enough; during a transfer OnProgress sorts the bytes into seconds and decides whether to break
 * it off. Failures travel as ESpeedTransferError up to RunTest, which reports the outcome. The
 * counters and times of a transfer are members that RunTransfer resets, so one transfer runs at a
 * time.
 */
#include "Core.Speed.h"

#include "Core.Faults.h"
#include "Core.Logger.h"
#include "Core.Metrics.h"
#include "General.DateTime.h"

#include <algorithm>
#include <ctime>

namespace {
int64_t ClockMs(clockid_t Clock) {
  timespec Now{};
  clock_gettime(Clock, &Now);
  return static_cast<int64_t>(Now.tv_sec) * 1000 + Now.tv_nsec / 1000000;
}
} // namespace

int64_t TSystemSpeedClock::NowMs() {
  return ClockMs(CLOCK_MONOTONIC);
}

bool TSystemSpeedClock::Pause(TEvent &Shutdown, int64_t Ms) {
  return Shutdown.WaitFor(std::chrono::milliseconds(Ms)) == TWaitResult::wrSignaled;
}

// Unlike the monotonic clock this one also advances while the machine is suspended.
int64_t MillisecondsSinceBoot() {
  return ClockMs(CLOCK_BOOTTIME);
}

std::string BuildSpeedUrl(const std::string &BaseUrl, TSpeedDirection Direction, uint64_t MeasId,
                          uint64_t Bytes) {
  std::string Base = BaseUrl;
  // Trailing slashes are removed because the path appended below starts with one.
  while (!Base.empty() && Base.back() == '/')
    Base.pop_back();
  if (Direction == TSpeedDirection::sdUpload)
    return Base + "/__up?measId=" + std::to_string(MeasId);
  return Base + "/__down?measId=" + std::to_string(MeasId) + "&bytes=" + std::to_string(Bytes);
}

// Avg divides by the number of seconds that have an entry: 100 bytes in second 0 and 300 in second
// 1 give Avg 200 and Max 300.
TSpeedItem TSpeedTest::TSpeedData::GetSpeedItem() const {
  TSpeedItem Result;
  if (empty())
    return Result;
  int64_t Sum = 0;
  for (const auto &[Second, Bytes] : *this) {
    Result.Max = std::max(Result.Max, Bytes);
    Sum += Bytes;
  }
  Result.Avg = Sum / static_cast<int64_t>(size());
  return Result;
}

TSpeedTest::TSpeedTest(TSpeedTestOptions Options)
    : TWaitableThread(false), FOptions(std::move(Options)) {
  if (!FOptions.Clock)
    FOptions.Clock = std::make_shared<TSystemSpeedClock>();
  if (!FOptions.TransferFactory) {
    TCurlSpeedTransfer::GlobalInit();
    FOptions.TransferFactory = [CaFile = FOptions.CaFile](TEvent &Abort) {
      return std::make_unique<TCurlSpeedTransfer>(CaFile, &Abort);
    };
  }
  // Comes last, as the thread uses the clock and the factory set above.
  Start();
}

TSpeedTest::~TSpeedTest() {
  // The abort comes first so that the wait is not held up by a running transfer; the wait ends the
  // thread before the members it uses are destroyed.
  TestAbort();
  StopAndWait();
}

void TSpeedTest::Run() {
  FExecute.SetEvent();
}

void TSpeedTest::TestAbort() {
  FTestAbort.store(true);
  FAbortEvent.SetEvent();
}

void TSpeedTest::TerminatedSet() {
  // Stopping must not wait for a transfer of up to 500 MiB to end by itself.
  TestAbort();
  TWaitableThread::TerminatedSet();
}

void TSpeedTest::ProtectedExecute() {
  while (!Terminated()) {
    // The result is the position in this list: 0 for the stop, 1 for a requested run.
    int Signalled = WaitForAny({&FShutdown, &FExecute}, std::chrono::milliseconds(-1));
    if (Signalled == 0) {
      FTestAbort.store(false);
      FTestState.store(tsIdle);
      return;
    }
    if (Signalled != 1)
      continue;
    // A skipped run ends before EndOfRun exists, so it counts as skipped and not as finished.
    if (SkipByGate())
      continue;
    // As a destructor this also runs when RunTest throws. It clears the abort only after RunTest
    // has returned, because RunTest reads the flag to tell an abort from a failure.
    struct TEndOfRun {
      TSpeedTest &Test;
      ~TEndOfRun() {
        Test.FTestAbort.store(false);
        Test.FAbortEvent.ResetEvent();
        Test.FTestState.store(tsIdle);
        // Last, so that whoever sees the count sees the run's whole outcome.
        Test.FFinishedRuns.fetch_add(1);
      }
    } EndOfRun{*this};
    // Each direction ends within its limit plus one stalled transfer; a run that takes
    // much longer is stuck, and the watchdog restarts the agent.
    BeginWork(std::chrono::milliseconds(2 * (FOptions.DirectionLimitMs + FOptions.StallMs)) +
              Faults::Scaled(std::chrono::seconds(60)));
    RunTest();
    EndWork();
  }
}

bool TSpeedTest::SkipByGate() {
  // An empty text from the gate means the run may go ahead; any other is the reason to skip it.
  if (!Gate)
    return false;
  const std::string Reason = Gate();
  if (Reason.empty())
    return false;
  if (Logger)
    Logger->LogWarning("Speed test skipped: %s", Reason.c_str());
  FSkippedRuns.fetch_add(1);
  return true;
}

std::string TSpeedTest::LastFailure() const {
  std::lock_guard Lock(FFailureLock);
  return FLastFailure;
}

void TSpeedTest::SetLastFailure(const std::string &Text) {
  std::lock_guard Lock(FFailureLock);
  FLastFailure = Text;
}

void TSpeedTest::RunTest() {
  TSpeedItem Upload, Download;
  bool Success = true;
  FRunLatency.reset();
  FRunBytes = {};
  try {
    // Idle latency has to be taken before the first transfer puts load on the line.
    if (FOptions.Latency)
      FOptions.Latency->MeasureIdle(FAbortEvent);
    Measure(TSpeedDirection::sdUpload, Upload);
    Measure(TSpeedDirection::sdDownload, Download);
  } catch (const ESpeedTransferError &E) {
    // An aborted run leaves the last failure, the metric and the log alone, but it still goes
    // through the failure callbacks below.
    Success = false;
    // A run cut short by the stop or by switching the test off is no failure of the link.
    if (!FTestAbort.load() && !Terminated()) {
      std::string Text = std::string("Speed test failed: ") + E.what();
      SetLastFailure(Text);
      AgentMetrics().NoteSpeedTestFailed();
      if (Logger)
        Logger->LogError(Text);
    }
  }
  FLastRunSucceeded.store(Success);
  if (Success) {
    SetLastFailure(std::string());
    AgentMetrics().NoteSpeedTest(Upload, Download);
    if (FOptions.Latency)
      FRunLatency = FOptions.Latency->Result();
    AgentMetrics().NoteResponsiveness(FRunLatency);
    if (OnSuccess)
      OnSuccess(Upload, Download);
    // Both stay empty when no latency was measured, so the sink can tell that from a value of 0.
    std::optional<double> Idle, LoadedP90;
    if (FRunLatency) {
      Idle = FRunLatency->Idle;
      LoadedP90 = FRunLatency->WorstLoadedP90();
    }
    if (FOptions.Sink.SpeedTestSucceeded)
      FOptions.Sink.SpeedTestSucceeded(Upload, Download, Idle, LoadedP90);
  } else {
    if (OnFailure)
      OnFailure();
    if (FOptions.Sink.SpeedTestFailed)
      FOptions.Sink.SpeedTestFailed();
  }
}

void TSpeedTest::Measure(TSpeedDirection Direction, TSpeedItem &Result) {
  const bool Up = Direction == TSpeedDirection::sdUpload;
  FTestState.store(Up ? tsUpload : tsDownload);
  try {
    // One transfer object serves the whole series of its direction.
    std::unique_ptr<TSpeedTransfer> Transfer = FOptions.TransferFactory(FAbortEvent);
    MeasureSeries(*Transfer, Direction, Result);
  } catch (const ESpeedTransferError &E) {
    throw ESpeedTransferError(std::string(Up ? "upload: " : "download: ") + E.what());
  }
}

int64_t TSpeedTest::RunTransfer(TSpeedTransfer &Transfer, TSpeedDirection Direction,
                                const std::string &Url, TNullStream &Stream) {
  TSpeedClock &Clock = *FOptions.Clock;
  const TTransferProgress Progress = [this](int64_t Count) { return OnProgress(Count); };
  // These belong to a single transfer. FDirectionStart is left alone, as the time limit spans the
  // whole series.
  FStopwatchStart = Clock.NowMs();
  FLastMove = FStopwatchStart;
  FAbortReason = arNone;
  FCount = 0;
  FSpeedData.clear();
  FTransfer = &Transfer;
  // The destructor runs on each way out, by return or by exception, so the bytes are counted and
  // the latency probe is told of the end even after a failure. FTransfer is cleared there because
  // the object belongs to the caller.
  struct TLatencyScope {
    TSpeedTest &Test;
    TSpeedDirection Direction;
    TNullStream &Stream;
    ~TLatencyScope() {
      // Every transfer counts against the line's data, whatever its outcome.
      (Direction == TSpeedDirection::sdUpload ? Test.FRunBytes.Up : Test.FRunBytes.Down) +=
          Stream.Position();
      Test.FTransfer = nullptr;
      if (Test.FOptions.Latency)
        Test.FOptions.Latency->TransferEnded();
    }
  } LatencyScope{*this, Direction, Stream};
  if (FOptions.Latency)
    FOptions.Latency->TransferStarted(Direction == TSpeedDirection::sdUpload);
  try {
    if (Direction == TSpeedDirection::sdUpload)
      Transfer.Upload(Url, Stream, Progress);
    else
      Transfer.Download(Url, Stream, Progress);
  } catch (const ESpeedTransferError &E) {
    int64_t Elapsed = Clock.NowMs() - FStopwatchStart;
    // Out of time after a full sampling window: this transfer is the measurement.
    if (FAbortReason == arOutOfTime && Elapsed >= FOptions.SampleMs)
      return Elapsed;
    if (FAbortReason == arStalled)
      throw ESpeedTransferError(Format("no data moved for %lld s (%s)",
                                       static_cast<long long>(FOptions.StallMs / 1000),
                                       Url.c_str()));
    if (FAbortReason == arOutOfTime)
      throw ESpeedTransferError(Format("not finished within %lld s (%s)",
                                       static_cast<long long>(FOptions.DirectionLimitMs / 1000),
                                       Url.c_str()));
    throw ESpeedTransferError(std::string(E.what()) + " (" + Url + ")");
  }
  int64_t Elapsed = Clock.NowMs() - FStopwatchStart;
  // A download that ends without an error can still be short, and its size would then give a wrong
  // speed.
  if (Direction == TSpeedDirection::sdDownload && Stream.Position() < Stream.Size())
    throw ESpeedTransferError(Format("the server sent %lld of %lld bytes (%s)",
                                     static_cast<long long>(Stream.Position()),
                                     static_cast<long long>(Stream.Size()), Url.c_str()));
  return Elapsed;
}

// Seconds are numbered from 0, so a transfer of 10400 ms loses entry 10 and is judged by entries 0
// to 9.
TSpeedItem TSpeedTest::FinalResult(int64_t Size, int64_t Elapsed) {
  // The last second is incomplete.
  FSpeedData.erase(Elapsed / 1000);
  if (!FSpeedData.empty() || FAbortReason != arNone)
    return FSpeedData.GetSpeedItem();
  // A link so fast that the largest transfer ended within its first second leaves no
  // counted second: its whole length is the only measure there is.
  TSpeedItem Result;
  // 1000000 bytes in 400 ms give 2500000 bytes per second for both figures. The lower bound of 1
  // ms avoids a division by zero.
  Result.Avg = Result.Max = Size * 1000 / std::max<int64_t>(Elapsed, 1);
  return Result;
}

// Doubles the size until a transfer lasts SampleMs or the largest size is reached; the last
// transfer alone gives the result. The series fails when the direction's time runs out or the
// eleventh transfer is still too short.
void TSpeedTest::MeasureSeries(TSpeedTransfer &Transfer, TSpeedDirection Direction,
                               TSpeedItem &Result) {
  TSpeedClock &Clock = *FOptions.Clock;
  FDirectionStart = Clock.NowMs();
  int AttemptsLeft = 11;
  int64_t Size = MinTransferSize;
  for (;;) {
    TNullStream Stream;
    // Size is doubled before its first use, so the series starts at twice MinTransferSize, or at
    // the maximum if that is smaller.
    Size = std::clamp(Size * 2, MinTransferSize, MaxTransferSize);
    Stream.SetSize(Size);
    std::string Url =
        BuildSpeedUrl(FOptions.BaseUrl, Direction, static_cast<uint64_t>(MillisecondsSinceBoot()),
                      static_cast<uint64_t>(Size));
    int64_t Elapsed = RunTransfer(Transfer, Direction, Url, Stream);
    // An abort can come so late that the transfer still returns normally; its figures are not used
    // then.
    if (FTestAbort.load())
      throw ESpeedTransferError("aborted");
    if (Stream.Size() != Size)
      throw ESpeedTransferError(Format("the server sent more than %lld bytes (%s)",
                                       static_cast<long long>(Size), Url.c_str()));
    if (Elapsed >= FOptions.SampleMs || Size == MaxTransferSize) {
      Result = FinalResult(Size, Elapsed);
      if (Result.Avg <= 0 || Result.Max <= 0)
        throw ESpeedTransferError("no bytes were counted (" + Url + ")");
      return;
    }
    if (Clock.Pause(FShutdown, 1000))
      throw ESpeedTransferError("aborted");
    // The pauses between transfers count towards the limit as well.
    if (Clock.NowMs() - FDirectionStart >= FOptions.DirectionLimitMs)
      throw ESpeedTransferError(Format("not finished within %lld s (%s)",
                                       static_cast<long long>(FOptions.DirectionLimitMs / 1000),
                                       FOptions.BaseUrl.c_str()));
    if (--AttemptsLeft == 0)
      throw ESpeedTransferError("no transfer lasted long enough (" + Url + ")");
  }
}

// Count is the running total of the transfer, so the difference to the last call goes to the
// current second: totals of 100 at 0.4 s, 250 at 0.9 s and 400 at 1.2 s give 250 for second 0 and
// 150 for second 1. Returning true breaks the transfer off, and RunTransfer reads the reason from
// FAbortReason.
bool TSpeedTest::OnProgress(int64_t Count) {
  const int64_t Now = FOptions.Clock->NowMs();
  int64_t Second = (Now - FStopwatchStart) / 1000;
  // A call with an unchanged total is no movement, so the stall time goes on running.
  if (Count != FCount)
    FLastMove = Now;
  FSpeedData[Second] += Count - FCount;
  FCount = Count;
  if (FOptions.Latency && FTransfer)
    FOptions.Latency->SampleConnection(FTransfer->ConnectionSocket(), Now);
  // The stall is tested first and wins when both limits have passed, so such a transfer is
  // reported as stalled and not taken as a measurement.
  if (Now - FLastMove >= FOptions.StallMs)
    FAbortReason = arStalled;
  else if (Now - FDirectionStart >= FOptions.DirectionLimitMs)
    FAbortReason = arOutOfTime;
  return FTestAbort.load() || FAbortReason != arNone;
}
