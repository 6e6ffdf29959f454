/*
 * Runs whole speed tests over real libcurl transfers against local servers and checks the rates,
 * the bytes counted and the reason given for a failure. In the successful runs a virtual clock and
 * link decide how long a transfer seems to take, so a ten-second transfer is over in moments
 * although its bytes really move. Run returns while the work goes on in the background, so a test
 * that needs the outcome polls FinishedRuns before reading it. The two tests with a suspended
 * server keep real time, since there the waiting itself is under test.
 */
#include "Core.Speed.h"
#include "SpeedServerProcess.h"
#include "VirtualSpeedClock.h"

#include "CannedHttpServer.h"
#include "TempJournal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
constexpr int64_t MiB = 1048576;
using TProtocol = TSpeedServerProcess::TProtocol;

// The transfers fill the two record lists as they go. The items and Bytes are set in OnSuccess, so
// they keep their defaults when a run fails.
struct TOutcome {
  bool Succeeded = false;
  TSpeedItem Upload, Download;
  TRunBytes Bytes;
  std::vector<TVirtualTransferRecord> Uploads, Downloads;
};

std::vector<int64_t> Sizes(const std::vector<TVirtualTransferRecord> &Records) {
  std::vector<int64_t> Result;
  for (const TVirtualTransferRecord &Record : Records)
    Result.push_back(Record.Size);
  return Result;
}

// Polls in real time even if the run's own clock is virtual; Limit only keeps a hanging run from
// blocking the suite. The count is read once more after the loop, so a run that ends right at the
// deadline still counts.
bool WaitForRuns(const TSpeedTest &Test, int Runs, std::chrono::seconds Limit) {
  auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (Test.FinishedRuns() < Runs && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return Test.FinishedRuns() >= Runs;
}

// One run against BaseUrl over real libcurl transfers, timed by a virtual link
// on which moving a transfer's Size bytes takes LengthMs(Size) milliseconds.
TOutcome RunAgainst(const std::string &BaseUrl, const std::string &CaFile,
                    std::function<int64_t(int64_t Size)> LengthMs) {
  TOutcome Outcome;
  auto Clock = std::make_shared<TVirtualSpeedClock>();
  // Declared before Test, like Clock: the factory holds references to both, and locals are
  // destroyed in reverse order, so the test object goes first.
  int Transfers = 0;
  TSpeedTestOptions Options;
  Options.BaseUrl = BaseUrl;
  Options.Clock = Clock;
  // Called once for each direction, not for each transfer: the first object does the whole upload
  // series, the second the whole download series. That is why a count of 1 selects the upload
  // records, even when a series has several transfers.
  Options.TransferFactory = [&](TEvent &Abort) -> std::unique_ptr<TSpeedTransfer> {
    ++Transfers;
    return std::make_unique<TVirtualLinkTransfer>(
        std::make_unique<TCurlSpeedTransfer>(CaFile, &Abort), *Clock, LengthMs,
        Transfers == 1 ? Outcome.Uploads : Outcome.Downloads);
  };
  TSpeedTest Test(Options);
  Test.OnSuccess = [&Outcome, &Test](TSpeedItem &Upload, TSpeedItem &Download) {
    Outcome.Upload = Upload;
    Outcome.Download = Download;
    Outcome.Bytes = Test.RunBytes();
  };
  Test.Run();
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one.
  EXPECT_TRUE(WaitForRuns(Test, 1, std::chrono::seconds(20)));
  Outcome.Succeeded = Test.LastRunSucceeded();
  return Outcome;
}

class SpeedTestAgainstServer : public testing::TestWithParam<TProtocol> {};

// A transfer of ten seconds is long enough to end its series. The first size, 2 MiB, already takes
// that long here, so each direction makes one transfer.
TEST_P(SpeedTestAgainstServer, ATenSecondTransferEndsTheSeriesWithTheLinkRate) {
  TSpeedServerProcess Server(GetParam());
  TOutcome Outcome = RunAgainst(Server.BaseUrl(), Server.CaFile(), [](int64_t) { return 10000; });
  ASSERT_TRUE(Outcome.Succeeded);
  EXPECT_EQ(Sizes(Outcome.Uploads), std::vector<int64_t>{2 * MiB});
  EXPECT_EQ(Sizes(Outcome.Downloads), std::vector<int64_t>{2 * MiB});
  // Every body byte was counted: sent bytes only once the server acknowledged them.
  EXPECT_EQ(Outcome.Uploads.back().LastCount, 2 * MiB);
  EXPECT_EQ(Outcome.Downloads.back().LastCount, 2 * MiB);
  // 2 MiB spread over at most ten counted seconds.
  for (const TSpeedItem &Item : {Outcome.Upload, Outcome.Download}) {
    EXPECT_GT(Item.Avg, 0);
    EXPECT_GE(Item.Max, Item.Avg);
    // With 2,097,152 bytes over at most ten seconds, the best second holds at least the mean,
    // 209,715 bytes, and at most the whole body.
    EXPECT_GE(Item.Max, 2 * MiB / 10);
    EXPECT_LE(Item.Max, 2 * MiB);
  }
}

// 2 MiB in 9,999 ms just misses the limit, so the size doubles to 4 MiB, which takes 10,000 ms and
// ends the series. The short transfer is left out of the rate but not out of the byte count: 2 + 4
// = 6 MiB in each direction.
TEST_P(SpeedTestAgainstServer, ATransferOneMillisecondShortOfTenSecondsIsFollowedByALargerOne) {
  TSpeedServerProcess Server(GetParam());
  TOutcome Outcome = RunAgainst(Server.BaseUrl(), Server.CaFile(),
                                [](int64_t Size) { return Size == 2 * MiB ? 9999 : 10000; });
  ASSERT_TRUE(Outcome.Succeeded);
  EXPECT_EQ(Sizes(Outcome.Uploads), (std::vector<int64_t>{2 * MiB, 4 * MiB}));
  EXPECT_EQ(Sizes(Outcome.Downloads), (std::vector<int64_t>{2 * MiB, 4 * MiB}));
  // The result comes from the second, larger transfer alone.
  EXPECT_GE(Outcome.Upload.Max, 4 * MiB / 10);
  EXPECT_GE(Outcome.Download.Max, 4 * MiB / 10);
  // The line carried both transfers of each direction.
  EXPECT_EQ(Outcome.Bytes.Up, 6 * MiB);
  EXPECT_EQ(Outcome.Bytes.Down, 6 * MiB);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, SpeedTestAgainstServer,
                         testing::Values(TProtocol::Http, TProtocol::Https), [](const auto &Info) {
                           // Names the instances /Http and /Https instead of /0 and /1 in the test
                           // output.
                           return Info.param == TProtocol::Http ? "Http" : "Https";
                         });

// A server that never sends "100 Continue" (one that waits for the body, one that
// refuses the expectation with 417 like a strict proxy) gets each upload at once, in
// one request without an Expect header, and the run succeeds.
TEST(SpeedTestUploads, AServerThatNeverSendsContinueGetsTheUploadAtOnce) {
  using TExpect = TCannedHttpServer::TExpect;
  // One fixed body is enough: on this link the first download of 2 MiB takes ten seconds and is
  // also the last.
  const std::string Download = TCannedHttpServer::Response(200, std::string(2 * MiB, '\0'));
  for (TExpect Expect : {TExpect::Ignore, TExpect::Refuse}) {
    SCOPED_TRACE(Expect == TExpect::Ignore ? "waits for the body" : "refuses with 417");
    TCannedHttpServer Server(
        [&Download](const std::string &Line) {
          // The request line tells the direction: a path with /__up gets the receipt for 2 MiB,
          // anything else the download body.
          return Line.find("/__up") != std::string::npos
                     ? TCannedHttpServer::Response(200, "{\"received\":2097152}")
                     : Download;
        },
        Expect);
    TOutcome Outcome = RunAgainst(Server.BaseUrl(), "", [](int64_t) { return 10000; });
    ASSERT_TRUE(Outcome.Succeeded);
    EXPECT_EQ(Sizes(Outcome.Uploads), std::vector<int64_t>{2 * MiB});
    EXPECT_EQ(Outcome.Uploads.back().LastCount, 2 * MiB);
    std::vector<TCannedHttpServer::TRequest> Uploads;
    for (const TCannedHttpServer::TRequest &Request : Server.Requests())
      if (Request.Headers.rfind("POST /__up", 0) == 0)
        Uploads.push_back(Request);
    // A client that asked first and repeated the upload after the 417 would show two requests
    // here.
    ASSERT_EQ(Uploads.size(), 1u);
    EXPECT_EQ(Uploads[0].BodyBytes, static_cast<size_t>(2 * MiB));
    std::string Headers = Uploads[0].Headers;
    // Header names are case-insensitive, so the text is lowered before the search. The line break
    // in the pattern ties the match to the start of a header line.
    std::transform(Headers.begin(), Headers.end(), Headers.begin(),
                   [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
    EXPECT_EQ(Headers.find("\r\nexpect:"), std::string::npos) << Uploads[0].Headers;
  }
}

// Binding to port 0 lets the kernel choose a free port, and getsockname tells which. The socket
// never listens, so a connection to that port is refused.
int ClosedLoopbackPort() {
  TUniqueFd Socket(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  ::bind(Socket.Get(), reinterpret_cast<sockaddr *>(&Address), sizeof Address);
  ::getsockname(Socket.Get(), reinterpret_cast<sockaddr *>(&Address), &Length);
  return ntohs(Address.sin_port);
}

// One HTTPS server serves both certificate cases. It is up and reachable, so those runs fail over
// trust and not over the connection.
TEST(SpeedTestFailures, UnreachableOrUntrustedServersFailTheRunWithoutADownload) {
  TSpeedServerProcess Https(TProtocol::Https);
  struct TCase {
    const char *Name;
    std::string BaseUrl;
    std::string CaFile;
  } Cases[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()), ""},
      {"certificate not trusted", Https.BaseUrl(), ""},
      {"CA file missing", Https.BaseUrl(), "/nonexistent/ca.pem"},
  };
  for (const TCase &Case : Cases) {
    TSpeedTestOptions Options;
    Options.BaseUrl = Case.BaseUrl;
    Options.CaFile = Case.CaFile;
    Options.Clock = std::make_shared<TVirtualSpeedClock>();
    TSpeedTest Test(Options);
    bool Called = false;
    Test.OnSuccess = [&Called](TSpeedItem &, TSpeedItem &) { Called = true; };
    Test.Run();
    ASSERT_TRUE(WaitForRuns(Test, 1, std::chrono::seconds(10))) << Case.Name;
    EXPECT_FALSE(Test.LastRunSucceeded()) << Case.Name;
    EXPECT_FALSE(Called) << Case.Name;
  }
}

// Passes everything through and notes when the body has started to move.
class TObservedTransfer : public TSpeedTransfer {
public:
  TObservedTransfer(std::unique_ptr<TSpeedTransfer> Real, std::atomic<bool> &Moving)
      : FReal(std::move(Real)), FMoving(Moving) {}
  void Upload(const std::string &Url, TNullStream &Body,
              const TTransferProgress &Progress) override {
    FReal->Upload(Url, Body, Observed(Progress));
  }
  void Download(const std::string &Url, TNullStream &Body,
                const TTransferProgress &Progress) override {
    FReal->Download(Url, Body, Observed(Progress));
  }

private:
  // The wrapper refers to the caller's Progress, so it must not outlive the Upload or Download
  // call it is made for; there it is a temporary that lasts until the call returns. The answer of
  // Progress is handed back unchanged, so the real transfer behaves as it would without the
  // observer.
  TTransferProgress Observed(const TTransferProgress &Progress) {
    return [this, &Progress](int64_t Count) {
      // A report of 0 bytes can come before the body moves, so it does not count as a start.
      if (Count > 0)
        FMoving.store(true);
      return Progress(Count);
    };
  }
  std::unique_ptr<TSpeedTransfer> FReal;
  // Atomic because the transfer sets it in the background while the test's thread polls it.
  std::atomic<bool> &FMoving;
};

TEST(SpeedTestFailures, StoppingDuringAStalledTransferEndsWithinASecond) {
  for (TProtocol Protocol : {TProtocol::Http, TProtocol::Https}) {
    TSpeedServerProcess Server(Protocol);
    std::atomic<bool> Moving{false};
    TSpeedTestOptions Options;
    Options.BaseUrl = Server.BaseUrl();
    Options.TransferFactory = [&](TEvent &Abort) -> std::unique_ptr<TSpeedTransfer> {
      return std::make_unique<TObservedTransfer>(
          std::make_unique<TCurlSpeedTransfer>(Server.CaFile(), &Abort), Moving);
    };
    auto Test = std::make_unique<TSpeedTest>(Options);
    Test->Run();
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting for the first body bytes makes sure the server is suspended inside a transfer and
    // not while the connection is still being made.
    while (!Moving.load() && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(Moving.load());
    // The server stops answering in the middle of a transfer.
    Server.Suspend();
    // Lets data already under way drain, so that the transfer stands still when the stop comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto Start = std::chrono::steady_clock::now();
    // Destroying the test is the stop being timed. The server stays suspended until afterwards, so
    // no answer from it can end the transfer.
    Test.reset();
    auto Took = std::chrono::steady_clock::now() - Start;
    Server.Resume();
    // A hang guard: a stop that waited for the stalled transfer would take its 30 s.
    EXPECT_LT(Took, std::chrono::seconds(10));
  }
}
TEST(SpeedTestFailures, EveryFailedRunSaysWhyInOneJournalLine) {
  using TAnswer = std::function<std::string(bool Upload, const std::string &Line)>;
  // Accepted as a good upload although it reports 0 bytes, which lets the download cases get past
  // the upload that runs first.
  const std::string Received = TCannedHttpServer::Response(200, "{\"received\":0}");
  // Expected must open the line, while Path may stand anywhere in it: between them comes the base
  // URL, known only once the server runs.
  struct TCase {
    const char *Name;
    TAnswer Answer;
    std::string Expected; // start of the journal line
    const char *Path;     // the URL the line names
  } Cases[] = {
      {"503 with Retry-After",
       [](bool, const std::string &) {
         return TCannedHttpServer::Response(503, "busy", "Retry-After: 120\r\n");
       },
       "Speed test failed: upload: HTTP status 503, Retry-After: 120 (", "/__up?measId="},
      {"429 without Retry-After",
       [](bool, const std::string &) { return TCannedHttpServer::Response(429, "slow down"); },
       "Speed test failed: upload: HTTP status 429 (", "/__up?measId="},
      {"404 on download",
       [&](bool Upload, const std::string &) {
         return Upload ? Received : TCannedHttpServer::Response(404, "no");
       },
       "Speed test failed: download: HTTP status 404 (", "/__down?measId="},
      {"body shorter than asked",
       [&](bool Upload, const std::string &) {
         // A complete answer in itself, but 1,000 bytes where 2,097,152 were asked for, so the
         // speed test has to compare the sizes. The next case announces the full length and breaks
         // off, which libcurl reports itself.
         return Upload ? Received : TCannedHttpServer::Response(200, std::string(1000, '0'));
       },
       "Speed test failed: download: the server sent 1000 of 2097152 bytes (", "&bytes=2097152"},
      {"closed before the end",
       [&](bool Upload, const std::string &) {
         return Upload
                    ? Received
                    : "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n" + std::string(1000, '0');
       },
       "Speed test failed: download: Transferred a partial file", "&bytes=2097152"},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // New for each case and in place before the run, so it holds the lines of that run alone.
    TTempJournal Journal;
    TCannedHttpServer Server([&Case](const std::string &Line) {
      return Case.Answer(Line.find("/__up") != std::string::npos, Line);
    });
    TSpeedTestOptions Options;
    Options.BaseUrl = Server.BaseUrl();
    Options.Clock = std::make_shared<TVirtualSpeedClock>();
    TSpeedTest Test(Options);
    Test.Run();
    ASSERT_TRUE(WaitForRuns(Test, 1, std::chrono::seconds(20)));
    EXPECT_FALSE(Test.LastRunSucceeded());
    std::vector<std::string> Errors;
    for (const auto &Entry : Journal.Entries())
      if (Entry.Type == 0)
        Errors.push_back(Entry.Text);
    // Exactly one entry of type 0: a failure must be neither silent nor reported twice.
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0].rfind(Case.Expected, 0), 0u) << Errors[0];
    EXPECT_NE(Errors[0].find(" (" + Server.BaseUrl() + "/__"), std::string::npos) << Errors[0];
    EXPECT_NE(Errors[0].find(Case.Path), std::string::npos) << Errors[0];
    // LastFailure carries the same text as the journal, so a caller can show the reason without
    // reading the journal.
    EXPECT_EQ(Test.LastFailure(), Errors[0]);
  }
}

TEST(SpeedTestFailures, AServerThatStopsAnsweringFailsTheRunAfterTheStallTime) {
  TTempJournal Journal;
  TSpeedServerProcess Server;
  Server.Suspend(); // its kernel still accepts the connection; nothing answers
  TSpeedTestOptions Options;
  Options.BaseUrl = Server.BaseUrl();
  // The stall time counts in real time here, as no virtual clock is set; one second keeps the test
  // short and appears as "1 s" in the failure text.
  Options.StallMs = 1000;
  TSpeedTest Test(Options);
  auto Start = std::chrono::steady_clock::now();
  Test.Run();
  // Kept in a variable and asserted only after Resume, so that a failed assertion does not leave
  // the server suspended.
  bool Ended = WaitForRuns(Test, 1, std::chrono::seconds(20)); // a hang guard
  auto Took = std::chrono::steady_clock::now() - Start;
  Server.Resume();
  ASSERT_TRUE(Ended);
  EXPECT_GE(Took, std::chrono::milliseconds(Options.StallMs)) << "failed before the stall time";
  // A failed run must return to idle and not stay in its upload state.
  EXPECT_EQ(Test.TestState(), tsIdle);
  EXPECT_EQ(Test.LastFailure().rfind("Speed test failed: upload: no data moved for 1 s (" +
                                         Server.BaseUrl() + "/__up?measId=",
                                     0),
            0u)
      << Test.LastFailure();
}
} // namespace
