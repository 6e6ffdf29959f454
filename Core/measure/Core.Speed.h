#pragma once

#include "Common.Types.h"
#include "Core.DataBudget.h"
#include "Core.LatencyProbe.h"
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

// Result of one direction of a speed test, in bytes per second.
struct TSpeedItem {
  int64_t Max = 0; // the busiest counted second
  int64_t Avg = 0; // mean of the counted seconds, fraction dropped
  bool operator==(const TSpeedItem &Other) const = default;
};

using TOnTestSuccess = std::function<void(TSpeedItem &Upload, TSpeedItem &Download)>;

class EInvalidOperation : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

// A stream without data: reads give zero bytes, writes are counted and dropped,
// so a transfer of any size costs no memory.
class TNullStream {
public:
  enum TSeekOrigin { soBeginning, soCurrent, soEnd };

  int64_t Read(void *Buffer, int64_t Count);
  int64_t Write(const void *Buffer, int64_t Count);
  // Only reports the position: a non-zero offset throws EInvalidOperation.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin);
  void SetSize(int64_t Value) { FSize = Value; }
  int64_t Size() const { return FSize; }
  int64_t Position() const { return FPosition; }

private:
  int64_t FSize = 0;
  int64_t FPosition = 0;
};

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

class ESpeedTransferError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Progress report of the running request: the cumulative byte count of the
// request. Returning true aborts the request.
using TTransferProgress = std::function<bool(int64_t Count)>;

// The HTTP client of one series of transfers; consecutive requests reuse the
// connection. Every failure (connection, TLS, abort, an HTTP status other than 2xx)
// throws ESpeedTransferError with the reason.
class TSpeedTransfer {
public:
  virtual ~TSpeedTransfer() = default;
  // POST Url with Body.Size() zero bytes read from Body.
  virtual void Upload(const std::string &Url, TNullStream &Body,
                      const TTransferProgress &Progress) = 0;
  // GET Url, writing the response body into Body.
  virtual void Download(const std::string &Url, TNullStream &Body,
                        const TTransferProgress &Progress) = 0;
  // The socket of the running request, for reading its round trip; -1 when unknown.
  virtual int ConnectionSocket() const { return -1; }
};

// libcurl, one easy handle per series. Upload progress is the number of body
// bytes the peer has acknowledged, not the number handed to the socket.
class TCurlSpeedTransfer : public TSpeedTransfer {
public:
  // How upload progress is counted: bytes the peer acknowledged, or (for comparison
  // in the benchmark only) bytes handed to the socket.
  enum TUploadCount { ucAcknowledged, ucHandedToSocket };

  // CaFile: an extra trusted CA (PEM) beside the system's, or empty.
  // Abort: a manual-reset event that, once set, aborts the running request at once.
  explicit TCurlSpeedTransfer(const std::string &CaFile, TEvent *Abort = nullptr,
                              TUploadCount UploadCount = ucAcknowledged);
  ~TCurlSpeedTransfer() override;
  void Upload(const std::string &Url, TNullStream &Body,
              const TTransferProgress &Progress) override;
  void Download(const std::string &Url, TNullStream &Body,
                const TTransferProgress &Progress) override;
  int ConnectionSocket() const override;

  struct TState;

private:
  void Perform(const std::string &Url);

  std::unique_ptr<TState> FState;
};

// Makes the client of one series; Abort is set (and stays set) when the test is aborted.
using TSpeedTransferFactory = std::function<std::unique_ptr<TSpeedTransfer>(TEvent &Abort)>;

struct TSpeedTestOptions {
  std::string BaseUrl;                   // e.g. "https://speed.example.net"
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
};

// Milliseconds since the system started (suspend included), the "measId" of a request.
int64_t MillisecondsSinceBoot();

enum class TSpeedDirection { sdUpload, sdDownload };

// "<base>/__up?measId=M" or "<base>/__down?measId=M&bytes=N".
std::string BuildSpeedUrl(const std::string &BaseUrl, TSpeedDirection Direction, uint64_t MeasId,
                          uint64_t Bytes);

// Measures upload, then download, each with a series of growing transfers, when
// told to by Run. Results go to OnSuccess and AlertBuffers.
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

  // Options default to the agent configuration's [speedtest] url and ca_file.
  TSpeedTest();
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

// The success handler the settings give the speed test: stores one SPEED row
// (a second row with the same time stamp is dropped).
void SaveSpeedTestResult(TSpeedItem &Upload, TSpeedItem &Download);
// The same with the latency of the run beside it, in one transaction under the same time.
void SaveSpeedTestResult(TSpeedItem &Upload, TSpeedItem &Download,
                         const std::optional<TResponsiveness> &Latency);
// The same with the bytes the run moved (SPEED_BYTES), under the same time.
void SaveSpeedTestResult(TSpeedItem &Upload, TSpeedItem &Download,
                         const std::optional<TResponsiveness> &Latency, const TRunBytes &Bytes);

// The agent's speed test while speed testing is enabled; created and freed by Settings.
extern TSpeedTest *SpeedTest;
