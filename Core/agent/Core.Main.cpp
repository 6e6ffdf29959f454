#include "Core.Main.h"

#include "Core.Alerts.h"
#include "Core.DB.h"
#include "Core.DataBudget.h"
#include "Core.Email.h"
#include "Core.FaultLocator.h"
#include "Core.Faults.h"
#include "Core.Journal.h"
#include "Core.Logger.h"
#include "Core.Metrics.h"
#include "Core.Settings.h"
#include "Core.Uptime.h"
#include "Core.Webhook.h"
#include "Core.Workers.h"
#include "Core.Writer.h"

#include "Common.Types.h"
#include "Core.Config.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <syslog.h>
#include <system_error>
#include <systemd/sd-daemon.h>

// The mail dispatcher, the alert list and the speed test add their includes here.
#include "Core.Speed.h"

TMeasurementSink AgentMeasurementSink(TAlertBuffers &Alerts) {
  TMeasurementSink Sink;
  Sink.PingAnswered = [&Alerts](int32_t BestMs) { Alerts.AddSuccessfulPing(BestMs); };
  Sink.PingLost = [&Alerts] { Alerts.AddFailedPing(); };
  Sink.Downtime = [&Alerts](TMeasurementSink::TTimePoint Started, std::chrono::milliseconds Length,
                            bool Ended) { Alerts.CheckDowntime(Started, Length, Ended); };
  Sink.SpeedTestSucceeded = [&Alerts](const TSpeedItem &Upload, const TSpeedItem &Download,
                                      std::optional<double> IdleMs,
                                      std::optional<double> LoadedP90Ms) {
    Alerts.AddSuccessfulSpeedTest(Upload, Download, TLoadedFigures{IdleMs, LoadedP90Ms});
  };
  Sink.SpeedTestFailed = [&Alerts] { Alerts.AddFailedSpeedTest(); };
  return Sink;
}

TPathOptions PathOptions(const TAgentConfig &Config) {
  TPathOptions Path;
  Path.Enabled = Config.PathEnabled;
  Path.Gateway[0] = Config.PathGateway4;
  Path.Gateway[1] = Config.PathGateway6;
  Path.Provider[0] = Config.PathProvider4;
  Path.Provider[1] = Config.PathProvider6;
  return Path;
}

void TMainClass::CreateWorkers(const TAgentConfig &Config) {
  TMeasuringWorkers::TOptions Options;
  Options.UptimeTargets = Config.UptimeTargets;
  Options.SpeedTestUrl = Config.SpeedTestUrl;
  Options.SpeedTestCaFile = Config.SpeedTestCaFile;
  Options.Writer = FWriter.get();
  Options.Sink = AgentMeasurementSink(*FAlertBuffers);
  Options.Sink.PathCycle = [this](const TPathCycle &Cycle) { FLocator->Cycle(Cycle); };
  Options.Path = PathOptions(Config);
  Options.DnsProbe = Config.Dns;
  Options.Dns.Domain = Config.DnsDomain;
  Options.Dns.ResolvConf = Config.ResolvConf;
  FWorkers = std::make_unique<TMeasuringWorkers>(*FDatabase, FPendingWrites, std::move(Options));
}

bool TMainClass::ConnectionKnownUp() {
  // The settings retire the monitor under their lock and free it only after the
  // lock is released, so the monitor stays valid while the lock is held here.
  TLockGuard<TSettings> Guard(*FSettings);
  return FWorkers->ConnectionKnownUp();
}

TPathSnapshot TMainClass::PathSnapshot() {
  // The settings create and free the monitor under their lock.
  TLockGuard<TSettings> Guard(*FSettings);
  if (TUptimeMonitor *Monitor = FWorkers->UptimeMonitor())
    return Monitor->Path();
  return {};
}

void TMainClass::InstallMetricsStates() {
  AgentMetrics().SetStateSource([this] {
    TMetricsStates States;
    {
      // The settings create and free the monitor under their lock.
      TLockGuard<TSettings> Guard(*FSettings);
      if (TUptimeMonitor *Monitor = FWorkers->UptimeMonitor())
        Monitor->ReadStates(States);
    }
    States.MailQueued = FMail->QueuedCount();
    States.WebhookQueued = FWebhooks->QueuedCount();
    return States;
  });
}

namespace {

// Runs Step and keeps the first exception, so that shutdown goes on after a failure.
template <class TStep> void RunStep(std::exception_ptr &First, TStep Step) {
  try {
    Step();
  } catch (...) {
    if (!First)
      First = std::current_exception();
  }
}

// One step of the start. A step refused for lack of memory, threads or descriptors
// says which step it was: "std::bad_alloc" alone names nothing.
template <class TStep> void StartStep(const char *What, TStep Step) {
  try {
    Step();
  } catch (const std::bad_alloc &) {
    throw std::runtime_error(Format("Not enough memory to start %s", What));
  } catch (const std::system_error &E) {
    const int Code = E.code().value();
    if (Code != ENOMEM && Code != EAGAIN && Code != EMFILE && Code != ENFILE)
      throw;
    throw std::runtime_error(Format("Cannot start %s: %s", What, E.what()));
  }
}

} // namespace

TMainClass::TMainClass(TAgentConfig Config, std::chrono::milliseconds TickInterval)
    : FConfig(std::move(Config)), FWatchdog(sd_watchdog_enabled(0, nullptr) > 0) {
  Faults::InstallTestClock();
  try {
    StartStep("the database", [this] { CreateDatabase(); });
    CreateObjects();
    StartStep("the command server", [this] { CreateServers(); });
    // Before the first tick, whose speed test and flush would otherwise come first.
    Logger->LogInfo("%s has started", ProductName);
    StartStep("the one-second tick", [&] { StartTick(TickInterval); });
  } catch (...) {
    // Release what exists without the "has stopped" entry; the start error is what counts.
    FShutdownDone = true;
    std::exception_ptr Ignored;
    RunStep(Ignored, [this] { FreeServers(); });
    RunStep(Ignored, [this] { FreeObjects(); });
    RunStep(Ignored, [this] { FreeDatabase(); });
    throw;
  }
}

TMainClass::~TMainClass() {
  try {
    Shutdown();
  } catch (const std::exception &E) {
    std::fprintf(stderr, "%s\n", E.what());
  }
}

void TMainClass::Shutdown(bool LogStopped) {
  if (FShutdownDone)
    return;
  FShutdownDone = true;
  if (LogStopped)
    Logger->LogInfo("%s has stopped", ProductName);
  std::exception_ptr First;
  RunStep(First, [this] { FreeServers(); });
  RunStep(First, [this] { FreeObjects(); });
  RunStep(First, [this] { SaveLostDatabase(); });
  RunStep(First, [this] { FreeDatabase(); });
  if (First)
    std::rethrow_exception(First);
}

void TMainClass::CreateDatabase() {
  FDatabase = OpenAgentDatabase(FConfig.DataDir, FOpenNotes);
}

void TMainClass::JournalOpenNotes() {
  for (const DBFiles::TNote &Note : FOpenNotes)
    Logger->Add(Note.Text,
                Note.Priority == LOG_ERR       ? ltError
                : Note.Priority == LOG_WARNING ? ltWarning
                                               : ltInformation,
                true);
  FOpenNotes.clear();
}

void TMainClass::CreateObjects() {
  StartStep("the journal", [this] {
    Logger = new TLogger();
    Logger->SetJournalStore(std::make_unique<TDatabaseJournal>(*FDatabase));
  });
  JournalOpenNotes();
  // Before the settings, which start the measuring workers that hand it their rows.
  StartStep("the database writer",
            [this] { FWriter = std::make_unique<TDatabaseWriter>(*FDatabase); });
  // Before the measuring workers as well, which feed it; it recovers the verdict of a
  // period cut short before the uptime monitor recovers the period.
  StartStep("the fault locator",
            [this] { FLocator = std::make_unique<TFaultLocator>(FDatabase.get(), FWriter.get()); });
  // Before the settings as well: the measuring workers feed the alert buffers.
  StartStep("the alert list", [this] {
    FAlertList = std::make_unique<TAlertList>(*FDatabase);
    FAlertBuffers =
        std::make_unique<TAlertBuffers>(*FAlertList, TAlertActionRules::FromConfig(FConfig));
    FAlertBuffers->SetFiringDatabase(FDatabase.get());
  });
  // Downtime notices say where the outage was.
  FAlertBuffers->SetVerdictSource([this]() -> std::optional<TNoticeVerdict> {
    const std::optional<TCycleJudgement> Verdict = FLocator->DowntimeVerdict();
    if (!Verdict)
      return std::nullopt;
    return TNoticeVerdict{FaultVerdictKey(Verdict->Verdict),
                          std::string(FaultVerdictText(Verdict->Verdict)) + " (" + Verdict->Why +
                              ")"};
  });
  StartStep("the ping and speed-test workers", [this] {
    FSettings = std::make_unique<TSettings>(*FDatabase);
    CreateWorkers(FConfig);
    FSettings->SetWorkerSwitch([this](TSettings &Settings) { FWorkers->Switch(Settings); });
    FSettings->LoadCommonParams();
    FSettings->ApplyCommonParams();
  });
  StartStep("the mail dispatcher", [this] {
    TMailDispatcher::TOptions Mail;
    Mail.ConnectionUp = [this] { return ConnectionKnownUp(); };
    FMail = std::make_unique<TMailDispatcher>(TMailRelay::FromConfig(FConfig), Mail);
  });
  StartStep("the webhook dispatcher", [this] {
    TWebhookDispatcher::TOptions Webhooks;
    Webhooks.ConnectionUp = [this] { return ConnectionKnownUp(); };
    Webhooks.CaFile = FConfig.WebhookCaFile;
    Webhooks.OwnPorts = TWebhookOwnPorts::FromConfig(FConfig);
    FWebhooks = std::make_unique<TWebhookDispatcher>(std::move(Webhooks));
    FAlertBuffers->SetDispatchers(FMail.get(), FWebhooks.get());
  });
  StartStep("the alert list", [this] { FAlertList->Load(); });
  InstallMetricsStates();
}

TCommandParts TMainClass::CommandParts() {
  return TCommandParts{*FDatabase,
                       *FSettings,
                       *FAlertList,
                       *FAlertBuffers,
                       [this] { return FWorkers->UptimeMonitor(); },
                       [this] { return FWorkers->SpeedTest(); },
                       [this] { return PathSnapshot(); },
                       [this] { return FLocator->RunningVerdictText(); },
                       [this] { return FLocator->Running(); }};
}

void TMainClass::CreateServers() {
  FServer = std::make_unique<THttpCommandServer>(CommandParts(),
                                                 TCommandServerOptions::FromConfig(FConfig));
  FServer->SetMethods(hmPost);
  FServer->SetLoginMethods(hmPost);
  FSummary = AgentSummaryMailer(FConfig, *FDatabase, [this](std::unique_ptr<TMailMessage> Message) {
    FMail->Queue(std::move(Message));
  });
  FServer->Start();
  if (!FConfig.MetricsListen.empty())
    FMetricsServer = std::make_unique<TMetricsServer>(
        TMetricsOptions{FConfig.MetricsListen, FConfig.MetricsPasswordFile, FConfig.MetricsTlsCert,
                        FConfig.MetricsTlsKey, TServerLimits::FromConfig(FConfig)});
  CreateWebServer();
}

// A port chosen in [web] listen that cannot be bound fails the start; the default
// one (the command port + 1) only costs the page, so that an agent whose machine
// uses that port for something else keeps running as it did.
void TMainClass::CreateWebServer() {
  const TWebServerOptions Options = TWebServerOptions::FromConfig(FConfig);
  if (!Options.Enabled)
    return;
  FWebServer = std::make_unique<TWebServer>(CommandParts(), Options);
  FWebServer->ShareLoginThrottle(*FServer);
  try {
    FWebServer->Start();
  } catch (const std::runtime_error &E) {
    FWebServer.reset();
    const std::string Hint = " (the web page's port: [web] listen chooses another, \"\" none)";
    if (FConfig.WebListen)
      throw std::runtime_error(E.what() + Hint);
    Logger->LogWarning("No web page: %s%s", E.what(), Hint.c_str());
  }
}

// Last: a tick never finds a server missing.
void TMainClass::StartTick(std::chrono::milliseconds TickInterval) {
  FTimer = std::make_unique<TTimer>([this](TTimer &Sender) { TimerTick(Sender); }, TickInterval);
}

void TMainClass::FreeServers() {
  FMetricsServer.reset();
  FTimer.reset();
  // After the tick, which hands it the tick count; before the command server, whose
  // login back-off it shares.
  FWebServer.reset();
  FServer.reset();
}

void TMainClass::FreeObjects() {
  std::exception_ptr First;
  AgentMetrics().SetStateSource({});
  if (FWorkers)
    RunStep(First, [this] { FWorkers->Free(); });
  // The running periods' verdicts, with the monitor's last rows.
  if (FLocator)
    RunStep(First, [this] { FLocator->Finish(WallClockNow()); });
  // Stores what the measuring workers handed it last, then stops.
  RunStep(First, [this] { FWriter.reset(); });
  // After the measuring workers: their alerts queue mail until they have stopped.
  RunStep(First, [this] {
    if (FAlertBuffers)
      FAlertBuffers->SetDispatchers(nullptr, nullptr);
    FMail.reset();
  });
  RunStep(First, [this] { FWebhooks.reset(); });
  RunStep(First, [this] { StorePendingWrites(); });
  if (Logger) {
    RunStep(First, [] { Logger->Flush(); });
    FreeAndNil(Logger);
  }
  FWorkers.reset();
  if (FAlertBuffers)
    FAlertBuffers->SetVerdictSource({});
  FLocator.reset();
  FSettings.reset();
  // After the settings, whose measuring workers fed them.
  FAlertBuffers.reset();
  FAlertList.reset();
  if (First)
    std::rethrow_exception(First);
}

void TMainClass::FreeDatabase() {
  if (!FDatabase)
    return;
  std::exception_ptr First;
  RunStep(First, [this] { FDatabase->Close(); });
  FDatabase.reset();
  if (First)
    std::rethrow_exception(First);
}

// The last chance for rows that waited for the database; what still cannot be
// written is named in the system journal.
void TMainClass::StorePendingWrites() {
  FPendingWrites.Retry();
  if (const size_t Left = FPendingWrites.Count())
    WriteSystemJournal(LOG_ERR, Format("%d speed-test results could not be stored at stop",
                                       static_cast<int>(Left)));
}

bool TMainClass::SpeedTestDue(int TickCount, int SpeedIntervalMinutes) {
  return SpeedIntervalMinutes >= 1 && TickCount % (int64_t{SpeedIntervalMinutes} * 60) == 0;
}

void TMainClass::TimerTick(TTimer &) {
  const int Tick = FTickCount.load();
  FServer->SetTickCount(Tick);
  if (FWebServer)
    FWebServer->SetTickCount(Tick);
  {
    TLockGuard<TSettings> Guard(*FSettings);
    // "Run now" still runs in the quiet hours: only the schedule keeps quiet.
    if (SpeedTestDue(Tick, FSettings->SpeedInterval()) && !FSettings->InQuietHours(Now())) {
      if (TSpeedTest *Test = FWorkers->SpeedTest())
        Test->Run();
    }
  }
  NoteClockJump();
  Logger->Flush();
  FPendingWrites.Retry();
  if (Tick % JournalPruneTicks == 0)
    PruneJournal();
  if (FSummary && Tick % SummaryCheckTicks == 0)
    CheckSummary();
  CheckDatabaseFile();
  FTickCount.store(Tick + 1);
  FeedWatchdog();
}

// Deleting the data folder, or putting another file in place of the database, leaves
// the agent writing to a file nobody can open: it restarts instead, on the file the
// folder holds now, and the stop saves what the lost file holds (SaveLostDatabase).
void TMainClass::CheckDatabaseFile() {
  const auto Now = std::chrono::steady_clock::now();
  if (FDatabaseLost.load() || Now - FLastDataCheck < Faults::DataCheckInterval())
    return;
  FLastDataCheck = Now;
  const std::string Reason = FDatabase->LostReason();
  if (Reason.empty())
    return;
  FDatabaseLost.store(true);
  Logger->LogFatal("%s; the agent saves what it holds and restarts", Reason.c_str());
}

// After the workers stopped, so that the copy has their last rows. A stop request that
// comes before the check noticed the loss saves the copy as well.
void TMainClass::SaveLostDatabase() {
  if (!FDatabase)
    return;
  const std::string Reason = FDatabase->LostReason();
  if (Reason.empty() && !FDatabaseLost.load())
    return;
  if (!FDatabaseLost.load())
    WriteSystemJournal(LOG_ERR, Reason);
  try {
    TLockGuard<TSQLiteDBEx> Guard(*FDatabase);
    const std::string File = DBFiles::SaveRecovery(*FDatabase, FDatabase->FileName(), Now());
    WriteSystemJournal(LOG_ERR, Format("What the lost database held is saved in %s; the next "
                                       "start reads it back",
                                       File.c_str()));
  } catch (const std::exception &E) {
    WriteSystemJournal(LOG_ERR,
                       Format("What the lost database held could not be saved: %s", E.what()));
  }
}

void TMainClass::NoteClockJump() {
  using namespace std::chrono;
  const int64_t SteadyMs =
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  if (const int64_t Step = FClockWatch.Check(WallClockNow(), SteadyMs))
    Logger->LogWarning(ClockJumpText(Step));
}

// A summary that cannot be read or marked now (locked, disk full) goes at the next check.
void TMainClass::CheckSummary() {
  try {
    FSummary->Check();
  } catch (const ESQLiteException &E) {
    if (ClassifyWriteFault(E) == TWriteFault::wfFatal)
      throw;
  }
}

// A journal that cannot be pruned now (locked, disk full) is pruned at the next hour.
void TMainClass::PruneJournal() {
  try {
    Logger->PruneJournal(Now());
  } catch (const ESQLiteException &E) {
    if (ClassifyWriteFault(E) == TWriteFault::wfFatal)
      throw;
  }
}

// systemd's watchdog restarts the agent when WATCHDOG=1 stops coming: it is sent only
// while every worker is alive and none is stuck in its work.
void TMainClass::FeedWatchdog() {
  if (!FWatchdog)
    return;
  std::string Reason;
  if (TWaitableThread::AllHealthy(Reason)) {
    FStallReported = false;
    sd_notify(0, "WATCHDOG=1");
    return;
  }
  if (FStallReported)
    return;
  FStallReported = true;
  const std::string Text = Reason + "; the watchdog will restart the agent";
  WriteSystemJournal(LOG_ERR, Text);
  Logger->Add(Text, ltError, true);
}
