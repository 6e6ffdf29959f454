#pragma once

#include "Core.Command.Server.h"
#include "Core.Config.h"
#include "Core.DBFiles.h"
#include "Core.Email.h"
#include "Core.Measurements.h"
#include "Core.Metrics.Server.h"
#include "Core.PendingWrites.h"
#include "Core.Summary.h"
#include "Core.Timer.h"
#include "Core.Web.Server.h"
#include "Core.Webhook.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

class TAlertBuffers;
class TAlertList;
class TDatabase;
class TDatabaseWriter;
class TFaultLocator;
class TMeasuringWorkers;
class TSettings;

// Where the measuring workers report: every measurement to Alerts, the agent's alert
// buffers, which outlive the workers.
TMeasurementSink AgentMeasurementSink(TAlertBuffers &Alerts);
// The [path] section as the uptime monitor takes it.
struct TPathOptions;
TPathOptions PathOptions(const TAgentConfig &Config);

// The running agent. The constructor brings it up in this order: database, logger,
// alert list and buffers, settings (which start the measuring workers), mail
// dispatcher, the alert list's items, the command server object, the tick, the
// listeners, then "Vantor has started". The destructor (or Shutdown) brings it down
// in reverse. A start-up failure releases what was created and rethrows.
class TMainClass {
public:
  static constexpr const char *ProductName = "Vantor";

  explicit TMainClass(TAgentConfig Config,
                      std::chrono::milliseconds TickInterval = std::chrono::milliseconds(1000));
  // Calls Shutdown when it has not run; errors are written to stderr only.
  ~TMainClass();
  TMainClass(const TMainClass &) = delete;
  TMainClass &operator=(const TMainClass &) = delete;

  // Brings the agent down; every step runs, the first error is rethrown at the end.
  // LogStopped false (after an internal error) leaves out "Vantor has stopped".
  void Shutdown(bool LogStopped = true);

  // Once a second on the tick thread: tick count to the command server, speed-test
  // schedule, journal flush, once an hour the journal's pruning, once a minute
  // (Faults::DataCheckInterval) the check that the database file is still there, and
  // the watchdog. A database file that was removed or replaced is a fatal error: the
  // agent restarts, and at its stop it saves what the lost file holds to a recovery
  // file beside it, which the next start reads back.
  void TimerTick(TTimer &Sender);
  int TickCount() const { return FTickCount.load(); }

  // A scheduled speed test starts at the ticks that are multiples of the interval in
  // seconds, outside the quiet hours; an interval below 1 minute schedules none.
  static bool SpeedTestDue(int TickCount, int SpeedIntervalMinutes);

  // The settings the command server changes; valid until Shutdown.
  TSettings &Settings() { return *FSettings; }

private:
  void CreateDatabase();
  void JournalOpenNotes();
  void CheckDatabaseFile();
  void SaveLostDatabase();
  void CreateObjects();
  TCommandParts CommandParts();
  void CreateServers();
  // The page for browsers, when [web] listen asks for one (by default it does).
  void CreateWebServer();
  void StartTick(std::chrono::milliseconds TickInterval);
  // What a scrape shows of the uptime monitor and the notice queues.
  void InstallMetricsStates();
  void FreeServers();
  void FreeObjects();
  void FreeDatabase();
  void PruneJournal();
  // One journal line when the wall clock was set since the last tick.
  void NoteClockJump();
  void CheckSummary();
  void StorePendingWrites();
  // The measuring workers that the settings switch: the configured ping targets and
  // speed-test server, rows to the database through the writer, results to
  // AgentMeasurementSink.
  void CreateWorkers(const TAgentConfig &Config);
  // What a dispatcher asks before it sends: the monitor's ConnectionKnownUp.
  bool ConnectionKnownUp();
  // The monitor's path layers for the commands; empty while it is off.
  TPathSnapshot PathSnapshot();
  void FeedWatchdog();

  static constexpr int JournalPruneTicks = 3600;
  static constexpr int SummaryCheckTicks = 60;

  std::unique_ptr<TDatabase> FDatabase;
  std::unique_ptr<TDatabaseWriter> FWriter;
  // Speed-test results that wait for the database, written through the writer while
  // there is one.
  TPendingWrites FPendingWrites{[this] { return FDatabase.get(); },
                                [this] { return FWriter.get(); }};
  std::unique_ptr<TSettings> FSettings;
  std::unique_ptr<TMeasuringWorkers> FWorkers;
  // Where each outage was, fed by the uptime monitor's cycles; rows through FWriter.
  std::unique_ptr<TFaultLocator> FLocator;
  std::atomic<int> FTickCount{0};
  std::unique_ptr<TTimer> FTimer;
  TClockJumpWatch FClockWatch;
  std::unique_ptr<THttpCommandServer> FServer;
  std::unique_ptr<TMetricsServer> FMetricsServer; // when [metrics] listen is set
  std::unique_ptr<TWebServer> FWebServer;         // unless [web] listen is ""
  std::unique_ptr<TSummaryMailer> FSummary;       // when [mail] summary is set
  std::unique_ptr<TMailDispatcher> FMail;
  // The alert definitions (loaded from the database) and the evaluation that the
  // measuring workers feed, with the action rules of the configuration.
  std::unique_ptr<TAlertList> FAlertList;
  std::unique_ptr<TAlertBuffers> FAlertBuffers;
  std::unique_ptr<TWebhookDispatcher> FWebhooks;
  bool FShutdownDone = false;
  // systemd gave a watchdog interval (WATCHDOG_USEC).
  const TAgentConfig FConfig;
  const bool FWatchdog;
  bool FStallReported = false;
  // What opening the database did, for the journal once the logger exists.
  std::vector<DBFiles::TNote> FOpenNotes;
  std::chrono::steady_clock::time_point FLastDataCheck = std::chrono::steady_clock::now();
  std::atomic<bool> FDatabaseLost{false};
};
