// The measuring workers as the settings' worker switch creates and retires them, on a
// real database; every target is on loopback.
#include "Core.Workers.h"

#include "Core.DB.h"
#include "Core.PendingWrites.h"
#include "Core.Settings.h"
#include "Core.Speed.h"
#include "Core.Uptime.h"
#include "General.SQLiteDB.h"
#include "TempJournal.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

class MeasuringWorkers : public ::testing::Test {
protected:
  MeasuringWorkers() {
    TMeasuringWorkers::TOptions Options;
    Options.UptimeTargets = {"127.0.0.1"};
    Options.SpeedTestUrl = "http://127.0.0.1:9";
    Options.Clock = [this] { return ClockNow; };
    Workers = std::make_unique<TMeasuringWorkers>(Journal.Db(), Writes, std::move(Options));
    Settings.SetWorkerSwitch([this](TSettings &Switched) { Workers->Switch(Switched); });
    Settings.LoadCommonParams();
  }
  ~MeasuringWorkers() override {
    Switch(false, false);
    Workers.reset();
  }
  void Switch(bool Uptime, bool Speed, int PingInterval = TSettings::DefaultPingInterval) {
    TLockGuard<TSettings> Guard(Settings);
    Settings.SetUptimeEnabled(Uptime);
    Settings.SetSpeedEnabled(Speed);
    Settings.SetPingInterval(PingInterval);
    Settings.ApplyCommonParams();
  }
  // The rows of PING_SCHEDULE: "time interval started", one a line.
  std::string ScheduleRows() {
    TDatabase &Db = Journal.Db();
    TLockGuard<TSQLiteDBEx> Guard(Db);
    TSQLiteQuery Query(Db, "SELECT * FROM PING_SCHEDULE ORDER BY TIMESTAMP");
    std::string Rows;
    while (Db.Next())
      Rows += Db.GetFieldByNameAsString("TIMESTAMP") + " " +
              Db.GetFieldByNameAsString("PING_INTERVAL") + " " +
              Db.GetFieldByNameAsString("STARTED") + "\n";
    Query.Free();
    return Rows;
  }

  TDateTime ClockNow = ParseDateTimeText("2026-11-20 06:39:00");

  TTempJournal Journal;
  TPendingWrites Writes{Journal.Db()};
  TSettings Settings{Journal.Db()};
  std::unique_ptr<TMeasuringWorkers> Workers;
};

} // namespace

TEST_F(MeasuringWorkers, FollowTheSettingsAndKeepAWorkerThatStaysOn) {
  struct {
    bool Uptime, Speed;
  } Steps[] = {{true, false}, {true, true}, {false, true}, {false, false}, {true, true}};
  TUptimeMonitor *Monitor = nullptr;
  TSpeedTest *Test = nullptr;
  for (const auto &Step : Steps) {
    Switch(Step.Uptime, Step.Speed);
    TLockGuard<TSettings> Guard(Settings);
    EXPECT_EQ(Workers->UptimeMonitor() != nullptr, Step.Uptime) << Step.Uptime << Step.Speed;
    EXPECT_EQ(Workers->SpeedTest() != nullptr, Step.Speed) << Step.Uptime << Step.Speed;
    // A worker that was on and stays on is not replaced.
    if (Monitor && Step.Uptime) {
      EXPECT_EQ(Workers->UptimeMonitor(), Monitor);
    }
    if (Test && Step.Speed) {
      EXPECT_EQ(Workers->SpeedTest(), Test);
    }
    Monitor = Workers->UptimeMonitor();
    Test = Workers->SpeedTest();
  }
  Workers->Free();
  TLockGuard<TSettings> Guard(Settings);
  EXPECT_EQ(Workers->UptimeMonitor(), nullptr);
  EXPECT_EQ(Workers->SpeedTest(), nullptr);
}

TEST_F(MeasuringWorkers, RecordEachStartOfPingingAndEachNewInterval) {
  struct {
    const char *Time;
    bool Uptime;
    int PingInterval;
  } Steps[] = {
      {"2026-11-20 06:39:00", true, 10},  // started
      {"2026-11-20 12:00:00", true, 30},  // a new interval
      {"2026-11-20 13:00:00", true, 30},  // nothing changed
      {"2026-11-20 14:00:00", false, 30}, // off: the record keeps the interval
      {"2026-11-21 08:00:00", true, 30},  // on again
      {"2026-11-21 08:00:00", true, 20},  // within the same second: one entry, still a start
  };
  for (const auto &Step : Steps) {
    ClockNow = ParseDateTimeText(Step.Time);
    Switch(Step.Uptime, false, Step.PingInterval);
  }
  EXPECT_EQ(ScheduleRows(), "2026-11-20 06:39:00 10 1\n"
                            "2026-11-20 12:00:00 30 0\n"
                            "2026-11-21 08:00:00 20 1\n");
}

TEST_F(MeasuringWorkers, NoticesMayGoOutWhileTheMonitorIsOff) {
  TLockGuard<TSettings> Guard(Settings);
  EXPECT_TRUE(Workers->ConnectionKnownUp());
}

// New targets reach the next monitor only: the running one keeps its own, and a
// target it cannot ping refuses the switch and leaves the monitor off.
TEST_F(MeasuringWorkers, NewTargetsReachTheNextMonitor) {
  Switch(true, false);
  {
    TLockGuard<TSettings> Guard(Settings);
    Workers->SetUptimeTargets({"127.0.0.1", "host.invalid"});
  }
  Switch(true, false);
  Switch(false, false);
  try {
    Switch(true, false);
    ADD_FAILURE() << "a monitor started with a host name";
  } catch (const std::exception &E) {
    EXPECT_NE(std::string(E.what()).find("host.invalid"), std::string::npos) << E.what();
  }
  TLockGuard<TSettings> Guard(Settings);
  EXPECT_EQ(Workers->UptimeMonitor(), nullptr);
}
