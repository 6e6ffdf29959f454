// The measuring workers as the settings' worker switch creates and retires them, on a
// real database; every target is on loopback.
#include "Core.Workers.h"

#include "Core.DB.h"
#include "Core.PendingWrites.h"
#include "Core.Settings.h"
#include "Core.Speed.h"
#include "Core.Uptime.h"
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
    Workers = std::make_unique<TMeasuringWorkers>(Journal.Db(), Writes, std::move(Options));
    Settings.SetWorkerSwitch([this](TSettings &Switched) { Workers->Switch(Switched); });
    Settings.LoadCommonParams();
  }
  ~MeasuringWorkers() override {
    Switch(false, false);
    Workers.reset();
  }
  void Switch(bool Uptime, bool Speed) {
    TLockGuard<TSettings> Guard(Settings);
    Settings.SetUptimeEnabled(Uptime);
    Settings.SetSpeedEnabled(Speed);
    Settings.ApplyCommonParams();
  }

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
