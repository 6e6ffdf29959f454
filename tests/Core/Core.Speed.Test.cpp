/*
 * Tests the speed measurement without a network: the null stream used as a transfer's body, the
 * per-second figures, the URLs, and above all the rules by which a run grows, ends or fails. A
 * scripted link stands in for the transfers; it picks a script by direction and size, moves a
 * virtual clock along it and feeds the progress callback. RunOnce drives one whole run and gathers
 * what the link, the success callback and the sink saw. The link has to outlive the test object,
 * whose thread calls into it until the object is destroyed.
 */
#include "Core.Speed.h"
#include "VirtualSpeedClock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {
constexpr int64_t MiB = 1048576;

// Two reads take the position to 16 although the size is 10, so the size is no read limit. The
// sink starts with size 4: the first write ends at 3 and leaves it alone, the second ends at 6 and
// raises it to 6.
TEST(NullStream, ReadsZerosWritesNothingAndOnlyReportsItsPosition) {
  TNullStream Stream;
  Stream.SetSize(10);
  char Buffer[8];
  std::memset(Buffer, 'x', sizeof Buffer);
  EXPECT_EQ(Stream.Read(Buffer, 8), 8);
  EXPECT_EQ(std::string(Buffer, 8), std::string(8, '\0'));
  EXPECT_EQ(Stream.Read(Buffer, 8), 8) << "a null stream never ends";
  EXPECT_EQ(Stream.Position(), 16);
  EXPECT_EQ(Stream.Size(), 10) << "reading does not change the size";

  TNullStream Sink;
  Sink.SetSize(4);
  EXPECT_EQ(Sink.Write(Buffer, 3), 3);
  EXPECT_EQ(Sink.Size(), 4);
  EXPECT_EQ(Sink.Write(Buffer, 3), 3);
  EXPECT_EQ(Sink.Size(), 6) << "writing past the end grows the size";
  EXPECT_EQ(Sink.Seek(0, TNullStream::soBeginning), 6);
  try {
    Sink.Seek(1, TNullStream::soCurrent);
    FAIL() << "seeking did not throw";
  } catch (const EInvalidOperation &E) {
    EXPECT_STREQ(E.what(), "Seeking NULL stream");
  }
}

// The mean divides by the number of entries and drops the fraction: 100 and 201 give 301 / 2 =
// 150. No entries must give 0 for both figures instead of a division by zero, and the last case
// needs a 64-bit sum.
TEST(SpeedData, GetSpeedItemTakesThePeakAndTheIntegerMeanOfTheCountedSeconds) {
  struct TCase {
    std::vector<std::pair<int64_t, int64_t>> Seconds;
    TSpeedItem Expected;
  } Cases[] = {
      {{}, {0, 0}},
      {{{0, 100}}, {100, 100}},
      {{{0, 100}, {1, 201}}, {201, 150}},
      {{{3, 0}, {4, 301}}, {301, 150}}, // a second with reports but no bytes counts as 0
      {{{0, 5'000'000'000}, {1, 7'000'000'001}}, {7'000'000'001, 6'000'000'000}},
  };
  for (const TCase &Case : Cases) {
    TSpeedTest::TSpeedData Data;
    for (auto [Second, Bytes] : Case.Seconds)
      Data[Second] = Bytes;
    TSpeedItem Got = Data.GetSpeedItem();
    EXPECT_EQ(Got, Case.Expected) << Case.Seconds.size() << " seconds, got Max " << Got.Max
                                  << " Avg " << Got.Avg;
  }
  EXPECT_NE((TSpeedItem{1, 2}), (TSpeedItem{1, 3}));
  EXPECT_NE((TSpeedItem{1, 2}), (TSpeedItem{0, 2}));
}

// A base that ends in a slash must not lead to a double one, and the largest 64-bit id must come
// out unsigned. The upload with size 0 carries no bytes parameter.
TEST(SpeedTest, UrlsCarryTheMeasurementIdAndTheSize) {
  EXPECT_EQ(BuildSpeedUrl("https://h.example", TSpeedDirection::sdDownload, 123, 2 * MiB),
            "https://h.example/__down?measId=123&bytes=2097152");
  EXPECT_EQ(
      BuildSpeedUrl("http://127.0.0.1:9/", TSpeedDirection::sdUpload, 18446744073709551615ull, 0),
      "http://127.0.0.1:9/__up?measId=18446744073709551615");
  int64_t Boot = MillisecondsSinceBoot();
  EXPECT_GT(Boot, 0);
  EXPECT_LE(Boot, MillisecondsSinceBoot());
}

// One transfer as the fake link plays it: progress reports (time since the
// start of the transfer, cumulative bytes), then the end.
struct TSpeedScript {
  std::vector<std::pair<int64_t, int64_t>> Reports;
  int64_t EndMs = 0;
  bool Fail = false;
  int64_t ExtraBytes = 0; // bytes the server sends beyond the size asked for
};

// Reports every 100 ms at a steady rate, the last one at EndMs.
TSpeedScript Steady(int64_t EndMs, int64_t BytesPerSecond) {
  TSpeedScript Script;
  Script.EndMs = EndMs;
  // The count is cumulative: 1000 bytes per second gives 100 at 100 ms and 200 at 200 ms. With an
  // EndMs of 9999 the last report falls at 9900, and the clock reaches 9999 only when Play applies
  // EndMs.
  for (int64_t At = 0; At <= EndMs; At += 100)
    Script.Reports.push_back({At, BytesPerSecond * At / 1000});
  return Script;
}

// Noted by Play before the script runs, so a transfer that fails or is aborted is listed too.
struct TRecordedTransfer {
  TSpeedDirection Direction;
  int64_t Size;
  TTestState State;
};

// Plays scripts instead of moving bytes, for the series rules that depend on
// exact durations and on sizes up to 500 MiB.
class TScriptedLink {
public:
  using TScriptFor = std::function<TSpeedScript(TSpeedDirection, int64_t Size)>;

  explicit TScriptedLink(TScriptFor ScriptFor) : FScriptFor(std::move(ScriptFor)) {}

  TSpeedTestOptions Options() {
    TSpeedTestOptions Result;
    Result.BaseUrl = "http://127.0.0.1:9";
    Result.Clock = Clock;
    // The factory keeps a pointer to this link and its transfers a reference, so the link must be
    // declared before the test object that gets these options.
    Result.TransferFactory = [this](TEvent &) { return std::make_unique<TTransfer>(*this); };
    return Result;
  }

  std::shared_ptr<TVirtualSpeedClock> Clock = std::make_shared<TVirtualSpeedClock>();
  // Filled on the test's thread without the mutex, so read it only when no transfer can be
  // running.
  std::vector<TRecordedTransfer> Transfers;
  TSpeedTest *Test = nullptr;
  // While set, a transfer waits here before it plays (for tests that call Run meanwhile).
  std::mutex Mutex;
  std::condition_variable Changed;
  bool Hold = false;
  // Transfers that have entered Play and not yet passed the hold, guarded by Mutex like Hold; a
  // test waits for 1 to know that a run is under way.
  int Waiting = 0;

private:
  class TTransfer : public TSpeedTransfer {
  public:
    explicit TTransfer(TScriptedLink &Link) : FLink(Link) {}
    void Upload(const std::string &, TNullStream &Body, const TTransferProgress &P) override {
      FLink.Play(TSpeedDirection::sdUpload, Body, P);
    }
    void Download(const std::string &, TNullStream &Body, const TTransferProgress &P) override {
      FLink.Play(TSpeedDirection::sdDownload, Body, P);
    }

  private:
    TScriptedLink &FLink;
  };

  // Runs on the test's thread in place of a real transfer: waits out Hold, records the transfer,
  // then steps the clock through the reports. An abort or an error leaves by exception; a plain
  // return means that the transfer completed.
  void Play(TSpeedDirection Direction, TNullStream &Body, const TTransferProgress &Progress) {
    {
      std::unique_lock Lock(Mutex);
      ++Waiting;
      Changed.notify_all();
      Changed.wait(Lock, [this] { return !Hold; });
      --Waiting;
    }
    Transfers.push_back({Direction, Body.Size(), Test ? Test->TestState() : tsIdle});
    TSpeedScript Script = FScriptFor(Direction, Body.Size());
    // Script times count from here, since the clock runs on from one transfer to the next and a
    // direction's time limit spans several of them.
    int64_t Start = Clock->NowMs();
    for (auto [At, Count] : Script.Reports) {
      Clock->Set(Start + At);
      if (Progress(Count))
        throw ESpeedTransferError("aborted by callback");
    }
    Clock->Set(Start + Script.EndMs);
    if (Script.Fail)
      throw ESpeedTransferError("connection refused");
    // A null stream needs only the count, so there is no buffer. With one extra byte the stream
    // ends up larger than the size asked for.
    if (Direction == TSpeedDirection::sdDownload)
      Body.Write(nullptr, Body.Size() + Script.ExtraBytes);
  }

  TScriptFor FScriptFor;
};

struct TRunResult {
  std::vector<TRecordedTransfer> Transfers;
  bool Succeeded = false;
  int SuccessCalls = 0;
  TSpeedItem Upload, Download;
  int Pauses = 0;
  // What reached the sink, in order: "success <upload avg> <download avg> <idle> <p90>"
  // ("-" for a figure not measured) and "failure".
  std::vector<std::string> Reported;
};

std::string SinkFigure(std::optional<double> Value) {
  return Value ? std::to_string(static_cast<int>(*Value)) : "-";
}

// Plays one complete run and returns what the tests look at. The link is declared first and the
// test object lives in an inner block, so its thread is gone before the link's records are copied.
TRunResult RunOnce(TScriptedLink::TScriptFor ScriptFor) {
  TScriptedLink Link(std::move(ScriptFor));
  TRunResult Result;
  TSpeedTestOptions Options = Link.Options();
  // The sink runs on the test's thread, and the test is joined before Reported is read.
  Options.Sink.SpeedTestSucceeded = [&Result](const TSpeedItem &Upload, const TSpeedItem &Download,
                                              std::optional<double> Idle,
                                              std::optional<double> LoadedP90) {
    Result.Reported.push_back("success " + std::to_string(Upload.Avg) + " " +
                              std::to_string(Download.Avg) + " " + SinkFigure(Idle) + " " +
                              SinkFigure(LoadedP90));
  };
  Options.Sink.SpeedTestFailed = [&Result] { Result.Reported.push_back("failure"); };
  {
    TSpeedTest Test(Options);
    Link.Test = &Test;
    Test.OnSuccess = [&Result](TSpeedItem &Upload, TSpeedItem &Download) {
      ++Result.SuccessCalls;
      Result.Upload = Upload;
      Result.Download = Download;
    };
    Test.Run();
    // This deadline is in real time and only guards against a hang; the run itself is timed by the
    // virtual clock.
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Test.FinishedRuns() == 0 && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Test.FinishedRuns(), 1);
    EXPECT_EQ(Test.TestState(), tsIdle);
    Result.Succeeded = Test.LastRunSucceeded();
  }
  Result.Transfers = Link.Transfers;
  Result.Pauses = Link.Clock->Pauses();
  return Result;
}

std::vector<int64_t> Sizes(const TRunResult &Result, TSpeedDirection Direction) {
  std::vector<int64_t> Found;
  for (const TRecordedTransfer &Transfer : Result.Transfers)
    if (Transfer.Direction == Direction)
      Found.push_back(Transfer.Size / MiB);
  return Found;
}

const auto Up = TSpeedDirection::sdUpload;
const auto Down = TSpeedDirection::sdDownload;

// With a report every 100 ms, second 0 ends at 900 bytes and seconds 1 to 9 add 1000 each: 9900 /
// 10 = 990, with a peak of 1000.
TEST(SpeedTest, ATransferOfExactlyTenSecondsEndsTheSeriesAndOneMillisecondLessDoesNot) {
  TRunResult Exact = RunOnce([](TSpeedDirection, int64_t) { return Steady(10000, 1000); });
  EXPECT_TRUE(Exact.Succeeded);
  EXPECT_EQ(Sizes(Exact, Up), std::vector<int64_t>{2});
  EXPECT_EQ(Sizes(Exact, Down), std::vector<int64_t>{2});
  // Seconds 0..9 are counted (second 0 has no report before 100 ms); second 10 is cut.
  EXPECT_EQ(Exact.Upload, (TSpeedItem{1000, 990}));
  EXPECT_EQ(Exact.Download, (TSpeedItem{1000, 990}));
  EXPECT_EQ(Exact.SuccessCalls, 1);
  EXPECT_EQ(Exact.Reported, std::vector<std::string>{"success 990 990 - -"})
      << "once, with the run's figures; no latency probe measured any latency";

  TRunResult Short = RunOnce(
      [](TSpeedDirection, int64_t Size) { return Steady(Size == 2 * MiB ? 9999 : 10000, 1000); });
  EXPECT_TRUE(Short.Succeeded);
  EXPECT_EQ(Sizes(Short, Up), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(Sizes(Short, Down), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(Short.Pauses, 2) << "one pause between the two transfers of each direction";
}

// Sizes double from 2 to 256 MiB, and the next step is 500 instead of 512. Nine transfers leave
// eight pauses in each direction, hence 16. No transfer lasts ten seconds, so it is the size that
// ends the series.
TEST(SpeedTest, AFastLinkEndsWithOneTransferOf500MiBWhateverItsLength) {
  TRunResult Result = RunOnce([](TSpeedDirection, int64_t) { return Steady(5000, 7000); });
  std::vector<int64_t> Expected = {2, 4, 8, 16, 32, 64, 128, 256, 500};
  EXPECT_EQ(Sizes(Result, Up), Expected);
  EXPECT_EQ(Sizes(Result, Down), Expected);
  EXPECT_TRUE(Result.Succeeded);
  EXPECT_EQ(Result.Upload.Max, 7000);
  EXPECT_EQ(Result.Pauses, 16);
}

// All bytes arrive in second 0: 524288000 bytes in 800 ms make 655360000 per second, where a plain
// count for that second would give 524288000.
TEST(SpeedTest, AFinalTransferWithinItsFirstSecondIsMeasuredFromItsLength) {
  TRunResult Result = RunOnce([](TSpeedDirection, int64_t Size) {
    TSpeedScript Script;
    Script.Reports = {{0, 0}, {500, Size / 2}, {800, Size}};
    Script.EndMs = 800;
    return Script;
  });
  EXPECT_EQ(Sizes(Result, Up).back(), 500);
  EXPECT_EQ(Sizes(Result, Down).back(), 500);
  EXPECT_TRUE(Result.Succeeded);
  // 500 MiB in 0.8 s.
  EXPECT_EQ(Result.Upload.Avg, 524288000LL * 1000 / 800);
  EXPECT_EQ(Result.Download.Max, 524288000LL * 1000 / 800);
}

// The upload sizes tell where a series stopped. In the last case six transfers of 9 s take 54 s
// and the pauses of 1 s use up the rest of the 60, so no seventh starts and no transfer has filled
// its window.
TEST(SpeedTest, AStalledOrOverlongDirectionEndsTheRun) {
  struct TCase {
    const char *Name;
    TScriptedLink::TScriptFor ScriptFor;
    bool Succeeded;
    std::vector<int64_t> UploadSizes;
  } Cases[] = {
      // Bytes stop after 2 s; 30 s later the transfer is given up.
      {"stalled",
       [](TSpeedDirection, int64_t) {
         TSpeedScript Script = Steady(2000, 1000);
         // Reports go on with an unchanged count, so the stall has to be found from the bytes and
         // not from silence. The script lasts beyond the 32 s at which the transfer is given up.
         for (int64_t At = 2100; At <= 40000; At += 100)
           Script.Reports.push_back({At, 2000});
         Script.EndMs = 40000;
         return Script;
       },
       false,
       {2}},
      // Four transfers of 9 s and their pauses take 40 s; the fifth, of 30 s, is cut at
      // 60 s with its 10 s window already full, so it is the measurement.
      {"cut at the direction's limit",
       [](TSpeedDirection, int64_t Size) { return Steady(Size < 32 * MiB ? 9000 : 30000, 1000); },
       true,
       {2, 4, 8, 16, 32}},
      {"the limit before the window is full",
       [](TSpeedDirection, int64_t) { return Steady(9000, 1000); },
       false,
       {2, 4, 8, 16, 32, 64}},
  };
  for (const TCase &Case : Cases) {
    TRunResult Result = RunOnce(Case.ScriptFor);
    EXPECT_EQ(Result.Succeeded, Case.Succeeded) << Case.Name;
    EXPECT_EQ(Sizes(Result, Up), Case.UploadSizes) << Case.Name;
  }
}

// Twelve seconds of reports would end a series, but with zero bytes there is nothing to measure
// and the run fails. In the last case the good first transfer does not make up for the error in
// the second.
TEST(SpeedTest, AFailedUploadSkipsTheDownloadAndReportsAFailedRun) {
  struct TCase {
    const char *Name;
    TScriptedLink::TScriptFor ScriptFor;
    std::vector<int64_t> UploadSizes;
  } Cases[] = {
      {"connection error",
       [](TSpeedDirection, int64_t) {
         TSpeedScript Script = Steady(3000, 1000);
         Script.Fail = true;
         return Script;
       },
       {2}},
      {"no bytes counted", [](TSpeedDirection, int64_t) { return Steady(12000, 0); }, {2}},
      {"error on the second transfer",
       [](TSpeedDirection, int64_t Size) {
         TSpeedScript Script = Steady(3000, 1000);
         Script.Fail = Size > 2 * MiB;
         return Script;
       },
       {2, 4}},
  };
  for (const TCase &Case : Cases) {
    TRunResult Result = RunOnce(Case.ScriptFor);
    EXPECT_FALSE(Result.Succeeded) << Case.Name;
    EXPECT_EQ(Sizes(Result, Up), Case.UploadSizes) << Case.Name;
    EXPECT_TRUE(Sizes(Result, Down).empty()) << Case.Name;
    EXPECT_EQ(Result.SuccessCalls, 0) << Case.Name;
    EXPECT_EQ(Result.Reported, std::vector<std::string>{"failure"}) << Case.Name;
  }
}

// Uploads of 3 s go through the whole series; the download then stops at its first transfer over a
// single byte too many, and the run fails despite the good upload.
TEST(SpeedTest, MoreDataThanAskedForFailsTheDirection) {
  TRunResult Result = RunOnce([](TSpeedDirection Direction, int64_t) {
    TSpeedScript Script = Steady(3000, 1000);
    Script.ExtraBytes = Direction == Down ? 1 : 0;
    return Script;
  });
  EXPECT_EQ(Sizes(Result, Up), (std::vector<int64_t>{2, 4, 8, 16, 32, 64, 128, 256, 500}));
  EXPECT_EQ(Sizes(Result, Down), std::vector<int64_t>{2});
  EXPECT_FALSE(Result.Succeeded);
}

TEST(SpeedTest, TheStateFollowsTheDirectionAndReturnsToIdle) {
  TRunResult Result = RunOnce([](TSpeedDirection, int64_t) { return Steady(10000, 1000); });
  ASSERT_EQ(Result.Transfers.size(), 2u);
  EXPECT_EQ(Result.Transfers[0].State, tsUpload);
  EXPECT_EQ(Result.Transfers[1].State, tsDownload);
}

TEST(SpeedTest, ManyRunCallsDuringARunLeadToExactlyOneMoreRun) {
  TScriptedLink Link([](TSpeedDirection, int64_t) { return Steady(10000, 1000); });
  Link.Hold = true;
  TSpeedTest Test(Link.Options());
  Link.Test = &Test;
  Test.Run();
  {
    // The further calls wait until the first transfer is held, so that all five surely fall within
    // a run.
    std::unique_lock Lock(Link.Mutex);
    ASSERT_TRUE(Link.Changed.wait_for(Lock, std::chrono::seconds(5),
                                      [&Link] { return Link.Waiting == 1; }));
  }
  for (int I = 0; I < 5; ++I)
    Test.Run();
  {
    // Changed under the mutex, so a transfer between testing Hold and going to sleep cannot miss
    // the wake-up.
    std::lock_guard Lock(Link.Mutex);
    Link.Hold = false;
  }
  Link.Changed.notify_all();

  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Test.FinishedRuns() < 2 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(Test.FinishedRuns(), 2);
  // A third run would start at once; give it a moment to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Test.FinishedRuns(), 2);
  EXPECT_EQ(Link.Transfers.size(), 4u);
}

TEST(SpeedTest, DestroyingTheTestDuringARunAbortsTheTransfer) {
  TScriptedLink Link([](TSpeedDirection, int64_t) { return Steady(10000, 1000); });
  Link.Hold = true;
  int Successes = 0;
  // Link.Test stays null here, so Play does not ask an object under destruction for its state.
  auto Test = std::make_unique<TSpeedTest>(Link.Options());
  Test->OnSuccess = [&Successes](TSpeedItem &, TSpeedItem &) { ++Successes; };
  Test->Run();
  {
    std::unique_lock Lock(Link.Mutex);
    ASSERT_TRUE(Link.Changed.wait_for(Lock, std::chrono::seconds(5),
                                      [&Link] { return Link.Waiting == 1; }));
  }
  // The destructor has to wait for the transfer held in Play, so another thread must lift the
  // hold. The 50 ms give the destructor time to ask for the abort first; released earlier, the run
  // could simply go on.
  std::thread Release([&Link] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard Lock(Link.Mutex);
    Link.Hold = false;
    Link.Changed.notify_all();
  });
  Test.reset(); // aborts at the transfer's first progress report
  Release.join();
  EXPECT_EQ(Successes, 0);
  EXPECT_EQ(Link.Transfers.size(), 1u) << "the download must not start after an abort";
}
} // namespace
