#include "Core.Main.h"

#include "Core.Alerts.h"
#include "Core.DB.h"
#include "Core.DataBudget.h"
#include "Core.Email.h"
#include "Core.Faults.h"
#include "Core.Journal.h"
#include "Core.Logger.h"
#include "Core.Metrics.h"
#include "Core.ResponsivenessDB.h"
#include "Core.Settings.h"
#include "Core.Uptime.h"
#include "Core.Webhook.h"
#include "Core.Writer.h"

#include "Common.HttpComm.h"
#include "Common.Types.h"
#include "Core.Config.h"
#include "IPUtil.h"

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

bool LocalOnly = false;
TUptimeMonitor *UptimeMonitor = nullptr;
TSpeedTest *SpeedTest = nullptr;

bool ConnectionKnownUp() {
  // The settings retire the monitor under their lock and free it only after the
  // lock is released, so the pointer stays valid while the lock is held here.
  if (!Settings)
    return true;
  TLockGuard<TSettings> Guard(*Settings);
  return !UptimeMonitor || UptimeMonitor->ConnectionKnownUp();
}

TMeasurementSink AgentMeasurementSink() {
  TMeasurementSink Sink;
  Sink.PingAnswered = [](int32_t BestMs) { AlertBuffers->AddSuccessfulPing(BestMs); };
  Sink.PingLost = [] { AlertBuffers->AddFailedPing(); };
  Sink.Downtime = [](TMeasurementSink::TTimePoint Started, std::chrono::milliseconds Length,
                     bool Ended) { AlertBuffers->CheckDowntime(Started, Length, Ended); };
  Sink.SpeedTestSucceeded = [](const TSpeedItem &Upload, const TSpeedItem &Download,
                               std::optional<double> IdleMs, std::optional<double> LoadedP90Ms) {
    AlertBuffers->AddSuccessfulSpeedTest(Upload, Download, TLoadedFigures{IdleMs, LoadedP90Ms});
  };
  Sink.SpeedTestFailed = [] { AlertBuffers->AddFailedSpeedTest(); };
  return Sink;
}

namespace {

TUptimeMonitor *NewAgentUptimeMonitor(TSettings &Settings, TDatabase &Db) {
  TUptimeOptions Options;
  Options.Targets = AgentConfig.UptimeTargets;
  // Asked on the monitor's thread before each cycle.
  Options.PingInterval = [&Settings] {
    TLockGuard<TSettings> Guard(Settings);
    return Settings.PingInterval();
  };
  Options.Writer = DatabaseWriter;
  Options.Sink = AgentMeasurementSink();
  return new TUptimeMonitor(Db, std::move(Options));
}

TSpeedTest *NewAgentSpeedTest(TSettings &Settings, TDatabase &Db) {
  TSpeedTestOptions Options;
  Options.BaseUrl = AgentConfig.SpeedTestUrl;
  Options.CaFile = AgentConfig.SpeedTestCaFile;
  // The agent's speed test measures latency to its uptime targets as well.
  TLatencyProbeOptions Probe;
  Probe.Targets = AgentConfig.UptimeTargets;
  Options.Latency = std::make_shared<TLatencyProbe>(Probe);
  Options.Sink = AgentMeasurementSink();
  auto *Test = new TSpeedTest(std::move(Options));
  Test->OnSuccess = [Test, &Db](TSpeedItem &Upload, TSpeedItem &Download) {
    SaveSpeedTestResult(PendingWrites, Db, Upload, Download, Test->RunLatency(), Test->RunBytes());
  };
  Test->OnFailure = [Test, &Db] { SaveSpeedTestBytes(PendingWrites, Db, Test->RunBytes()); };
  Test->Gate = [&Settings] { return Settings.SpeedTestRefusal(); };
  return Test;
}

} // namespace

void SwitchAgentWorkers(TSettings &Settings) {
  TDatabase &Db = *Database;
  // One ApplyWorker line per measuring worker, in this order:
  Settings.ApplyWorker(UptimeMonitor, Settings.UptimeEnabled(),
                       [&] { return NewAgentUptimeMonitor(Settings, Db); });
  Settings.ApplyWorker(SpeedTest, Settings.SpeedEnabled(),
                       [&] { return NewAgentSpeedTest(Settings, Db); });
}

void InstallMetricsStates() {
  AgentMetrics().SetStateSource([] {
    TMetricsStates States;
    if (Settings) {
      // Settings creates and frees the monitor under its lock.
      TLockGuard<TSettings> Guard(*Settings);
      if (UptimeMonitor)
        UptimeMonitor->ReadStates(States);
    }
    States.MailQueued = MailDispatcher ? MailDispatcher->QueuedCount() : 0;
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

TMainClass::TMainClass(std::chrono::milliseconds TickInterval)
    : FWatchdog(sd_watchdog_enabled(0, nullptr) > 0) {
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
  Database = OpenAgentDatabase(std::string(), FOpenNotes).release();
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
  StartStep("the journal", [] {
    Logger = new TLogger();
    Logger->SetJournalStore(std::make_unique<TDatabaseJournal>(*Database));
  });
  JournalOpenNotes();
  // Before the settings, which start the measuring workers that hand it their rows.
  StartStep("the database writer", [] { DatabaseWriter = new TDatabaseWriter(*Database); });
  StartStep("the ping and speed-test workers", [] {
    Settings = new TSettings(*Database);
    Settings->SetWorkerSwitch(SwitchAgentWorkers);
    Settings->LoadCommonParams();
    Settings->ApplyCommonParams();
  });
  StartStep("the mail dispatcher",
            [] { MailDispatcher = new TMailDispatcher(TMailRelay::FromConfig(AgentConfig)); });
  StartStep("the webhook dispatcher", [] {
    TWebhookDispatcher::TOptions Webhooks;
    Webhooks.CaFile = AgentConfig.WebhookCaFile;
    WebhookDispatcher = new TWebhookDispatcher(std::move(Webhooks));
  });
  StartStep("the alert list", [] { AlertList->Load(); });
  InstallMetricsStates();
}

void TMainClass::CreateServers() {
  FServer = std::make_unique<THttpCommandServer>();
  FServer->SetMethods(hmPost);
  FServer->SetLoginMethods(hmPost);
  FSummary = AgentSummaryMailer();
  FServer->Start();
  if (!AgentConfig.MetricsListen.empty())
    FMetricsServer = std::make_unique<TMetricsServer>(TMetricsOptions{
        AgentConfig.MetricsListen, AgentConfig.MetricsPasswordFile, AgentConfig.MetricsTlsCert,
        AgentConfig.MetricsTlsKey, TServerLimits::FromConfig(AgentConfig)});
}

// Last: a tick never finds a server missing.
void TMainClass::StartTick(std::chrono::milliseconds TickInterval) {
  FTimer = std::make_unique<TTimer>([this](TTimer &Sender) { TimerTick(Sender); }, TickInterval);
}

void TMainClass::FreeServers() {
  FMetricsServer.reset();
  FTimer.reset();
  FServer.reset();
}

void TMainClass::FreeObjects() {
  std::exception_ptr First;
  AgentMetrics().SetStateSource({});
  RunStep(First, [] { FreeAndNil(SpeedTest); });
  RunStep(First, [] { FreeAndNil(UptimeMonitor); });
  // Stores what the measuring workers handed it last, then stops.
  RunStep(First, [] { FreeAndNil(DatabaseWriter); });
  // After the measuring workers: their alerts queue mail until they have stopped.
  RunStep(First, [] { FreeAndNil(MailDispatcher); });
  RunStep(First, [] { FreeAndNil(WebhookDispatcher); });
  RunStep(First, [] { StorePendingWrites(); });
  if (Logger) {
    RunStep(First, [] { Logger->Flush(); });
    FreeAndNil(Logger);
  }
  FreeAndNil(Settings);
  if (First)
    std::rethrow_exception(First);
}

void TMainClass::FreeDatabase() {
  if (!Database)
    return;
  std::exception_ptr First;
  RunStep(First, [] { Database->Close(); });
  FreeAndNil(Database);
  if (First)
    std::rethrow_exception(First);
}

// The last chance for rows that waited for the database; what still cannot be
// written is named in the system journal.
void TMainClass::StorePendingWrites() {
  PendingWrites.Retry();
  if (const size_t Left = PendingWrites.Count())
    WriteSystemJournal(LOG_ERR, Format("%d speed-test results could not be stored at stop",
                                       static_cast<int>(Left)));
}

bool TMainClass::SpeedTestDue(int TickCount, int SpeedIntervalMinutes) {
  return SpeedIntervalMinutes >= 1 && TickCount % (int64_t{SpeedIntervalMinutes} * 60) == 0;
}

void TMainClass::TimerTick(TTimer &) {
  const int Tick = FTickCount.load();
  FServer->SetTickCount(Tick);
  {
    TLockGuard<TSettings> Guard(*Settings);
    // "Run now" still runs in the quiet hours: only the schedule keeps quiet.
    if (SpeedTestDue(Tick, Settings->SpeedInterval()) && !AgentInQuietHours()) {
      if (SpeedTest)
        SpeedTest->Run();
    }
  }
  NoteClockJump();
  Logger->Flush();
  PendingWrites.Retry();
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
  const std::string Reason = Database->LostReason();
  if (Reason.empty())
    return;
  FDatabaseLost.store(true);
  Logger->LogFatal("%s; the agent saves what it holds and restarts", Reason.c_str());
}

// After the workers stopped, so that the copy has their last rows. A stop request that
// comes before the check noticed the loss saves the copy as well.
void TMainClass::SaveLostDatabase() {
  if (!Database)
    return;
  const std::string Reason = Database->LostReason();
  if (Reason.empty() && !FDatabaseLost.load())
    return;
  if (!FDatabaseLost.load())
    WriteSystemJournal(LOG_ERR, Reason);
  try {
    TLockGuard<TSQLiteDBEx> Guard(*Database);
    const std::string File = DBFiles::SaveRecovery(*Database, Database->FileName(), Now());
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

// --- THttpCommandServer ------------------------------------------------------

namespace {

const char *const PeriodInfoSpeedSQL =
    "SELECT AVG(AVG_IN) AS AVG_IN, AVG(AVG_OUT) AS AVG_OUT , AVG(MAX_IN) AS MAX_IN, "
    "AVG(MAX_OUT) AS MAX_OUT, MIN(TIMESTAMP) AS MIN_TIMESTAMP, MAX(TIMESTAMP) AS MAX_TIMESTAMP "
    "FROM SPEED WHERE date(TIMESTAMP) BETWEEN :DATE_LO AND :DATE_HI";
const char *const PeriodInfoPingSQL =
    "SELECT AVG(PING_TOTAL / PING_COUNT) AS PING, AVG(DIFF_TOTAL / PING_COUNT) AS JITTER, "
    "AVG(1.0 * LOST_COUNT / (PING_COUNT + LOST_COUNT)) AS LOSS, MIN(DAY) AS MIN_DAY, "
    "MAX(DAY) AS MAX_DAY FROM UPTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI";
const char *const PeriodInfoDowntimeSQL =
    "SELECT SUM(DURATION) AS DURATION FROM DOWNTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI";
const char *const PeriodDataSpeedSQL =
    "SELECT * FROM SPEED WHERE date(TIMESTAMP) BETWEEN :DATE_LO AND :DATE_HI";
const char *const PeriodDataPingSQL =
    "SELECT * FROM UPTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI";
const char *const FamilyDowntimeSQL =
    "SELECT * FROM FAMILY_DOWNTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI ORDER BY DAY, STARTED, "
    "FAMILY";
const char *const PeriodDataDowntimeSQL =
    "SELECT * FROM DOWNTIME WHERE DAY BETWEEN :DATE_LO AND :DATE_HI";

// Opens SQL with DATE_LO and DATE_HI bound as dates (the zero date binds NULL,
// which matches nothing). The caller holds the Database lock.
class TPeriodQuery {
public:
  TPeriodQuery(const char *SQL, TDateTime DateLo, TDateTime DateHi) : FQuery(*Database, SQL) {
    Database->SetParamByNameAsDate("DATE_LO", DateLo);
    Database->SetParamByNameAsDate("DATE_HI", DateHi);
  }
  void Free() { FQuery.Free(); }

private:
  TSQLiteQuery FQuery;
};

// Runs SQL and writes one group from its row (aggregates always yield one).
template <class TWriteRow>
void WriteSummaryGroup(TCommandWriter &Writer, const char *Group, const char *SQL, TDateTime DateLo,
                       TDateTime DateHi, TWriteRow WriteRow) {
  TPeriodQuery Query(SQL, DateLo, DateHi);
  {
    TXMLPushGuard Push(Writer);
    if (Database->Next()) {
      Writer.AddNode(Group);
      WriteRow();
    }
  }
  Query.Free();
}

// Runs SQL and writes one list with an item per row, in the order SQLite returns them.
template <class TWriteRow>
void WriteItemList(TCommandWriter &Writer, const char *List, const char *SQL, TDateTime DateLo,
                   TDateTime DateHi, TWriteRow WriteRow) {
  TPeriodQuery Query(SQL, DateLo, DateHi);
  {
    TXMLPushGuard Push(Writer);
    Writer.AddNode(List);
    while (Database->Next()) {
      TXMLPushGuard Item(Writer);
      Writer.AddNode("item");
      WriteRow();
    }
  }
  Query.Free();
}

} // namespace

THttpCommandServer::THttpCommandServer() {
  SetKeepAlive(true);
  SetLocalOnly(LocalOnly);
  SetPort(AgentConfig.Port);
  SetLimits(TServerLimits::FromConfig(AgentConfig));
  SetTls(AgentConfig.TlsCert, AgentConfig.TlsKey);
}

THttpCommandServer::~THttpCommandServer() {
  Stop();
}

bool THttpCommandServer::CheckPostLogin(const std::string &UserName, const std::string &Password) {
  // CheckPassword takes the Settings lock itself.
  return UserName == LoginUserName && Settings->CheckPassword(Password);
}

void THttpCommandServer::CheckRemoteAccess(const std::string &RemoteIP) {
  if (IsLoopbackAddress(RemoteIP) || Settings->HasPassword())
    return;
  int Held = 0;
  if (FRemoteRefusals.Pass(RemoteIP, Limits().RemoteRefusalLogInterval, Held))
    Logger->LogWarning("Set a console password: remote logins are refused until one is set "
                       "(login from %s)",
                       RemoteIP.c_str());
  RaiseHttpError(403, "Forbidden");
}

void THttpCommandServer::ReportLoginFailures(const std::string &RemoteIP, int Count) {
  Logger->LogWarning("Failed login from %s (%d since the last report)", RemoteIP.c_str(), Count);
}

void THttpCommandServer::DoPost(THttpRequest &Request, THttpResponse &Response) {
  TCommandReader Reader(Request.PostStream);
  TCommandWriter Writer(Response.ContentStream);
  // A body that is not a command document leaves here: the server answers 500.
  Reader.Load();
  try {
    Dispatch(Reader, Writer);
    Writer.SetSuccess(true);
  } catch (const std::exception &E) {
    Writer.SetSuccess(false);
    Writer.SetMessage(E.what());
  }
  Writer.SetCommand(Reader.Command());
  Writer.Save();
}

void THttpCommandServer::Dispatch(TCommandReader &Reader, TCommandWriter &Writer) {
  Reader.GoToRoot();
  switch (Reader.Command()) {
  case XmlSessionSetup:
    return HandleSessionSetup(Reader, Writer);
  case XmlSetSettings:
    return HandleSetSettings(Reader, Writer);
  case XmlGetPeriodInfo:
    return HandleGetPeriodInfo(Reader, Writer);
  case XmlGetPeriodData:
    return HandleGetPeriodData(Reader, Writer);
  case XmlGetAlerts:
    return HandleGetAlerts(Reader, Writer);
  case XmlSetAlerts:
    return HandleSetAlerts(Reader, Writer);
  case XmlTestAlert:
    return HandleTestAlert(Reader, Writer);
  case XmlGetAlertFeatures:
    return Writer.WriteString("features", TAlertFeatures::All().ToText());
  case XmlGetStatus:
    return HandleGetStatus(Reader, Writer);
  case XmlRunTest:
    return HandleRunTest(Reader, Writer);
  case XmlReset:
    return HandleReset(Reader, Writer);
  case XmlGetLatency:
    return HandleGetLatency(Reader, Writer);
  case XmlGetFamilyDowntime:
    return HandleGetFamilyDowntime(Reader, Writer);
  case XmlGetTargets:
    return HandleGetTargets(Reader, Writer);
  case XmlGetResponsiveness:
    return HandleGetResponsiveness(Reader, Writer);
  case XmlGetDataBudget:
    return HandleGetDataBudget(Reader, Writer);
  case XmlSetDataBudget:
    return HandleSetDataBudget(Reader, Writer);
  case XmlInvalidCommand:
    break;
  }
  throw EHttpException("Unimplemented command");
}

void THttpCommandServer::HandleSessionSetup(TCommandReader &, TCommandWriter &Writer) {
  Writer.WriteString("version", GetAppVersion());
  Writer.WriteString("nodename", GetLocalComputerName());
  TLockGuard<TSettings> Guard(*Settings);
  TXMLPushGuard Push(Writer);
  Writer.AddNode("settings");
  Writer.WriteBoolean("speed", Settings->SpeedEnabled());
  Writer.WriteBoolean("uptime", Settings->UptimeEnabled());
  Writer.WriteInteger("ping", Settings->PingInterval());
  Writer.WriteInteger("interval", Settings->SpeedInterval());
}

void THttpCommandServer::HandleSetSettings(TCommandReader &Reader, TCommandWriter &) {
  // Every value is read before anything changes; Change checks the ranges, applies
  // and only then saves, so a refused request leaves the settings as they were.
  // The console always sends the password; a request without one keeps it.
  const bool HasPassword = Reader.HasValue("password");
  const std::string Password = Reader.ReadString("password");
  const bool SpeedEnabled = Reader.ReadBoolean("speed");
  const bool UptimeEnabled = Reader.ReadBoolean("uptime");
  const int PingInterval = Reader.ReadInteger("ping");
  const int SpeedInterval = Reader.ReadInteger("interval");
  Settings->Change(HasPassword ? std::optional<std::string>(Password) : std::nullopt, SpeedEnabled,
                   UptimeEnabled, PingInterval, SpeedInterval);
}

void THttpCommandServer::HandleGetPeriodInfo(TCommandReader &Reader, TCommandWriter &Writer) {
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  // One lock for the three statements, so that they see one state.
  TLockGuard<TSQLiteDBEx> Guard(*Database);
  WriteSummaryGroup(Writer, "speed", PeriodInfoSpeedSQL, DateLo, DateHi, [&] {
    Writer.WriteFloat("avg-in", Database->GetFieldByNameAsDouble("AVG_IN"));
    Writer.WriteFloat("avg-out", Database->GetFieldByNameAsDouble("AVG_OUT"));
    Writer.WriteFloat("max-in", Database->GetFieldByNameAsDouble("MAX_IN"));
    Writer.WriteFloat("max-out", Database->GetFieldByNameAsDouble("MAX_OUT"));
    Writer.WriteDateTime("min-ts", Database->GetFieldByNameAsDateTime("MIN_TIMESTAMP"));
    Writer.WriteDateTime("max-ts", Database->GetFieldByNameAsDateTime("MAX_TIMESTAMP"));
  });
  WriteSummaryGroup(Writer, "ping", PeriodInfoPingSQL, DateLo, DateHi, [&] {
    Writer.WriteFloat("ping", Database->GetFieldByNameAsDouble("PING"));
    Writer.WriteFloat("loss", Database->GetFieldByNameAsDouble("LOSS"));
    Writer.WriteFloat("jitter", Database->GetFieldByNameAsDouble("JITTER"));
    Writer.WriteDate("min-day", Database->GetFieldByNameAsDate("MIN_DAY"));
    Writer.WriteDate("max-day", Database->GetFieldByNameAsDate("MAX_DAY"));
  });
  WriteSummaryGroup(Writer, "downtime", PeriodInfoDowntimeSQL, DateLo, DateHi, [&] {
    Writer.WriteInteger("duration", Database->GetFieldByNameAsInt("DURATION"));
  });
}

void THttpCommandServer::HandleGetPeriodData(TCommandReader &Reader, TCommandWriter &Writer) {
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  TLockGuard<TSQLiteDBEx> Guard(*Database);
  WriteItemList(Writer, "speed", PeriodDataSpeedSQL, DateLo, DateHi, [&] {
    Writer.WriteDateTime("ts", Database->GetFieldByNameAsDateTime("TIMESTAMP"));
    Writer.WriteInteger("avg-in", Database->GetFieldByNameAsInt("AVG_IN"));
    Writer.WriteInteger("avg-out", Database->GetFieldByNameAsInt("AVG_OUT"));
    Writer.WriteInteger("max-in", Database->GetFieldByNameAsInt("MAX_IN"));
    Writer.WriteInteger("max-out", Database->GetFieldByNameAsInt("MAX_OUT"));
  });
  WriteItemList(Writer, "ping", PeriodDataPingSQL, DateLo, DateHi, [&] {
    Writer.WriteDate("day", Database->GetFieldByNameAsDate("DAY"));
    Writer.WriteInteger("hour", Database->GetFieldByNameAsInt("HOUR"));
    Writer.WriteInteger("ping-best", Database->GetFieldByNameAsInt("BEST_PING"));
    Writer.WriteInteger("ping-total", Database->GetFieldByNameAsInt("PING_TOTAL"));
    Writer.WriteInteger("diff-total", Database->GetFieldByNameAsInt("DIFF_TOTAL"));
    Writer.WriteInteger("ping-count", Database->GetFieldByNameAsInt("PING_COUNT"));
    Writer.WriteInteger("lost-count", Database->GetFieldByNameAsInt("LOST_COUNT"));
  });
  WriteItemList(Writer, "downtime", PeriodDataDowntimeSQL, DateLo, DateHi, [&] {
    Writer.WriteDate("day", Database->GetFieldByNameAsDate("DAY"));
    Writer.WriteTime("started", Database->GetFieldByNameAsTime("STARTED"));
    Writer.WriteInteger("duration", Database->GetFieldByNameAsInt("DURATION"));
  });
}

void THttpCommandServer::HandleGetAlerts(TCommandReader &, TCommandWriter &Writer) {
  TLockGuard<TAlertList> Guard(*AlertList);
  Writer.WriteString("json", AlertList->AsJson());
}

void THttpCommandServer::HandleSetAlerts(TCommandReader &Reader, TCommandWriter &) {
  const std::string Json = Reader.ReadString("json");
  // The whole list is read once on its own first: replacing the alerts stops at
  // a bad element, and a refused list must leave the current one in place.
  // Values, programs and recipients come from this machine's rules, not from the
  // request.
  CheckAgentAlertList(Json);
  {
    TLockGuard<TAlertList> Guard(*AlertList);
    AlertList->Replace(Json);
    AlertList->Save();
  }
  AlertList->Updated();
}

void THttpCommandServer::HandleTestAlert(TCommandReader &Reader, TCommandWriter &Writer) {
  TAlertItem Alert;
  ManagedItemFromJson(Alert, Reader.ReadString("json"));
  // A failing action is the test's result, not a failure of the command.
  try {
    CheckAlertActions(Alert);
    AlertBuffers->ExecuteAlert(Alert, TBaseBufferItemArray(), false);
    Writer.WriteBoolean("success", true);
  } catch (const std::exception &E) {
    Writer.WriteBoolean("success", false);
    Writer.WriteString("message", E.what());
  }
}

void THttpCommandServer::HandleGetStatus(TCommandReader &, TCommandWriter &Writer) {
  TLockGuard<TSettings> Guard(*Settings);
  // What keeps the agent from measuring, in the answer's status message: a monitor
  // that cannot send pings, the reason of the last failed speed test.
  std::string Problems;
  auto AddProblem = [&Problems](const std::string &Text) {
    if (!Text.empty())
      Problems += (Problems.empty() ? "" : "; ") + Text;
  };
  if (UptimeMonitor)
    AddProblem(UptimeMonitor->Problem());
  if (SpeedTest)
    AddProblem(SpeedTest->LastFailure());
  Writer.SetMessage(Problems);
  TXMLPushGuard Push(Writer);
  Writer.AddNode("speed");
  if (!Settings->SpeedEnabled())
    return;
  // Settings creates the speed test whenever it enables it, under this lock.
  if (!SpeedTest)
    throw EHttpException("Speed test is enabled but not running");
  Writer.WriteInteger("state", SpeedTest->TestState());
  // The tick starts a test when its count is a multiple of the interval in seconds.
  const int64_t Interval = int64_t(Settings->SpeedInterval()) * 60;
  if (Interval <= 0)
    throw EHttpException("Speed test interval is not set");
  Writer.WriteInt64("next", Interval - FTickCount.load() % Interval);
}

void THttpCommandServer::HandleRunTest(TCommandReader &, TCommandWriter &) {
  // SpeedTest is created and freed under the Settings lock.
  TLockGuard<TSettings> Guard(*Settings);
  if (SpeedTest)
    SpeedTest->Run();
}

void THttpCommandServer::HandleReset(TCommandReader &, TCommandWriter &) {
  TLockGuard<TSQLiteDBEx> Guard(*Database);
  Database->ExecSQL("DELETE FROM SPEED");
  Database->ExecSQL("DELETE FROM UPTIME");
  Database->ExecSQL("DELETE FROM DOWNTIME");
  Database->ExecSQL("DELETE FROM LATENCY");
  Database->ExecSQL("DELETE FROM FAMILY_DOWNTIME");
  Database->ExecSQL("DELETE FROM RESPONSIVENESS");
  Database->ExecSQL("DELETE FROM SPEED_BYTES");
  Database->Vacuum();
}

namespace {

// "all" (or nothing), "ipv4", "ipv6" or a target's address.
TLatencyScope ScopeOf(const std::string &Text) {
  if (Text.empty() || Text == "all")
    return TLatencyScope::lsAll;
  if (Text == "ipv4")
    return TLatencyScope::lsIPv4;
  if (Text == "ipv6")
    return TLatencyScope::lsIPv6;
  return TLatencyScope::lsTarget;
}

void WriteLatencyValues(TCommandWriter &Writer, const TLatencyHour &Hour) {
  Writer.WriteInt64("answered", static_cast<int64_t>(Hour.Answered));
  Writer.WriteInt64("lost", static_cast<int64_t>(Hour.Lost));
  const std::pair<const char *, uint32_t> Values[] = {
      {"p10", Hour.P10}, {"p25", Hour.P25}, {"p50", Hour.P50}, {"p75", Hour.P75},
      {"p90", Hour.P90}, {"p95", Hour.P95}, {"p99", Hour.P99}, {"max", Hour.Max}};
  for (const auto &[Name, Value] : Values)
    Writer.WriteInt64(Name, Value);
}

} // namespace

// Request: date-lo, date-hi, scope. Answer: list "latency", an item per hour with
// answers (day, hour, answered, lost, p10 ... p99, max in ms), and list "targets",
// an item per target of the period with the same values over the whole period.
void THttpCommandServer::HandleGetLatency(TCommandReader &Reader, TCommandWriter &Writer) {
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  const std::string Scope = Reader.ReadString("scope");
  TLatencyPeriod Period;
  {
    TLockGuard<TSQLiteDBEx> Guard(*Database);
    Period = ReadLatencyPeriod(*Database, DateLo, DateHi, ScopeOf(Scope), Scope);
  }
  TXMLPushGuard Push(Writer);
  Writer.AddNode("latency");
  for (const TLatencyHour &Hour : Period.Series) {
    TXMLPushGuard Item(Writer);
    Writer.AddNode("item");
    Writer.WriteDate("day", Hour.Day);
    Writer.WriteInteger("hour", Hour.Hour);
    WriteLatencyValues(Writer, Hour);
  }
  Writer.GoToRoot();
  Writer.AddNode("targets");
  for (const TLatencyTarget &Target : Period.Targets) {
    TXMLPushGuard Item(Writer);
    Writer.AddNode("item");
    Writer.WriteString("target", Target.Target);
    Writer.WriteInteger("family", Target.Family);
    WriteLatencyValues(Writer, Target.Values);
  }
}

void THttpCommandServer::HandleGetFamilyDowntime(TCommandReader &Reader, TCommandWriter &Writer) {
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  TLockGuard<TSQLiteDBEx> Guard(*Database);
  WriteItemList(Writer, "downtime", FamilyDowntimeSQL, DateLo, DateHi, [&] {
    Writer.WriteInteger("family", Database->GetFieldByNameAsInt("FAMILY"));
    Writer.WriteDate("day", Database->GetFieldByNameAsDate("DAY"));
    Writer.WriteTime("started", Database->GetFieldByNameAsTime("STARTED"));
    Writer.WriteInteger("duration", Database->GetFieldByNameAsInt("DURATION"));
  });
}

// Answer: list "targets" (target, family, answered, ping in ms) as the last cycle
// found them, list "families" (family, state: 0 not yet known, 1 up, 2 down, since).
// Both are empty while uptime monitoring is off.
void THttpCommandServer::HandleGetTargets(TCommandReader &, TCommandWriter &Writer) {
  std::vector<TFamilyWatch::TTargetState> Targets;
  std::vector<TFamilyWatch::TFamilyState> Families;
  {
    // The monitor is created and freed under the Settings lock.
    TLockGuard<TSettings> Guard(*Settings);
    if (UptimeMonitor) {
      Targets = UptimeMonitor->Families().LastCycle();
      Families = UptimeMonitor->Families().Families();
    }
  }
  TXMLPushGuard Push(Writer);
  Writer.AddNode("targets");
  for (const auto &Target : Targets) {
    TXMLPushGuard Item(Writer);
    Writer.AddNode("item");
    Writer.WriteString("target", Target.Target);
    Writer.WriteInteger("family", Target.Family);
    Writer.WriteBoolean("answered", Target.Answered);
    Writer.WriteInt64("ping", Target.Answered ? Target.RoundTrip : 0);
  }
  Writer.GoToRoot();
  Writer.AddNode("families");
  for (const auto &Family : Families) {
    TXMLPushGuard Item(Writer);
    Writer.AddNode("item");
    Writer.WriteInteger("family", Family.Family);
    Writer.WriteInteger("state", Family.State);
    Writer.WriteDateTime("since", Family.Since == TFamilyWatch::TTimePoint{}
                                      ? 0
                                      : LocalDateTimeFromTimePoint(Family.Since));
  }
}

void THttpCommandServer::HandleGetResponsiveness(TCommandReader &Reader, TCommandWriter &Writer) {
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  TLockGuard<TSQLiteDBEx> Guard(*Database);
  WriteResponsivenessList(*Database, Writer, DateLo, DateHi,
                          [](const TResponsiveness &Value) { return LatencyGrade(Value); });
}

namespace {

TDateTime QuietTime(int Minutes) {
  return MakeTime(Minutes / 60, Minutes % 60, 0);
}

int QuietMinutes(TDateTime Time) {
  return MinuteOfDay(TimeOf(Time));
}

} // namespace

// Answer: "budget" (GB a month, 0: none), "quiet-from" and "quiet-to" (times of day;
// equal: no quiet hours), "quiet" (scheduled tests are held back now), "used" (bytes
// the speed tests moved this calendar month), "last-test" (bytes of the newest test,
// the estimate of the next one) and "note" ("Data budget reached (x of y GB)" while
// tests are skipped, else empty; not "status", the name of the answer's trailer). Its own command,
// so that the answers a console of the first release reads keep every byte.
void THttpCommandServer::HandleGetDataBudget(TCommandReader &, TCommandWriter &Writer) {
  TLockGuard<TSettings> Guard(*Settings);
  const TMonthUsage Usage = AgentMonthUsage();
  Writer.WriteInteger("budget", Settings->DataBudget());
  Writer.WriteTime("quiet-from", QuietTime(Settings->QuietFrom()));
  Writer.WriteTime("quiet-to", QuietTime(Settings->QuietTo()));
  Writer.WriteBoolean("quiet", AgentInQuietHours());
  Writer.WriteInt64("used", Usage.Used);
  Writer.WriteInt64("last-test", Usage.LastTest);
  Writer.WriteString("note", DataBudgetRefusal(Usage, Settings->DataBudget()));
}

// Request: any of "budget", "quiet-from", "quiet-to"; one left out keeps its value.
void THttpCommandServer::HandleSetDataBudget(TCommandReader &Reader, TCommandWriter &) {
  TLockGuard<TSettings> Guard(*Settings);
  const int Budget =
      Reader.HasValue("budget") ? Reader.ReadInteger("budget") : Settings->DataBudget();
  const int From = Reader.HasValue("quiet-from") ? QuietMinutes(Reader.ReadTime("quiet-from"))
                                                 : Settings->QuietFrom();
  const int To =
      Reader.HasValue("quiet-to") ? QuietMinutes(Reader.ReadTime("quiet-to")) : Settings->QuietTo();
  Settings->ChangeSchedule(Budget, From, To);
}
