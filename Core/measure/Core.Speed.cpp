#include "Core.Speed.h"

#include "Core.Alerts.h"
#include "Core.Config.h"
#include "Core.DB.h"
#include "Core.Faults.h"
#include "Core.Logger.h"
#include "Core.Metrics.h"
#include "Core.ResponsivenessDB.h"
#include "General.DateTime.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <vector>

TSpeedTest *SpeedTest = nullptr;

int64_t TNullStream::Read(void *Buffer, int64_t Count) {
  std::memset(Buffer, 0, static_cast<size_t>(Count));
  FPosition += Count;
  return Count;
}

int64_t TNullStream::Write(const void *, int64_t Count) {
  FPosition += Count;
  if (FPosition > FSize)
    FSize = FPosition;
  return Count;
}

int64_t TNullStream::Seek(int64_t Offset, TSeekOrigin) {
  if (Offset != 0)
    throw EInvalidOperation("Seeking NULL stream");
  return FPosition;
}

namespace {
int64_t ClockMs(clockid_t Clock) {
  timespec Now{};
  clock_gettime(Clock, &Now);
  return static_cast<int64_t>(Now.tv_sec) * 1000 + Now.tv_nsec / 1000000;
}

// curl_global_init is not thread-safe before libcurl 7.84; do it once, early.
void CurlGlobalInit() {
  static const CURLcode Result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (Result != CURLE_OK)
    throw ESpeedTransferError(std::string("libcurl: ") + curl_easy_strerror(Result));
}

// Upper bound of one wait of the transfer loop, so that progress (and with it
// the per-second counts) is sampled at least this often even while the socket
// is blocked behind a slow link.
constexpr long ProgressPollMs = 10;
} // namespace

int64_t TSystemSpeedClock::NowMs() {
  return ClockMs(CLOCK_MONOTONIC);
}

bool TSystemSpeedClock::Pause(TEvent &Shutdown, int64_t Ms) {
  return Shutdown.WaitFor(std::chrono::milliseconds(Ms)) == TWaitResult::wrSignaled;
}

int64_t MillisecondsSinceBoot() {
  return ClockMs(CLOCK_BOOTTIME);
}

std::string BuildSpeedUrl(const std::string &BaseUrl, TSpeedDirection Direction, uint64_t MeasId,
                          uint64_t Bytes) {
  std::string Base = BaseUrl;
  while (!Base.empty() && Base.back() == '/')
    Base.pop_back();
  if (Direction == TSpeedDirection::sdUpload)
    return Base + "/__up?measId=" + std::to_string(MeasId);
  return Base + "/__down?measId=" + std::to_string(MeasId) + "&bytes=" + std::to_string(Bytes);
}

// ---------------------------------------------------------------------------
// libcurl transfer

struct TCurlSpeedTransfer::TState {
  CURLM *Multi = nullptr;
  CURL *Easy = nullptr;
  std::string CaFile;
  TEvent *Abort = nullptr;
  // Extra request headers: "Expect:" (none), see the constructor.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> Headers{nullptr, curl_slist_free_all};
  TCurlSpeedTransfer::TUploadCount UploadCount = TCurlSpeedTransfer::ucAcknowledged;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};

  // The request in progress.
  TNullStream *Body = nullptr;
  const TTransferProgress *Progress = nullptr;
  bool Upload = false;
  // tcpi_bytes_acked of the connection just before the body started to go out.
  int64_t AckedBase = -1;
  int64_t AckedCount = 0; // never goes back
  // Sockets curl has opened and not yet closed. CURLINFO_ACTIVESOCKET only
  // knows a connection after its first transfer has ended.
  std::vector<curl_socket_t> Sockets;

  // Body bytes of the running upload that the peer has acknowledged. Bytes the
  // socket has taken may still sit in the send queue or the link's buffers for
  // seconds; only acknowledged bytes have crossed the link.
  int64_t AckedUploadCount(int64_t Sent) {
    // While several connection attempts race, no body byte has gone out yet.
    if (Sockets.size() != 1)
      return 0;
    curl_socket_t Socket = Sockets.front();
    tcp_info Info{};
    socklen_t Length = sizeof Info;
    if (getsockopt(Socket, IPPROTO_TCP, TCP_INFO, &Info, &Length) != 0)
      return 0;
    // Selectively acknowledged segments have crossed the link too; without them
    // a loss would hold the count back and release it in one lump later.
    auto Acked = static_cast<int64_t>(Info.tcpi_bytes_acked) +
                 static_cast<int64_t>(Info.tcpi_sacked) * Info.tcpi_snd_mss;
    // Until the first body byte leaves, everything acknowledged belongs to
    // earlier requests, the TLS handshake or this request's header.
    if (Sent == 0 || AckedBase < 0) {
      AckedBase = static_cast<int64_t>(Info.tcpi_bytes_acked);
      AckedCount = 0;
      return 0;
    }
    // TLS records and the header add a little to the acknowledged bytes; a short
    // last segment counted as a full one is caught by the same limit.
    AckedCount = std::clamp<int64_t>(Acked - AckedBase, AckedCount, Sent);
    return AckedCount;
  }
};

namespace {
using TState = TCurlSpeedTransfer::TState;

size_t WriteBody(char *Data, size_t Size, size_t Count, void *User) {
  auto *State = static_cast<TState *>(User);
  // The answer to an upload is discarded; it is not part of the body.
  if (State->Upload)
    return Size * Count;
  return static_cast<size_t>(State->Body->Write(Data, static_cast<int64_t>(Size * Count)));
}

size_t ReadBody(char *Buffer, size_t Size, size_t Count, void *User) {
  auto *State = static_cast<TState *>(User);
  // The stream never ends by itself; the body is exactly its size.
  int64_t Left = State->Body->Size() - State->Body->Position();
  int64_t Wanted = std::min<int64_t>(Left, static_cast<int64_t>(Size * Count));
  return Wanted <= 0 ? 0 : static_cast<size_t>(State->Body->Read(Buffer, Wanted));
}

int OnCurlProgress(void *User, curl_off_t, curl_off_t DownloadNow, curl_off_t,
                   curl_off_t UploadNow) {
  auto *State = static_cast<TState *>(User);
  int64_t Count = DownloadNow;
  if (State->Upload)
    Count = State->UploadCount == TCurlSpeedTransfer::ucAcknowledged
                ? State->AckedUploadCount(UploadNow)
                : UploadNow;
  return (*State->Progress)(Count) ? 1 : 0;
}

int OnSocketOpened(void *User, curl_socket_t Socket, curlsocktype Purpose) {
  if (Purpose == CURLSOCKTYPE_IPCXN)
    static_cast<TState *>(User)->Sockets.push_back(Socket);
  return CURL_SOCKOPT_OK;
}

int OnSocketClose(void *User, curl_socket_t Socket) {
  auto &Sockets = static_cast<TState *>(User)->Sockets;
  Sockets.erase(std::remove(Sockets.begin(), Sockets.end(), Socket), Sockets.end());
  return ::close(Socket);
}

// Trusts the configured CA in addition to the system's store.
CURLcode AddExtraCa(CURL *, void *SslContext, void *User) {
  auto *State = static_cast<TState *>(User);
  X509_STORE *Store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(SslContext));
  if (X509_STORE_load_file(Store, State->CaFile.c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// An error page or a "slow down" answer has a body too; counting it would measure the
// wrong thing.
void CheckStatus(CURL *Easy) {
  long Status = 0;
  curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &Status);
  if (Status >= 200 && Status <= 299)
    return;
  std::string Text = "HTTP status " + std::to_string(Status);
  curl_header *RetryAfter = nullptr;
  if ((Status == 429 || Status == 503) &&
      curl_easy_header(Easy, "Retry-After", 0, CURLH_HEADER, -1, &RetryAfter) == CURLHE_OK)
    Text += std::string(", Retry-After: ") + RetryAfter->value;
  throw ESpeedTransferError(Text);
}

void Check(CURLcode Code, const char *What) {
  if (Code != CURLE_OK)
    throw ESpeedTransferError(std::string(What) + ": " + curl_easy_strerror(Code));
}
} // namespace

TCurlSpeedTransfer::TCurlSpeedTransfer(const std::string &CaFile, TEvent *Abort,
                                       TUploadCount UploadCount)
    : FState(std::make_unique<TState>()) {
  FState->UploadCount = UploadCount;
  CurlGlobalInit();
  FState->CaFile = CaFile;
  FState->Abort = Abort;
  FState->Multi = curl_multi_init();
  FState->Easy = curl_easy_init();
  if (!FState->Multi || !FState->Easy) {
    curl_easy_cleanup(FState->Easy);
    curl_multi_cleanup(FState->Multi);
    throw ESpeedTransferError("libcurl: cannot create a transfer handle");
  }
  CURL *Easy = FState->Easy;
  // An upload goes out at once, without "Expect: 100-continue": a server or proxy that
  // never answers it would hold every upload back by curl's wait (a second that
  // counts no byte), and one that refuses it with 417 would fail the upload.
  FState->Headers.reset(curl_slist_append(nullptr, "Expect:"));
  if (!FState->Headers) {
    curl_easy_cleanup(FState->Easy);
    curl_multi_cleanup(FState->Multi);
    throw ESpeedTransferError("libcurl: cannot create a header list");
  }
  curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, FState->Headers.get());
  curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(Easy, CURLOPT_ERRORBUFFER, FState->ErrorBuffer);
  // The size of curl's own command-line tool: fewer, larger write callbacks.
  curl_easy_setopt(Easy, CURLOPT_BUFFERSIZE, 102400L);
  // Uploads: with curl's 64 KiB the client spends about 1.6 times the CPU per byte on
  // sends and progress calls and holds a fast link (10 Gbit/s and more) below its rate.
  curl_easy_setopt(Easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(Easy, CURLOPT_WRITEDATA, FState.get());
  curl_easy_setopt(Easy, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(Easy, CURLOPT_READDATA, FState.get());
  curl_easy_setopt(Easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(Easy, CURLOPT_XFERINFOFUNCTION, OnCurlProgress);
  curl_easy_setopt(Easy, CURLOPT_XFERINFODATA, FState.get());
  curl_easy_setopt(Easy, CURLOPT_SOCKOPTFUNCTION, OnSocketOpened);
  curl_easy_setopt(Easy, CURLOPT_SOCKOPTDATA, FState.get());
  curl_easy_setopt(Easy, CURLOPT_CLOSESOCKETFUNCTION, OnSocketClose);
  curl_easy_setopt(Easy, CURLOPT_CLOSESOCKETDATA, FState.get());
  if (!CaFile.empty()) {
    curl_easy_setopt(Easy, CURLOPT_SSL_CTX_FUNCTION, AddExtraCa);
    curl_easy_setopt(Easy, CURLOPT_SSL_CTX_DATA, FState.get());
  }
}

TCurlSpeedTransfer::~TCurlSpeedTransfer() {
  curl_easy_cleanup(FState->Easy);
  curl_multi_cleanup(FState->Multi);
}

void TCurlSpeedTransfer::Upload(const std::string &Url, TNullStream &Body,
                                const TTransferProgress &Progress) {
  FState->Body = &Body;
  FState->Progress = &Progress;
  FState->Upload = true;
  FState->AckedBase = -1;
  curl_easy_setopt(FState->Easy, CURLOPT_POST, 1L);
  curl_easy_setopt(FState->Easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(FState->Easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(Body.Size()));
  Perform(Url);
}

void TCurlSpeedTransfer::Download(const std::string &Url, TNullStream &Body,
                                  const TTransferProgress &Progress) {
  FState->Body = &Body;
  FState->Progress = &Progress;
  FState->Upload = false;
  curl_easy_setopt(FState->Easy, CURLOPT_HTTPGET, 1L);
  Perform(Url);
}

int TCurlSpeedTransfer::ConnectionSocket() const {
  return FState->Sockets.size() == 1 ? FState->Sockets.front() : -1;
}

void TCurlSpeedTransfer::Perform(const std::string &Url) {
  TState &State = *FState;
  State.ErrorBuffer[0] = 0;
  Check(curl_easy_setopt(State.Easy, CURLOPT_URL, Url.c_str()), "URL");
  if (curl_multi_add_handle(State.Multi, State.Easy) != CURLM_OK)
    throw ESpeedTransferError("libcurl: cannot start the request");
  struct TRemoveHandle {
    TState &State;
    ~TRemoveHandle() { curl_multi_remove_handle(State.Multi, State.Easy); }
  } RemoveHandle{State};

  int Running = 1;
  while (Running > 0) {
    CURLMcode Code = curl_multi_perform(State.Multi, &Running);
    if (Code != CURLM_OK)
      throw ESpeedTransferError(std::string("libcurl: ") + curl_multi_strerror(Code));
    if (Running == 0)
      break;
    curl_waitfd AbortFd{State.Abort ? State.Abort->Handle() : -1, CURL_WAIT_POLLIN, 0};
    Code = curl_multi_poll(State.Multi, State.Abort ? &AbortFd : nullptr, State.Abort ? 1 : 0,
                           ProgressPollMs, nullptr);
    if (Code != CURLM_OK)
      throw ESpeedTransferError(std::string("libcurl: ") + curl_multi_strerror(Code));
    // While a connection is being set up, libcurl reports progress only about once a
    // second; an abort must not wait for that.
    if (AbortFd.revents & CURL_WAIT_POLLIN)
      throw ESpeedTransferError("Transfer aborted");
  }

  CURLcode Result = CURLE_OK;
  int Left = 0;
  while (CURLMsg *Message = curl_multi_info_read(State.Multi, &Left))
    if (Message->msg == CURLMSG_DONE && Message->easy_handle == State.Easy)
      Result = Message->data.result;
  if (Result != CURLE_OK) {
    std::string Text = curl_easy_strerror(Result);
    if (State.ErrorBuffer[0])
      Text += std::string(": ") + State.ErrorBuffer;
    throw ESpeedTransferError(Text);
  }
  CheckStatus(State.Easy);
}

// ---------------------------------------------------------------------------
// The speed test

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

namespace {
// The agent's speed test measures latency to its uptime targets as well.
TSpeedTestOptions AgentSpeedTestOptions() {
  TSpeedTestOptions Options;
  TLatencyProbeOptions Probe;
  Probe.Targets = AgentConfig.UptimeTargets;
  Options.Latency = std::make_shared<TLatencyProbe>(Probe);
  return Options;
}
} // namespace

TSpeedTest::TSpeedTest() : TSpeedTest(AgentSpeedTestOptions()) {}

TSpeedTest::TSpeedTest(TSpeedTestOptions Options)
    : TWaitableThread(false), FOptions(std::move(Options)) {
  if (FOptions.BaseUrl.empty()) {
    FOptions.BaseUrl = AgentConfig.SpeedTestUrl;
    if (FOptions.CaFile.empty())
      FOptions.CaFile = AgentConfig.SpeedTestCaFile;
  }
  if (!FOptions.Clock)
    FOptions.Clock = std::make_shared<TSystemSpeedClock>();
  if (!FOptions.TransferFactory) {
    CurlGlobalInit();
    FOptions.TransferFactory = [CaFile = FOptions.CaFile](TEvent &Abort) {
      return std::make_unique<TCurlSpeedTransfer>(CaFile, &Abort);
    };
  }
  Start();
}

TSpeedTest::~TSpeedTest() {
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
    int Signalled = WaitForAny({&FShutdown, &FExecute}, std::chrono::milliseconds(-1));
    if (Signalled == 0) {
      FTestAbort.store(false);
      FTestState.store(tsIdle);
      return;
    }
    if (Signalled != 1)
      continue;
    if (SkipByGate())
      continue;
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
    if (FOptions.Latency)
      FOptions.Latency->MeasureIdle(FAbortEvent);
    Measure(TSpeedDirection::sdUpload, Upload);
    Measure(TSpeedDirection::sdDownload, Download);
  } catch (const ESpeedTransferError &E) {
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
    TLoadedFigures Latency;
    if (FRunLatency) {
      Latency.Idle = FRunLatency->Idle;
      Latency.LoadedP90 = FRunLatency->WorstLoadedP90();
    }
    AlertBuffers->AddSuccessfulSpeedTest(Upload, Download, Latency);
  } else {
    if (OnFailure)
      OnFailure();
    AlertBuffers->AddFailedSpeedTest();
  }
}

void TSpeedTest::Measure(TSpeedDirection Direction, TSpeedItem &Result) {
  const bool Up = Direction == TSpeedDirection::sdUpload;
  FTestState.store(Up ? tsUpload : tsDownload);
  try {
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
  FStopwatchStart = Clock.NowMs();
  FLastMove = FStopwatchStart;
  FAbortReason = arNone;
  FCount = 0;
  FSpeedData.clear();
  FTransfer = &Transfer;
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
  if (Direction == TSpeedDirection::sdDownload && Stream.Position() < Stream.Size())
    throw ESpeedTransferError(Format("the server sent %lld of %lld bytes (%s)",
                                     static_cast<long long>(Stream.Position()),
                                     static_cast<long long>(Stream.Size()), Url.c_str()));
  return Elapsed;
}

TSpeedItem TSpeedTest::FinalResult(int64_t Size, int64_t Elapsed) {
  // The last second is incomplete.
  FSpeedData.erase(Elapsed / 1000);
  if (!FSpeedData.empty() || FAbortReason != arNone)
    return FSpeedData.GetSpeedItem();
  // A link so fast that the largest transfer ended within its first second leaves no
  // counted second: its whole length is the only measure there is.
  TSpeedItem Result;
  Result.Avg = Result.Max = Size * 1000 / std::max<int64_t>(Elapsed, 1);
  return Result;
}

void TSpeedTest::MeasureSeries(TSpeedTransfer &Transfer, TSpeedDirection Direction,
                               TSpeedItem &Result) {
  TSpeedClock &Clock = *FOptions.Clock;
  FDirectionStart = Clock.NowMs();
  int AttemptsLeft = 11;
  int64_t Size = MinTransferSize;
  for (;;) {
    TNullStream Stream;
    Size = std::clamp(Size * 2, MinTransferSize, MaxTransferSize);
    Stream.SetSize(Size);
    std::string Url =
        BuildSpeedUrl(FOptions.BaseUrl, Direction, static_cast<uint64_t>(MillisecondsSinceBoot()),
                      static_cast<uint64_t>(Size));
    int64_t Elapsed = RunTransfer(Transfer, Direction, Url, Stream);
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
    if (Clock.NowMs() - FDirectionStart >= FOptions.DirectionLimitMs)
      throw ESpeedTransferError(Format("not finished within %lld s (%s)",
                                       static_cast<long long>(FOptions.DirectionLimitMs / 1000),
                                       FOptions.BaseUrl.c_str()));
    if (--AttemptsLeft == 0)
      throw ESpeedTransferError("no transfer lasted long enough (" + Url + ")");
  }
}

bool TSpeedTest::OnProgress(int64_t Count) {
  const int64_t Now = FOptions.Clock->NowMs();
  int64_t Second = (Now - FStopwatchStart) / 1000;
  if (Count != FCount)
    FLastMove = Now;
  FSpeedData[Second] += Count - FCount;
  FCount = Count;
  if (FOptions.Latency && FTransfer)
    FOptions.Latency->SampleConnection(FTransfer->ConnectionSocket(), Now);
  if (Now - FLastMove >= FOptions.StallMs)
    FAbortReason = arStalled;
  else if (Now - FDirectionStart >= FOptions.DirectionLimitMs)
    FAbortReason = arOutOfTime;
  return FTestAbort.load() || FAbortReason != arNone;
}

void SaveSpeedTestResult(TSpeedItem &Upload, TSpeedItem &Download) {
  SaveSpeedTestResult(Upload, Download, std::nullopt);
}

void SaveSpeedTestResult(TSpeedItem &Upload, TSpeedItem &Download,
                         const std::optional<TResponsiveness> &Latency) {
  SaveSpeedTestResult(Upload, Download, Latency, TRunBytes{});
}

void SaveSpeedTestResult(TSpeedItem &Upload, TSpeedItem &Download,
                         const std::optional<TResponsiveness> &Latency, const TRunBytes &Bytes) {
  // Kept in memory while the database cannot take it (locked, disk full).
  PendingWrites.Add([Time = Now(), Upload, Download, Latency, Bytes] {
    TSQLiteQuery Query(*Database,
                       "INSERT OR IGNORE INTO SPEED (TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, "
                       "MAX_OUT) VALUES (:TIMESTAMP, :AVG_IN, :AVG_OUT, :MAX_IN, :MAX_OUT)");
    Database->SetParamByNameAsDateTime("TIMESTAMP", Time);
    Database->SetParamByNameAsInt64("AVG_IN", Download.Avg);
    Database->SetParamByNameAsInt64("AVG_OUT", Upload.Avg);
    Database->SetParamByNameAsInt64("MAX_IN", Download.Max);
    Database->SetParamByNameAsInt64("MAX_OUT", Upload.Max);
    Database->Exec();
    Query.Free();
    if (Latency)
      InsertResponsiveness(*Database, Time, *Latency);
    if (Bytes.Total() > 0)
      InsertSpeedBytes(*Database, Time, Bytes);
  });
}
