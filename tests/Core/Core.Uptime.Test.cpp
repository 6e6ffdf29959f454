#include "Core.Uptime.h"

#include "Core.Alerts.h"
#include "Core.DB.h"
#include "Core.Email.h"
#include "Core.Journal.h"
#include "Core.Logger.h"
#include "Core.Main.h"
#include "Core.Settings.h"
#include "IPUtil.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

using namespace std::chrono;

namespace {

// Test builds wait 150 ms, not 3 s, for a database locked by another connection.
const bool ShortBudgetsUptime = ShortBudgetsForTestsOf(__FILE__);

constexpr int Lost = -1;
constexpr int Denied = -2;   // the echo could not be sent: no permission (EPERM)
constexpr int NoRoute = -3;  // the echo could not be sent: no route (ENETUNREACH)
constexpr int NoSocket = -4; // no socket to send it: out of descriptors (EMFILE)
constexpr double MsPerDay = 86400000.0;

// Shared by the scripted pinger and clock: time moves only when they move it.
// Script[c][t] is the answer of target t in cycle c (Lost or a round trip in ms).
// The first ping of a cycle past the script blocks until Release(), so a test sees
// exactly the scripted cycles and then stops the monitor.
struct TScript {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::vector<int>> Cycles;
  system_clock::time_point Base;
  int64_t Steady = 0;
  int64_t WallStepMs = 0; // how far the wall clock has been set away from Base + Steady
  int64_t PingCostMs = 0;
  std::vector<int64_t> WaitAdvance; // per wait; past its end a wait advances by its time-out
  std::vector<int64_t> Waits;       // time-outs the monitor asked for
  std::vector<int64_t> CycleStarts; // steady time of each cycle's first echo
  std::vector<std::string> Pinged;
  int Cycle = -1;
  int Target = 0;
  bool Released = false;
  std::function<void(int Cycle, int Target)> OnPing;

  system_clock::time_point Now() { return Base + milliseconds(Steady + WallStepMs); }
  void Release() {
    std::lock_guard Guard(Lock);
    Released = true;
    Changed.notify_all();
  }
};

class TScriptedPinger : public IUptimePinger {
public:
  explicit TScriptedPinger(TScript &Script) : FScript(Script) {}
  bool Ping(const TUptimeTarget &Target, uint32_t, uint32_t &RoundTrip) override {
    std::unique_lock Guard(FScript.Lock);
    if (FScript.Pinged.empty() || Target.Text == FScript.Pinged.front()) {
      ++FScript.Cycle;
      FScript.Target = 0;
    }
    if (FScript.Pinged.size() < 32)
      FScript.Pinged.push_back(Target.Text);
    int Cycle = FScript.Cycle, Index = FScript.Target++;
    if (Cycle >= static_cast<int>(FScript.Cycles.size())) {
      FScript.Changed.wait(Guard, [&] { return FScript.Released; });
      FSendError = 0; // sent, and the stop came before its reply
      return false;
    }
    if (Index == 0)
      FScript.CycleStarts.push_back(FScript.Steady);
    FScript.Steady += FScript.PingCostMs;
    int Answer = FScript.Cycles[Cycle][Index];
    if (FScript.OnPing) {
      Guard.unlock();
      FScript.OnPing(Cycle, Index);
    }
    FSendError = Answer == Denied     ? EPERM
                 : Answer == NoRoute  ? ENETUNREACH
                 : Answer == NoSocket ? EMFILE
                                      : 0;
    if (Answer < 0)
      return false;
    RoundTrip = static_cast<uint32_t>(Answer);
    return true;
  }
  int LastSendError() override { return FSendError; }

private:
  TScript &FScript;
  int FSendError = 0;
};

class TScriptedClock : public IUptimeClock {
public:
  explicit TScriptedClock(TScript &Script) : FScript(Script) {}
  system_clock::time_point Now() override {
    std::lock_guard Guard(FScript.Lock);
    return FScript.Now();
  }
  int64_t SteadyMs() override {
    std::lock_guard Guard(FScript.Lock);
    return FScript.Steady;
  }
  bool WaitForShutdown(TEvent &Shutdown, int64_t TimeoutMs) override {
    std::lock_guard Guard(FScript.Lock);
    size_t Index = FScript.Waits.size();
    FScript.Waits.push_back(TimeoutMs);
    FScript.Steady += Index < FScript.WaitAdvance.size() ? FScript.WaitAdvance[Index] : TimeoutMs;
    return Shutdown.WaitFor(milliseconds(0)) == TWaitResult::wrSignaled;
  }

private:
  TScript &FScript;
};

// A local time as the wall clock's point.
system_clock::time_point At(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  return LocalTimePoint(Year, Month, Day, Hour, Minute, Second);
}

TDateTime LocalAt(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  return EncodeDateTime({Year, Month, Day, Hour, Minute, Second, 0});
}

// "4 10:00:10 20, 6 10:00:10 20": each family's down periods in order.
const char *const FamilyPeriodsSQL =
    "SELECT group_concat(FAMILY || ' ' || STARTED || ' ' || DURATION, ', ') FROM (SELECT * FROM "
    "FAMILY_DOWNTIME ORDER BY FAMILY, DAY, STARTED)";

struct TUptimeRow {
  std::string Day;
  int Hour;
  int BestPing, PingTotal, DiffTotal, PingCount, LostCount;
};

class UptimeMonitorTest : public ::testing::Test {
protected:
  void SetUp() override {
    char Template[] = "/tmp/vtr-uptime-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    FDir = Template;
    FDb = std::make_unique<TDatabase>(FDir);
    FInterval.store(10);
    FAlerts = std::make_unique<TAlertList>();
    FBuffers = std::make_unique<TAlertBuffers>(*FAlerts);
    FScriptOwner = std::make_unique<TScript>();
    Script().Base = At(2026, 3, 14, 10, 0, 0);
  }
  void TearDown() override {
    Stop();
    FreeAndNil(Logger); // a test that journals and ended early
    FBuffers.reset();
    FAlerts.reset();
    FDb.reset();
    std::filesystem::remove_all(FDir);
  }

  // The journal, stored in the test's database.
  void StartJournal() {
    Logger = new TLogger();
    Logger->SetJournalStore(std::make_unique<TDatabaseJournal>(*FDb));
  }

  // The monitor's options: the interval of FInterval, asked under FIntervalLock, and
  // every measurement to the test's alert buffers.
  TUptimeOptions Options(std::vector<std::string> Targets) {
    TUptimeOptions Result;
    Result.Targets = std::move(Targets);
    Result.PingInterval = [this] {
      std::lock_guard Guard(FIntervalLock);
      return FInterval.load();
    };
    TAlertBuffers &Buffers = *FBuffers;
    Result.Sink.PingAnswered = [&Buffers](int32_t Best) { Buffers.AddSuccessfulPing(Best); };
    Result.Sink.PingLost = [&Buffers] { Buffers.AddFailedPing(); };
    Result.Sink.Downtime = [&Buffers](system_clock::time_point Started, milliseconds Length,
                                      bool Ended) {
      Buffers.CheckDowntime(Started, Length, Ended);
    };
    return Result;
  }
  std::unique_ptr<TUptimeMonitor> NewMonitor(std::vector<std::string> Targets,
                                             std::unique_ptr<IUptimePinger> Pinger = nullptr,
                                             std::unique_ptr<IUptimeClock> Clock = nullptr) {
    return std::make_unique<TUptimeMonitor>(*FDb, Options(std::move(Targets)), std::move(Pinger),
                                            std::move(Clock));
  }

  // Six targets, pinged IPv4 first: the order of Script's columns.
  void Start(std::vector<std::vector<int>> Cycles,
             std::vector<std::string> Targets = {"::1", "127.0.0.1", "127.0.0.2", "::2",
                                                 "127.0.0.3", "::3"}) {
    Script().Cycles = std::move(Cycles);
    FMonitor = NewMonitor(Targets, std::make_unique<TScriptedPinger>(Script()),
                          std::make_unique<TScriptedClock>(Script()));
  }
  // Waits until every scripted cycle has been recorded.
  void WaitForScript() {
    auto Deadline = steady_clock::now() + seconds(5);
    while (FMonitor->Cycles() < static_cast<int64_t>(Script().Cycles.size()) &&
           steady_clock::now() < Deadline)
      std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(FMonitor->Cycles(), static_cast<int64_t>(Script().Cycles.size()));
    // Hang guard: the writer stores the handed rows on its own thread.
    ASSERT_TRUE(FMonitor->Writer().WaitTried(seconds(5)));
  }
  void Stop() {
    if (!FMonitor)
      return;
    FMonitor->Terminate();
    Script().Release();
    FMonitor.reset();
  }

  std::vector<TUptimeRow> UptimeRows() {
    std::vector<TUptimeRow> Rows;
    TLockGuard<TSQLiteDBEx> Guard(*FDb);
    TSQLiteQuery Query(*FDb, "SELECT DAY, HOUR, BEST_PING, PING_TOTAL, DIFF_TOTAL, "
                             "PING_COUNT, LOST_COUNT FROM UPTIME ORDER BY DAY, HOUR");
    while (FDb->Next())
      Rows.push_back({FDb->GetFieldAsString(0), FDb->GetFieldAsInt(1), FDb->GetFieldAsInt(2),
                      FDb->GetFieldAsInt(3), FDb->GetFieldAsInt(4), FDb->GetFieldAsInt(5),
                      FDb->GetFieldAsInt(6)});
    return Rows;
  }
  std::vector<std::string> DowntimeRows() {
    std::vector<std::string> Rows;
    TLockGuard<TSQLiteDBEx> Guard(*FDb);
    TSQLiteQuery Query(*FDb, "SELECT DAY, STARTED, DURATION FROM DOWNTIME ORDER BY DAY, "
                             "STARTED");
    while (FDb->Next())
      Rows.push_back(FDb->GetFieldAsString(0) + " " + FDb->GetFieldAsString(1) + " " +
                     FDb->GetFieldAsString(2));
    return Rows;
  }

  // Alerts mailing to Target; e-mails are caught in FMails instead of being sent.
  void AddAlert(TAlertType Type, int Threshold, const std::string &Target, int Count = 1) {
    auto Alert = std::make_unique<TAlertItem>();
    Alert->SetAlertType(Type);
    Alert->Downtime().SetDowntime(Threshold);
    Alert->PingTime().SetPingTime(Threshold);
    Alert->PingTime().SetCount(Count);
    Alert->SendMail().SetEnabled(true);
    Alert->SendMail().SetTarget(Target);
    TLockGuard<TAlertList> Guard(*FAlerts);
    FAlerts->Add(std::move(Alert));
    FBuffers->SetMailSink([this](std::unique_ptr<TMailMessage> Mail) {
      std::lock_guard Guard(FMailLock);
      FMails.push_back(*Mail);
    });
  }
  std::vector<TMailMessage> Mails() {
    std::lock_guard Guard(FMailLock);
    return FMails;
  }

  std::mutex FMailLock;
  std::vector<TMailMessage> FMails;
  std::string FDir;
  std::unique_ptr<TDatabase> FDb;
  std::recursive_mutex FIntervalLock;
  std::atomic<int> FInterval{10}; // seconds
  std::unique_ptr<TAlertList> FAlerts;
  std::unique_ptr<TAlertBuffers> FBuffers;
  std::unique_ptr<TScript> FScriptOwner;
  TScript &Script() { return *FScriptOwner; }
  std::unique_ptr<TUptimeMonitor> FMonitor;
};

TEST_F(UptimeMonitorTest, OneAnsweringTargetMakesAGoodCycleWithItsTime) {
  Start({{Lost, Lost, Lost, Lost, 37, Lost}});
  WaitForScript();
  EXPECT_EQ(FMonitor->ConnState(), csUp);
  EXPECT_EQ(FMonitor->PingTime(), 37);
  auto Rows = UptimeRows();
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0].Day, "2026-03-14");
  EXPECT_EQ(Rows[0].Hour, 10);
  EXPECT_EQ(Rows[0].BestPing, 37);
  EXPECT_EQ(Rows[0].PingTotal, 37);
  EXPECT_EQ(Rows[0].DiffTotal, 0);
  EXPECT_EQ(Rows[0].PingCount, 1);
  EXPECT_EQ(Rows[0].LostCount, 0);
  // IPv4 targets first, then IPv6, each in configured order.
  std::vector<std::string> Order(Script().Pinged.begin(), Script().Pinged.begin() + 6);
  EXPECT_EQ(Order,
            (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3", "::1", "::2", "::3"}));
}

TEST_F(UptimeMonitorTest, JitterStartsAtZeroAndSpansALoss) {
  Start({
      {40, 25, Lost, Lost, Lost, Lost},     // best 25, first good cycle: jitter 0
      {Lost, Lost, Lost, Lost, Lost, 55},   // |55 - 25| = 30
      {Lost, Lost, Lost, Lost, Lost, Lost}, // lost: FLastTime stays 55
      {20, 21, 22, 23, 24, 25},             // |20 - 55| = 35, not 0
  });
  WaitForScript();
  auto Rows = UptimeRows();
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0].BestPing, 20);
  EXPECT_EQ(Rows[0].PingTotal, 25 + 55 + 20);
  EXPECT_EQ(Rows[0].DiffTotal, 0 + 30 + 35);
  EXPECT_EQ(Rows[0].PingCount, 3);
  EXPECT_EQ(Rows[0].LostCount, 1);
  EXPECT_EQ(FMonitor->PingTime(), 20);
}

TEST_F(UptimeMonitorTest, HourWithLossesOnlyKeepsTheNoReplyMarker) {
  // Cycles at 10:59:40, :50, 11:00:00, :10: two lost in hour 10, then a lost and a
  // good one in hour 11, where the MIN rule lowers the marker.
  Script().Base = At(2026, 3, 14, 10, 59, 40);
  std::vector<int> AllLost(6, Lost);
  Start({AllLost, AllLost, AllLost, {Lost, Lost, 12, Lost, Lost, Lost}});
  WaitForScript();
  auto Rows = UptimeRows();
  ASSERT_EQ(Rows.size(), 2u);
  EXPECT_EQ(Rows[0].Hour, 10);
  EXPECT_EQ(Rows[0].BestPing, NoPingReply);
  EXPECT_EQ(Rows[0].PingTotal, 0);
  EXPECT_EQ(Rows[0].DiffTotal, 0);
  EXPECT_EQ(Rows[0].PingCount, 0);
  EXPECT_EQ(Rows[0].LostCount, 2);
  EXPECT_EQ(Rows[1].Hour, 11);
  EXPECT_EQ(Rows[1].BestPing, 12);
  EXPECT_EQ(Rows[1].PingCount, 1);
  EXPECT_EQ(Rows[1].LostCount, 1);
}

TEST_F(UptimeMonitorTest, ReturningConnectionWritesTheDownPeriod) {
  // Cycles every 10 s from 23:59:45 with 100 ms per echo (600 ms a cycle). A down
  // period begins with its first silent cycle and ends with the end of the first one
  // that is answered. Lost at start (csNone -> csDown at 23:59:45.0), up at
  // 23:59:55.6: that first down period is written too. Down again at 00:00:05.0, up at
  // 00:00:25.6.
  Script().Base = At(2026, 3, 14, 23, 59, 45);
  Script().PingCostMs = 100;
  std::vector<int> AllLost(6, Lost), Good{5, Lost, Lost, Lost, Lost, Lost};
  Start({AllLost});
  WaitForScript();
  EXPECT_EQ(FMonitor->ConnState(), csDown);
  EXPECT_NEAR(FMonitor->ChangeTime(), LocalAt(2026, 3, 14, 23, 59, 45), 1e-9);
  EXPECT_TRUE(DowntimeRows().empty()) << "nothing is written when a down period begins";
  Stop();
  TearDown();
  SetUp();
  Script().Base = At(2026, 3, 14, 23, 59, 45);
  Script().PingCostMs = 100;
  Start({AllLost, Good, AllLost, AllLost, Good});
  WaitForScript();
  EXPECT_EQ(FMonitor->ConnState(), csUp);
  EXPECT_EQ(DowntimeRows(),
            (std::vector<std::string>{"2026-03-14 23:59:45 10", "2026-03-15 00:00:05 20"}));
  EXPECT_NEAR(FMonitor->ChangeTime(), LocalAt(2026, 3, 15, 0, 0, 25) + 600 / MsPerDay, 1e-9);
}

TEST_F(UptimeMonitorTest, DownPeriodStartedBeforeMidnightStaysOnItsDay) {
  Script().Base = At(2026, 3, 14, 23, 59, 40);
  std::vector<int> AllLost(6, Lost), Good{5, Lost, Lost, Lost, Lost, Lost};
  Start({Good, AllLost, AllLost, AllLost, Good});
  WaitForScript();
  EXPECT_EQ(DowntimeRows(), std::vector<std::string>{"2026-03-14 23:59:50 30"});
}

TEST_F(UptimeMonitorTest, SecondDownPeriodInTheSameSecondMovesOneSecondOn) {
  // Waits of 100 ms: down at .1 s (ends at .2 s, 0 s long), down again at .3 s
  // lasting 5 s: same day and start second, so the second goes under the next second.
  Script().WaitAdvance = {100, 100, 100, 5000, 100};
  std::vector<int> AllLost(6, Lost), Good{5, Lost, Lost, Lost, Lost, Lost};
  Start({Good, AllLost, Good, AllLost, AllLost, Good});
  WaitForScript();
  EXPECT_EQ(DowntimeRows(),
            (std::vector<std::string>{"2026-03-14 10:00:00 0", "2026-03-14 10:00:01 5"}));
}

TEST_F(UptimeMonitorTest, DownPeriodStartsWhenTheFirstSilentCycleBegan) {
  // 1 s per echo, six echoes: each cycle lasts 6 s of its 10 s interval. Silent from the
  // cycle that began at 10:00:10 up to the end of the answered one begun at 10:00:20.
  Script().PingCostMs = 1000;
  std::vector<int> AllLost(6, Lost), Good(6, 5);
  Start({Good, AllLost, Good});
  WaitForScript();
  EXPECT_EQ(DowntimeRows(), std::vector<std::string>{"2026-03-14 10:00:10 16"});
  EXPECT_EQ(TSQLiteReader(FDir + "/Vantor.DB").Value(FamilyPeriodsSQL),
            "4 10:00:10 16, 6 10:00:10 16");
}

// The wall clock is set a day forward or an hour back during a 20 s outage: every
// length stays 20 s, the stored start is the wall clock's when it began, and an alert
// with a 10-minute threshold keeps quiet.
TEST_F(UptimeMonitorTest, ClockSetDuringAnOutageChangesNoDuration) {
  struct TCase {
    int64_t StepMs;
    std::string MarkLast; // the running period's mark after the step: last cycle, length
  } Cases[] = {
      {86400000,
       std::to_string(
           duration_cast<seconds>(At(2026, 3, 15, 10, 0, 20).time_since_epoch()).count()) +
           " 10"},
      {-3600000, std::to_string(
                     duration_cast<seconds>(At(2026, 3, 14, 9, 0, 20).time_since_epoch()).count()) +
                     " 10"},
  };
  for (const TCase &C : Cases) {
    TearDown();
    SetUp();
    FMails.clear();
    AddAlert(atDowntime, 600, "ten-minutes@example.org");
    AddAlert(atDowntime, 19, "shorter@example.org");
    std::string Mark;
    Script().OnPing = [&](int Cycle, int Target) {
      if (Cycle == 2 && Target == 0) {
        std::lock_guard Guard(Script().Lock);
        Script().WallStepMs = C.StepMs;
      }
      if (Cycle == 3 && Target == 0) {
        // The writer stores the rows of cycle 2 on its own thread (hang guard).
        EXPECT_TRUE(FMonitor->Writer().WaitTried(seconds(5)));
        Mark = TSQLiteReader(FDir + "/Vantor.DB")
                   .Value("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'uptime.down'");
      }
    };
    std::vector<int> AllLost(6, Lost), Good(6, 5);
    Start({Good, AllLost, AllLost, Good});
    WaitForScript();
    EXPECT_EQ(DowntimeRows(), std::vector<std::string>{"2026-03-14 10:00:10 20"}) << C.StepMs;
    EXPECT_EQ(TSQLiteReader(FDir + "/Vantor.DB").Value(FamilyPeriodsSQL),
              "4 10:00:10 20, 6 10:00:10 20")
        << C.StepMs;
    const std::string Began = std::to_string(
        duration_cast<seconds>(At(2026, 3, 14, 10, 0, 10).time_since_epoch()).count());
    EXPECT_EQ(Mark, Began + " " + C.MarkLast) << C.StepMs;
    auto Sent = Mails();
    ASSERT_EQ(Sent.size(), 1u) << C.StepMs;
    EXPECT_EQ(Sent[0].Target, "shorter@example.org");
    std::string Body;
    for (const auto &Line : Sent[0].Body)
      Body += Line + "\n";
    EXPECT_NE(Body.find("20 seconds"), std::string::npos) << Body;
  }
}

// TZ for the life of the object.
class TTimeZone {
public:
  explicit TTimeZone(const char *Zone) {
    if (const char *Old = std::getenv("TZ"))
      FOld = Old;
    FHad = std::getenv("TZ") != nullptr;
    ::setenv("TZ", Zone, 1);
    ::tzset();
  }
  ~TTimeZone() {
    if (FHad)
      ::setenv("TZ", FOld.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  TTimeZone(const TTimeZone &) = delete;
  TTimeZone &operator=(const TTimeZone &) = delete;

private:
  std::string FOld;
  bool FHad = false;
};

// Berlin, 25 October 2026: 03:00 CEST becomes 02:00 CET, so 02:00-02:59 comes twice.
// A cycle every 5 min from 02:30 CEST; one silent cycle at 02:55 in each pass.
TEST_F(UptimeMonitorTest, RepeatedAutumnHourKeepsBothDownPeriods) {
  TTimeZone Berlin("Europe/Berlin");
  FInterval.store(300);
  Script().Base = system_clock::from_time_t(1792888200); // 2026-10-25 00:30:00 UTC
  std::vector<int> AllLost(6, Lost), Good(6, 5);
  std::vector<std::vector<int>> Cycles(19, Good);
  Cycles[5] = Cycles[17] = AllLost; // 00:55 UTC (02:55 CEST) and 01:55 UTC (02:55 CET)
  Start(Cycles);
  WaitForScript();
  EXPECT_EQ(DowntimeRows(),
            (std::vector<std::string>{"2026-10-25 02:55:00 300", "2026-10-25 02:55:01 300"}));
  EXPECT_EQ(TSQLiteReader(FDir + "/Vantor.DB").Value(FamilyPeriodsSQL),
            "4 02:55:00 300, 4 02:55:01 300, 6 02:55:00 300, 6 02:55:01 300");
  // The hourly counters of both passes share the one row of hour 2.
  auto Rows = UptimeRows();
  ASSERT_EQ(Rows.size(), 2u);
  EXPECT_EQ(Rows[0].Hour, 2);
  EXPECT_EQ(Rows[0].PingCount, 16);
  EXPECT_EQ(Rows[0].LostCount, 2);
  EXPECT_EQ(Rows[1].Hour, 3);
  EXPECT_EQ(Rows[1].PingCount, 1);
  EXPECT_EQ(TSQLiteReader(FDir + "/Vantor.DB")
                .Value("SELECT ANSWERED || ' ' || LOST FROM LATENCY WHERE HOUR = 2 AND TARGET = "
                       "'127.0.0.1'"),
            "16 2")
      << "and so do the echoes of each target";
  Stop(); // while TZ is still Berlin's
}

TEST_F(UptimeMonitorTest, TakenStartsMoveOnWithinTheirDayThenAddUp) {
  struct TCase {
    int Hour, Minute, Second;
    int Periods;         // of 5 s each, all starting in the same second
    size_t Rows;         // rows stored
    std::string Longest; // the start row's duration
  } Cases[] = {
      {10, 0, 0, 3, 3, "5"},    // 10:00:00, :01, :02
      {10, 0, 0, 63, 61, "15"}, // a minute of seconds taken, the rest add up
      {23, 59, 58, 4, 2, "15"}, // 23:59:58, :59; no row of this day after midnight
  };
  for (const TCase &C : Cases) {
    TearDown();
    SetUp();
    const auto Began = At(2026, 3, 14, C.Hour, C.Minute, C.Second);
    {
      TLockGuard<TSQLiteDBEx> Guard(*FDb);
      for (int Index = 0; Index < C.Periods; ++Index)
        InsertDownPeriod(*FDb, 0, Began, 5);
    }
    TSQLiteReader Reader(FDir + "/Vantor.DB");
    EXPECT_EQ(Reader.Value("SELECT COUNT(*) FROM DOWNTIME WHERE DAY = '2026-03-14'"),
              std::to_string(C.Rows))
        << C.Periods;
    EXPECT_EQ(Reader.Value("SELECT COUNT(*) FROM DOWNTIME"), std::to_string(C.Rows));
    EXPECT_EQ(Reader.Value("SELECT TOTAL(DURATION) FROM DOWNTIME"),
              std::to_string(5 * C.Periods) + ".0");
    EXPECT_EQ(Reader.Value("SELECT DURATION FROM DOWNTIME ORDER BY STARTED LIMIT 1"), C.Longest);
  }
}

TEST_F(UptimeMonitorTest, DowntimeAlertNeedsADownPeriodLongerThanItsThreshold) {
  // Down from 10:00:10 to 10:00:30: exactly 20 s.
  AddAlert(atDowntime, 20, "equal@example.org");
  AddAlert(atDowntime, 19, "shorter@example.org");
  AddAlert(atPingTime, 1000, "ping@example.org");
  std::vector<int> AllLost(6, Lost), Good{5, Lost, Lost, Lost, Lost, Lost};
  Start({Good, AllLost, AllLost, Good});
  WaitForScript();
  auto Sent = Mails();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Target, "shorter@example.org");
  EXPECT_NE(Sent[0].Subject.find("Downtime alert"), std::string::npos) << Sent[0].Subject;
  std::string Body;
  for (const auto &Line : Sent[0].Body)
    Body += Line + "\n";
  EXPECT_NE(Body.find("20 seconds"), std::string::npos) << Body;
  EXPECT_NE(Body.find("Ping failed"), std::string::npos) << Body;
}

// What the sink hears, in the order the cycles give it: each cycle's answer, then the
// down period's length so far, and at its end the whole length.
TEST_F(UptimeMonitorTest, EachCycleReachesTheSinkInOrder) {
  std::mutex Lock;
  std::vector<std::string> Heard;
  auto Hear = [&](std::string Text) {
    std::lock_guard Guard(Lock);
    Heard.push_back(std::move(Text));
  };
  TUptimeOptions Chosen = Options({"::1", "127.0.0.1", "127.0.0.2", "::2", "127.0.0.3", "::3"});
  Chosen.Sink.PingAnswered = [&](int32_t Best) { Hear("answered " + std::to_string(Best)); };
  Chosen.Sink.PingLost = [&] { Hear("lost"); };
  Chosen.Sink.Downtime = [&](system_clock::time_point Started, milliseconds Length, bool Ended) {
    Hear(std::string(Ended ? "ended " : "down ") +
         std::to_string(duration_cast<milliseconds>(Started - Script().Base).count()) + " " +
         std::to_string(Length.count()));
  };
  std::vector<int> AllLost(6, Lost), Good{7, 5, Lost, Lost, Lost, Lost};
  Script().Cycles = {Good, AllLost, AllLost, Good};
  FMonitor = std::make_unique<TUptimeMonitor>(*FDb, std::move(Chosen),
                                              std::make_unique<TScriptedPinger>(Script()),
                                              std::make_unique<TScriptedClock>(Script()));
  WaitForScript();
  Stop();
  // The scripted cycles; a cycle the stop cut short may follow them.
  ASSERT_GE(Heard.size(), 7u);
  Heard.resize(7);
  EXPECT_EQ(Heard,
            (std::vector<std::string>{"answered 5", "lost", "down 10000 0", "lost",
                                      "down 10000 10000", "answered 5", "ended 10000 20000"}));
}

TEST_F(UptimeMonitorTest, EveryCycleFeedsTheAlertBuffers) {
  // A ping-time alert over two results above 30 ms sees each cycle's best time.
  AddAlert(atPingTime, 30, "ping@example.org", 2);
  size_t Before = FBuffers->PingBufferCount();
  std::vector<int> AllLost(6, Lost);
  Start({{50, 45, Lost, Lost, Lost, Lost},
         AllLost,
         {Lost, 40, Lost, Lost, 60, Lost},
         {35, Lost, Lost, Lost, Lost, Lost}});
  WaitForScript();
  EXPECT_EQ(FBuffers->PingBufferCount(), Before + 4);
  // 45, lost, 40, 35: only the last two are two qualifying results in a row.
  auto Sent = Mails();
  ASSERT_EQ(Sent.size(), 1u);
  std::string Body;
  for (const auto &Line : Sent[0].Body)
    Body += Line + "\n";
  EXPECT_NE(Body.find("40 ms"), std::string::npos) << Body;
  EXPECT_NE(Body.find("35 ms"), std::string::npos) << Body;
}

TEST_F(UptimeMonitorTest, TerminationMidCycleSkipsTheRestAndStillRecords) {
  struct TCase {
    std::vector<int> Answers;
    int BestPing, PingCount, LostCount;
  } Cases[] = {
      {{Lost, Lost, 9, 9, 9, 9}, NoPingReply, 0, 1}, // nothing answered before the stop
      {{14, Lost, 9, 9, 9, 9}, 14, 1, 0},            // the first answer counts
  };
  for (const auto &C : Cases) {
    TearDown();
    SetUp();
    std::atomic<TUptimeMonitor *> Running{nullptr};
    Script().OnPing = [&Running](int, int Target) {
      if (Target != 1)
        return;
      while (!Running.load())
        std::this_thread::yield();
      Running.load()->Terminate();
    };
    Start({C.Answers});
    Running.store(FMonitor.get());
    auto Deadline = steady_clock::now() + seconds(5);
    while (!FMonitor->Finished() && steady_clock::now() < Deadline)
      std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(FMonitor->Finished()) << "the body ends by itself after the stop";
    FMonitor.reset();
    auto Rows = UptimeRows();
    ASSERT_EQ(Rows.size(), 1u) << C.Answers[0];
    EXPECT_EQ(Rows[0].BestPing, C.BestPing) << C.Answers[0];
    EXPECT_EQ(Rows[0].PingCount, C.PingCount) << C.Answers[0];
    EXPECT_EQ(Rows[0].LostCount, C.LostCount) << C.Answers[0];
    EXPECT_EQ(Script().Pinged.size(), 2u) << "echoes after the stop";
  }
}

TEST_F(UptimeMonitorTest, CyclesKeepTheIntervalGridAndOverrunsStartAtOnce) {
  // 10 s interval, 6 x 100 ms echoes: waits of 9.4 s keep starts on 0, 10, 20 s.
  Script().PingCostMs = 100;
  std::vector<int> Good{5, 5, 5, 5, 5, 5};
  Start({Good, Good, Good});
  WaitForScript();
  EXPECT_EQ(Script().CycleStarts, (std::vector<int64_t>{0, 10000, 20000}));
  EXPECT_EQ(Script().Waits, (std::vector<int64_t>{9400, 9400, 9400}));
  Stop();

  // 1 s interval, 6 x 400 ms echoes: no wait at all.
  TearDown();
  SetUp();
  FInterval.store(1);
  Script().PingCostMs = 400;
  Start({Good, Good, Good});
  WaitForScript();
  EXPECT_TRUE(Script().Waits.empty());
  EXPECT_EQ(Script().CycleStarts, (std::vector<int64_t>{0, 2400, 4800}));
}

TEST_F(UptimeMonitorTest, PingsThatCannotBeSentAreNotStoredAndRetriedAfterAMinute) {
  std::string ProblemMeanwhile;
  // The monitor may reach its third cycle before Start has handed it to the test.
  std::atomic<TUptimeMonitor *> Running{nullptr};
  Script().OnPing = [&](int Cycle, int Target) {
    if (Cycle != 2 || Target != 0)
      return;
    while (!Running.load())
      std::this_thread::yield();
    ProblemMeanwhile = Running.load()->Problem();
  };
  const int D = Denied, R = NoRoute;
  Start({{D, D, D, D, D, D},
         {D, D, D, D, D, D},
         {Lost, 5, Lost, R, R, R},      // IPv6 has no route; IPv4 decides
         {Lost, Lost, Lost, R, R, R}}); // a real loss
  Running.store(FMonitor.get());
  auto Deadline = steady_clock::now() + seconds(5);
  while (FMonitor->Cycles() < 2 && steady_clock::now() < Deadline)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(FMonitor->Cycles(), 2);
  ASSERT_TRUE(FMonitor->Writer().WaitTried(seconds(5))); // hang guard
  EXPECT_EQ(ProblemMeanwhile.rfind("Cannot send pings: Operation not permitted. Set "
                                   "net.ipv4.ping_group_range",
                                   0),
            0u)
      << ProblemMeanwhile;
  EXPECT_EQ(FMonitor->Problem(), "");
  EXPECT_EQ(FMonitor->ConnState(), csDown);
  auto Rows = UptimeRows();
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0].PingCount, 1);
  EXPECT_EQ(Rows[0].LostCount, 1);
  Stop();
  ASSERT_GE(Script().Waits.size(), 2u);
  EXPECT_EQ(Script().Waits[0], TUptimeMonitor::CannotPingRetryMs);
  EXPECT_EQ(Script().Waits[1], TUptimeMonitor::CannotPingRetryMs);
}

TEST_F(UptimeMonitorTest, TargetThatIsNoAddressFailsTheStart) {
  EXPECT_THROW(TUptimeMonitor Monitor(*FDb, Options({})), std::invalid_argument);
  for (const char *Bad : {"one.one.one.one", "1.1.1", "fe80::1%eth0", ""}) {
    try {
      TUptimeMonitor Monitor(*FDb, Options({"127.0.0.1", Bad}));
      ADD_FAILURE() << Bad;
    } catch (const std::invalid_argument &E) {
      EXPECT_NE(std::string(E.what()).find(std::string("\"") + Bad + "\""), std::string::npos)
          << E.what();
    }
  }
}

TEST_F(UptimeMonitorTest, RealEchoesToLoopbackFillUptime) {
  in_addr Loopback{htonl(INADDR_LOOPBACK)};
  uint32_t RoundTrip;
  if (!PingIPv4(Loopback, 1000, RoundTrip))
    GTEST_SKIP() << "no ICMP socket allowed for this user";
  FMonitor = NewMonitor({"127.0.0.1", "::1"});
  auto Deadline = steady_clock::now() + seconds(5);
  while (FMonitor->Cycles() < 1 && steady_clock::now() < Deadline)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(FMonitor->ConnState(), csUp);
  EXPECT_LT(FMonitor->PingTime(), 1000);
  FMonitor.reset();
  auto Rows = UptimeRows();
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0].PingCount, 1);
  EXPECT_EQ(Rows[0].LostCount, 0);
}

TEST_F(UptimeMonitorTest, SettingsCreateAndRetireTheMonitor) {
  TSettings Local(*FDb);
  TUptimeMonitor *Running = nullptr;
  Local.SetWorkerSwitch([&](TSettings &Settings) {
    Settings.ApplyWorker(Running, Settings.UptimeEnabled(),
                         [this] { return NewMonitor({"127.0.0.1"}).release(); });
  });
  Local.SetUptimeEnabled(true);
  Local.ApplyCommonParams();
  ASSERT_NE(Running, nullptr);
  TUptimeMonitor *First = Running;
  Local.ApplyCommonParams(); // unchanged values leave it running
  EXPECT_EQ(Running, First);

  auto Begin = steady_clock::now();
  Local.SetUptimeEnabled(false);
  Local.ApplyCommonParams();
  EXPECT_EQ(Running, nullptr);
  // A hang guard, below the interval of 10 s that a stop without its event would wait.
  EXPECT_LT(steady_clock::now() - Begin, seconds(5));
}

TEST_F(UptimeMonitorTest, CycleBegunAfterTheStopIsNotStored) {
  {
    // The first cycle waits for the interval behind this lock; the stop comes first.
    std::lock_guard Guard(FIntervalLock);
    Start({});
    FMonitor->Terminate();
  }
  auto Deadline = steady_clock::now() + seconds(5);
  while (!FMonitor->Finished() && steady_clock::now() < Deadline)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(FMonitor->Cycles(), 0);
  EXPECT_TRUE(Script().Pinged.empty());
  Stop();
  EXPECT_TRUE(UptimeRows().empty());
  EXPECT_TRUE(DowntimeRows().empty());
}

TEST_F(UptimeMonitorTest, DownPeriodRunningAtStopIsStoredWithItsDurationSoFar) {
  // Down from 10:00:10; the stop comes in the cycle of 10:00:30.
  std::vector<int> AllLost(6, Lost), Good{5, Lost, Lost, Lost, Lost, Lost};
  Start({Good, AllLost, AllLost});
  WaitForScript();
  EXPECT_TRUE(DowntimeRows().empty());
  EXPECT_FALSE(TSQLiteReader(FDir + "/Vantor.DB")
                   .Value("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'uptime.down'")
                   .empty())
      << "a running down period is on record";
  Stop();
  EXPECT_EQ(DowntimeRows(), std::vector<std::string>{"2026-03-14 10:00:10 20"});
  EXPECT_EQ(TSQLiteReader(FDir + "/Vantor.DB").Value("SELECT COUNT(*) FROM CONFIG"), "0");
}

// Marks of this release carry the length the steady clock measured, which holds when
// the clock was set back during the period; one of an earlier release has the span.
TEST_F(UptimeMonitorTest, DownPeriodOfAnAgentThatEndedIsRecoveredAtStart) {
  const auto Began = At(2026, 3, 14, 9, 58, 0);
  const auto Seconds = duration_cast<seconds>(Began.time_since_epoch()).count();
  struct TCase {
    int64_t LastOffset;
    std::string Length; // empty: a mark without one
    std::string Stored;
  } Cases[] = {
      {95, "", "95"},      // earlier release
      {-3505, "", "0"},    // earlier release, clock set back an hour: the span is unknown
      {95, "95", "95"},    // this release
      {-3505, "95", "95"}, // clock set back an hour during the period, then a crash
  };
  for (const TCase &C : Cases) {
    TearDown();
    SetUp();
    {
      TLockGuard<TSQLiteDBEx> Guard(*FDb);
      FDb->ExecSQL("INSERT INTO CONFIG VALUES ('uptime.down', '" + std::to_string(Seconds) + " " +
                   std::to_string(Seconds + C.LastOffset) +
                   (C.Length.empty() ? "" : " " + C.Length) + "')");
    }
    Start({{5, Lost, Lost, Lost, Lost, Lost}});
    WaitForScript();
    EXPECT_EQ(DowntimeRows(), std::vector<std::string>{"2026-03-14 09:58:00 " + C.Stored})
        << C.LastOffset << " " << C.Length;
  }
  // Only the IPv6 targets stay silent: their family's running period is what is on record.
  EXPECT_EQ(TSQLiteReader(FDir + "/Vantor.DB").Value("SELECT group_concat(PARAM_NAME) FROM CONFIG"),
            "uptime.down.ipv6");
}

// A mark that cannot be read is cleared with a word in the journal, the line's and a
// family's alike.
TEST_F(UptimeMonitorTest, UnreadableMarksAreClearedWithAJournalLine) {
  StartJournal();
  {
    TLockGuard<TSQLiteDBEx> Guard(*FDb);
    FDb->ExecSQL("INSERT INTO CONFIG VALUES ('uptime.down', 'soon'), "
                 "('uptime.down.ipv6', '1767225600 1767225660 -5')");
  }
  Start({std::vector<int>(6, 5)});
  WaitForScript();
  Stop();
  FreeAndNil(Logger); // stores what it holds
  TSQLiteReader Reader(FDir + "/Vantor.DB");
  EXPECT_EQ(Reader.Value("SELECT COUNT(*) FROM CONFIG"), "0");
  EXPECT_EQ(Reader.Value("SELECT group_concat(MESSAGE_TEXT, '|') FROM (SELECT MESSAGE_TEXT FROM "
                         "EVENT WHERE MESSAGE_TEXT LIKE 'Ignored%' ORDER BY ID)"),
            "Ignored an unreadable record of a running period without IPv6 connectivity: "
            "\"1767225600 1767225660 -5\"|Ignored an unreadable record of a running down period: "
            "\"soon\"");
  EXPECT_EQ(DowntimeRows(), std::vector<std::string>{"2026-03-14 10:00:10 0"})
      << "only the cycle cut short by the stop, nothing from the marks";
}

// A family's period cut short by a crash comes back at start; one still running at stop is
// stored, and no mark is left behind.
TEST_F(UptimeMonitorTest, FamilyDownPeriodOfAnAgentThatEndedIsRecoveredAtStart) {
  const auto Seconds = duration_cast<seconds>(At(2026, 3, 14, 9, 58, 0).time_since_epoch()).count();
  {
    TLockGuard<TSQLiteDBEx> Guard(*FDb);
    FDb->ExecSQL("INSERT INTO CONFIG VALUES ('uptime.down.ipv6', '" + std::to_string(Seconds) +
                 " " + std::to_string(Seconds + 42) + "')");
  }
  std::vector<int> V6Silent{5, 5, 5, Lost, Lost, Lost};
  Start({V6Silent, V6Silent});
  WaitForScript();
  TSQLiteReader Reader(FDir + "/Vantor.DB");
  auto Periods = [&] {
    return Reader.Value("SELECT group_concat(FAMILY || ' ' || DAY || ' ' || STARTED || ' ' || "
                        "DURATION, ', ') FROM FAMILY_DOWNTIME WHERE FAMILY = 6");
  };
  EXPECT_EQ(Periods(), "6 2026-03-14 09:58:00 42");
  EXPECT_EQ(
      Reader.Value("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'uptime.down.ipv6'"),
      std::to_string(duration_cast<seconds>(At(2026, 3, 14, 10, 0, 0).time_since_epoch()).count()) +
          " " +
          std::to_string(
              duration_cast<seconds>(At(2026, 3, 14, 10, 0, 10).time_since_epoch()).count()) +
          " 10")
      << "the new period, from its first silent cycle to the last, and its length";
  Stop();
  EXPECT_EQ(Periods(), "6 2026-03-14 09:58:00 42, 6 2026-03-14 10:00:00 20");
  EXPECT_EQ(Reader.Value("SELECT COUNT(*) FROM CONFIG"), "0");
}

// An echo without a socket (the process is out of descriptors) is no loss: a cycle without
// one socket is not stored, and one where another target answered counts only that answer.
TEST_F(UptimeMonitorTest, EchoesWithoutASocketAreNotMeasured) {
  std::string ProblemMeanwhile;
  std::atomic<TUptimeMonitor *> Running{nullptr};
  Script().OnPing = [&](int Cycle, int Target) {
    if (Cycle != 3 || Target != 0)
      return;
    while (!Running.load())
      std::this_thread::yield();
    ProblemMeanwhile = Running.load()->Problem();
  };
  StartJournal();
  const int N = NoSocket;
  std::vector<int> NoneOpen(6, N);
  // Three tries a minute apart without a socket, then one with a single target's.
  Start({NoneOpen, NoneOpen, NoneOpen, {Lost, 7, N, N, N, N}});
  Running.store(FMonitor.get());
  auto Deadline = steady_clock::now() + seconds(5); // hang guard
  while (FMonitor->Cycles() < 1 && steady_clock::now() < Deadline)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(FMonitor->Cycles(), 1);
  EXPECT_EQ(ProblemMeanwhile.rfind("Cannot open a ping socket: Too many open files. The agent is "
                                   "out of file descriptors or memory",
                                   0),
            0u)
      << ProblemMeanwhile;
  ASSERT_TRUE(FMonitor->Writer().WaitTried(seconds(5))); // hang guard
  auto Rows = UptimeRows();
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0].PingCount, 1);
  EXPECT_EQ(Rows[0].LostCount, 0);
  EXPECT_TRUE(DowntimeRows().empty());
  TSQLiteReader Reader(FDir + "/Vantor.DB");
  EXPECT_EQ(Reader.Value("SELECT group_concat(TARGET || ' ' || ANSWERED || ' ' || LOST) FROM "
                         "LATENCY"),
            "127.0.0.1 0 1,127.0.0.2 1 0")
      << "the targets without a socket have no row";
  Stop();
  Logger->Flush();
  FreeAndNil(Logger);
  EXPECT_EQ(Script().Waits.front(), TUptimeMonitor::CannotPingRetryMs);
  TSQLiteReader Journal(FDir + "/Vantor.DB");
  EXPECT_EQ(Journal.Value("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE 'Cannot open a ping "
                          "socket: Too many open files.%'"),
            "1")
      << "one line for the three tries";
}

// Every descriptor number below the soft limit taken, as a flood of connections leaves
// the agent; released (and the limit restored) by Release or at the end.
class TNoFreeDescriptor {
public:
  TNoFreeDescriptor() {
    ::getrlimit(RLIMIT_NOFILE, &FSaved);
    int Highest = 2;
    for (const auto &Entry : std::filesystem::directory_iterator("/proc/self/fd"))
      Highest = std::max(Highest, std::atoi(Entry.path().filename().c_str()));
    rlimit Tight = FSaved;
    Tight.rlim_cur = static_cast<rlim_t>(Highest + 1);
    ::setrlimit(RLIMIT_NOFILE, &Tight);
    for (int Fd; (Fd = ::dup(0)) >= 0;)
      FTaken.push_back(Fd);
  }
  ~TNoFreeDescriptor() { Release(); }
  void Release() {
    for (int Fd : FTaken)
      ::close(Fd);
    FTaken.clear();
    ::setrlimit(RLIMIT_NOFILE, &FSaved);
  }

private:
  rlimit FSaved{};
  std::vector<int> FTaken;
};

TEST_F(UptimeMonitorTest, RealEchoesWithoutAFreeDescriptorAreNotMeasured) {
  in_addr Loopback{htonl(INADDR_LOOPBACK)};
  uint32_t RoundTrip;
  if (!PingIPv4(Loopback, 1000, RoundTrip))
    GTEST_SKIP() << "no ICMP socket allowed for this user";
  FInterval.store(1);
  auto Deadline = steady_clock::now() + seconds(5); // hang guard
  // A first monitor's cycle, so that the sanitizers' checks of its calls are cached: on a
  // miss they need a descriptor of their own.
  FMonitor = NewMonitor({"127.0.0.1"}, nullptr, std::make_unique<TScriptedClock>(Script()));
  while (FMonitor->Cycles() < 1 && steady_clock::now() < Deadline)
    std::this_thread::sleep_for(milliseconds(1));
  FMonitor.reset();
  // Good and lost cycles over every hour: the scripted clock runs through hours here.
  auto Totals = [this] {
    int Good = 0, Lost = 0;
    for (const TUptimeRow &Row : UptimeRows()) {
      Good += Row.PingCount;
      Lost += Row.LostCount;
    }
    return std::pair(Good, Lost);
  };
  const int Before = Totals().first;
  ASSERT_GE(Before, 1);
  std::optional<TNoFreeDescriptor> Full;
  {
    // The first cycle waits behind this lock until every descriptor is taken.
    std::lock_guard Guard(FIntervalLock);
    FMonitor = NewMonitor({"127.0.0.1"}, nullptr, std::make_unique<TScriptedClock>(Script()));
    Full.emplace();
  }
  while (FMonitor->Problem().empty() && steady_clock::now() < Deadline)
    std::this_thread::sleep_for(milliseconds(1));
  const std::string Problem = FMonitor->Problem();
  const int64_t CyclesMeanwhile = FMonitor->Cycles();
  Full->Release();
  EXPECT_EQ(Problem.rfind("Cannot open a ping socket: Too many open files", 0), 0u) << Problem;
  EXPECT_EQ(CyclesMeanwhile, 0);
  // The next try (at once on the scripted clock) opens the socket and keeps it.
  while (FMonitor->Cycles() < 3 && steady_clock::now() < Deadline)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_GE(FMonitor->Cycles(), 3);
  EXPECT_EQ(FMonitor->Problem(), "");
  Stop();
  EXPECT_GE(Totals().first, Before + 3);
  EXPECT_EQ(Totals().second, 0);
  EXPECT_TRUE(DowntimeRows().empty());
}

TEST_F(UptimeMonitorTest, CyclesOfALockedDatabaseAreWrittenWhenItIsFree) {
  sqlite3 *Other = nullptr;
  ASSERT_EQ(sqlite3_open((FDir + "/Vantor.DB").c_str(), &Other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(Other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<size_t> PendingAtRelease{0};
  Script().OnPing = [&](int Cycle, int Target) {
    if (Cycle != 3 || Target != 0)
      return;
    PendingAtRelease.store(FMonitor->PendingRows());
    sqlite3_exec(Other, "COMMIT", nullptr, nullptr, nullptr);
  };
  std::vector<int> AllLost(6, Lost), Good{5, Lost, Lost, Lost, Lost, Lost};
  Start({Good, AllLost, Good, Good});
  WaitForScript();
  sqlite3_close(Other);
  // Good, lost with the down-period record, good with the down period.
  EXPECT_EQ(PendingAtRelease.load(), 5u);
  EXPECT_EQ(FMonitor->PendingRows(), 0u);
  auto Rows = UptimeRows();
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0].PingCount, 3);
  EXPECT_EQ(Rows[0].LostCount, 1);
  EXPECT_EQ(DowntimeRows(), std::vector<std::string>{"2026-03-14 10:00:10 10"});
}

} // namespace
