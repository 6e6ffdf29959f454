#pragma once

#include "Core.DnsProbe.h"
#include "Core.Measurements.h"
#include "Core.PathFinder.h"
#include "General.DateTime.h"

#include <functional>
#include <string>
#include <vector>

class TDatabase;
class TDatabaseWriter;
class TPendingWrites;
class TSettings;
class TSpeedTest;
class TUptimeMonitor;

// The agent's measuring workers, the uptime monitor and the speed test, created and
// retired as the settings say through their worker switch (Switch): the monitor pings
// the targets of the options at the settings' ping interval and stores its rows in the
// database (through the options' writer when there is one); the speed test measures
// against the options' server, latency to the uptime targets as well, asks the
// settings' data budget before each run and stores its results through the pending
// writes. Both report to the options' sink. Destruction stops and frees both. Each
// start of the monitor and each change of its interval is kept in PING_SCHEDULE.
class TMeasuringWorkers {
public:
  struct TOptions {
    std::vector<std::string> UptimeTargets;
    std::string SpeedTestUrl;
    std::string SpeedTestCaFile;
    // The writer of the monitor's rows; null: one of the monitor's own.
    TDatabaseWriter *Writer = nullptr;
    TMeasurementSink Sink;
    // The time of the entries of PING_SCHEDULE; null: Now().
    std::function<TDateTime()> Clock;
    // The path's layers the monitor probes besides the targets; off by default.
    TPathOptions Path;
    // The DNS probe of each cycle of the monitor, when switched on.
    bool DnsProbe = false;
    TDnsProbeOptions Dns;
  };

  // Db and Writes outlive the workers.
  TMeasuringWorkers(TDatabase &Db, TPendingWrites &Writes, TOptions Options);
  ~TMeasuringWorkers();
  TMeasuringWorkers(const TMeasuringWorkers &) = delete;
  TMeasuringWorkers &operator=(const TMeasuringWorkers &) = delete;

  // The settings' worker switch (TSettings::SetWorkerSwitch); Settings outlive the workers.
  void Switch(TSettings &Settings);

  // The rest is called with the settings' lock held, under which the switch creates
  // and retires the workers. Null while a worker is off.
  TUptimeMonitor *UptimeMonitor() const { return FUptimeMonitor; }
  TSpeedTest *SpeedTest() const { return FSpeedTest; }
  // Whether alert notices may go out now (TUptimeMonitor::ConnectionKnownUp; true
  // while the monitor is off).
  bool ConnectionKnownUp() const;
  // The targets of the monitors created from now on.
  void SetUptimeTargets(std::vector<std::string> Targets);

  // Stops and frees the speed test, then the monitor.
  void Free();

private:
  TUptimeMonitor *NewUptimeMonitor(TSettings &Settings);
  // Adds a start of pinging, or a change of its interval, to PING_SCHEDULE.
  void RecordPingSchedule(int PingInterval, bool WasPinging);
  TSpeedTest *NewSpeedTest(TSettings &Settings);

  TDatabase &FDb;
  TPendingWrites &FWrites;
  TOptions FOptions;
  TUptimeMonitor *FUptimeMonitor = nullptr;
  TSpeedTest *FSpeedTest = nullptr;
  int FRecordedInterval = 0; // the last interval in PING_SCHEDULE while pinging
};
