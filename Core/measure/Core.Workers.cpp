/*
 * Starts and retires the uptime monitor and the speed test as the settings change. Switch does
 * this under the settings' lock: it hands each worker pointer with its factory to the settings,
 * then records the ping interval now in force. The factories copy the stored options into each new
 * worker and give it lambdas through which it later reads the settings or stores its results.
 */
#include "Core.Workers.h"

#include "Core.DB.h"
#include "Core.DataBudget.h"
#include "Core.Logger.h"
#include "Core.PingSchedule.h"
#include "Core.Settings.h"
#include "Core.Speed.h"
#include "Core.SpeedResult.h"
#include "Core.Uptime.h"

#include "Core.Types.h"

TMeasuringWorkers::TMeasuringWorkers(TDatabase &Db, TPendingWrites &Writes, TOptions Options)
    : FDb(Db), FWrites(Writes), FOptions(std::move(Options)) {}

TMeasuringWorkers::~TMeasuringWorkers() {
  Free();
}

void TMeasuringWorkers::Switch(TSettings &Settings) {
  TLockGuard<TSettings> Guard(Settings);
  // Read before ApplyWorker, which may create or free the monitor; afterwards a fresh start could
  // not be told from a changed interval.
  const bool WasPinging = FUptimeMonitor != nullptr;
  // One ApplyWorker line per measuring worker, in this order:
  Settings.ApplyWorker(FUptimeMonitor, Settings.UptimeEnabled(),
                       [&] { return NewUptimeMonitor(Settings); });
  Settings.ApplyWorker(FSpeedTest, Settings.SpeedEnabled(), [&] { return NewSpeedTest(Settings); });
  RecordPingSchedule(Settings.PingInterval(), WasPinging);
}

void TMeasuringWorkers::RecordPingSchedule(int PingInterval, bool WasPinging) {
  if (!FUptimeMonitor) {
    FRecordedInterval = 0;
    return;
  }
  // Starting at interval 30 adds an entry with the start flag true, a change to 60 adds one with
  // false, and a further Switch at 60 returns here.
  if (WasPinging && PingInterval == FRecordedInterval)
    return;
  // The record serves the reports; pinging goes on without it.
  try {
    TLockGuard<TSQLiteDBEx> Guard(FDb);
    InsertPingSchedule(FDb, FOptions.Clock ? FOptions.Clock() : Now(), PingInterval, !WasPinging);
    // Set only after the insert: if that throws, the old value stays and the next Switch tries
    // again.
    FRecordedInterval = PingInterval;
  } catch (const std::exception &E) {
    if (Logger)
      Logger->LogWarning("The ping interval in force could not be recorded: %s", E.what());
  }
}

bool TMeasuringWorkers::ConnectionKnownUp() const {
  return !FUptimeMonitor || FUptimeMonitor->ConnectionKnownUp();
}

void TMeasuringWorkers::SetUptimeTargets(std::vector<std::string> Targets) {
  FOptions.UptimeTargets = std::move(Targets);
}

void TMeasuringWorkers::Free() {
  FreeAndNil(FSpeedTest);
  FreeAndNil(FUptimeMonitor);
}

TUptimeMonitor *TMeasuringWorkers::NewUptimeMonitor(TSettings &Settings) {
  TUptimeOptions Options;
  Options.Targets = FOptions.UptimeTargets;
  // Asked on the monitor's thread before each cycle.
  Options.PingInterval = [&Settings] {
    TLockGuard<TSettings> Guard(Settings);
    return Settings.PingInterval();
  };
  Options.Writer = FOptions.Writer;
  Options.Sink = FOptions.Sink;
  Options.Path = FOptions.Path;
  if (FOptions.DnsProbe)
    Options.Dns = std::make_shared<TDnsProbe>(FOptions.Dns);
  return new TUptimeMonitor(FDb, std::move(Options));
}

TSpeedTest *TMeasuringWorkers::NewSpeedTest(TSettings &Settings) {
  TSpeedTestOptions Options;
  Options.BaseUrl = FOptions.SpeedTestUrl;
  Options.CaFile = FOptions.SpeedTestCaFile;
  // The speed test measures latency to the uptime targets as well.
  TLatencyProbeOptions Probe;
  Probe.Targets = FOptions.UptimeTargets;
  Options.Latency = std::make_shared<TLatencyProbe>(Probe);
  Options.Sink = FOptions.Sink;
  auto *Test = new TSpeedTest(std::move(Options));
  // The callbacks capture these references and Test instead of this. They are members of Test, so
  // its raw pointer stays valid as long as they exist.
  TDatabase &Db = FDb;
  TPendingWrites &Writes = FWrites;
  Test->OnSuccess = [Test, &Db, &Writes](TSpeedItem &Upload, TSpeedItem &Download) {
    SaveSpeedTestResult(Writes, Db, Upload, Download, Test->RunLatency(), Test->RunBytes());
  };
  // A failed run has no speeds to save, yet the bytes it moved are still stored.
  Test->OnFailure = [Test, &Db, &Writes] { SaveSpeedTestBytes(Writes, Db, Test->RunBytes()); };
  Test->Gate = [&Settings] { return Settings.SpeedTestRefusal(); };
  return Test;
}
