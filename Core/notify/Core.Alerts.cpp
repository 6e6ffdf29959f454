#include "Core.Alerts.h"

#include "Core.AlertHistory.h"

#include "Common.Formatter.h"
#include "Core.Config.h"
#include "Core.Email.h"
#include "Core.Logger.h"
#include "Core.Metrics.h"
#include "Core.Process.h"
#include "Core.Webhook.h"
#include "IPUtil.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

namespace {

// Evaluation reads only the newest Count results per alert, so a buffer needs no
// more than the largest Count of its alerts. It keeps at least the largest Count the
// console's editor offers, so that an alert added later can still fire at once on
// the recent history, plus a margin; memory stays flat however long the agent runs.
constexpr size_t EditorMaxCount = 100;
constexpr size_t RetentionMargin = 16;

bool PingQualifies(const TPingBufferItem &Item, const TPingTimeAlert &Condition) {
  return Item.PingTime() != NoPingReply && Item.PingTime() > Condition.PingTime();
}

bool PingGood(const TPingBufferItem &Item, const TPingTimeAlert &Condition) {
  return Item.PingTime() != NoPingReply && Item.PingTime() <= Condition.PingTime();
}

bool SpeedQualifies(const TSpeedItem &Speed, const TSpeedAlert &Condition) {
  return !(Speed == SpeedTestFailed) && Speed.Max < Condition.SpeedInBytes();
}

bool SpeedGood(const TSpeedItem &Speed, const TSpeedAlert &Condition) {
  return !(Speed == SpeedTestFailed) && Speed.Max >= Condition.SpeedInBytes();
}

// A speed test without loaded samples (failed, or no target answered) says nothing
// either way.
bool LoadedQualifies(const TSpeedBufferItem &Item, const TPingTimeAlert &Condition) {
  const auto &Loaded = Item.Latency().LoadedP90;
  return Loaded && *Loaded > Condition.PingTime();
}

bool LoadedGood(const TSpeedBufferItem &Item, const TPingTimeAlert &Condition) {
  const auto &Loaded = Item.Latency().LoadedP90;
  return Loaded && *Loaded <= Condition.PingTime();
}

// True when the buffer holds Count >= 1 items and each of the newest Count passes.
template <class T, class TPredicate>
bool NewestAll(const TBaseBufferList<T> &Buffer, int32_t Count, TPredicate Predicate) {
  if (Count <= 0 || static_cast<size_t>(Count) > Buffer.Count())
    return false;
  for (size_t Age = 0; Age < static_cast<size_t>(Count); ++Age)
    if (!Predicate(Buffer.Newest(Age)))
      return false;
  return true;
}

// True when the buffer holds Count >= 1 items and each of the newest Count items
// qualifies and was not yet handled for the alert. Marks are set on whole windows
// of results, so a window that overlaps an earlier one has a handled item at its
// old end: testing that item first makes the common case one lookup.
template <class T, class TQualifies>
bool WindowMet(const TBaseBufferList<T> &Buffer, int32_t Count, const TGuid &Guid,
               TQualifies Qualifies) {
  if (Count <= 0 || static_cast<size_t>(Count) > Buffer.Count())
    return false;
  const size_t Size = static_cast<size_t>(Count);
  if (Buffer.Newest(Size - 1).WasHandled(Guid))
    return false;
  if (!NewestAll(Buffer, Count, Qualifies))
    return false;
  for (size_t Age = 0; Age < Size; ++Age)
    if (Buffer.Newest(Age).WasHandled(Guid))
      return false;
  return true;
}

} // namespace

bool ReadManagedListText(TSQLiteDBEx &Db, const std::string &Name, std::string &Text) {
  TLockGuard Lock(Db);
  TSQLiteQuery Query(Db, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?");
  Db.SetParamAsString(1, Name);
  if (!Db.Next() || Db.GetFieldIsNull(0))
    return false;
  Text = Db.GetFieldAsString(0);
  Query.Free();
  return true;
}

void WriteManagedListText(TSQLiteDBEx &Db, const std::string &Name, const std::string &Text) {
  TLockGuard Lock(Db);
  TSQLiteQuery Query(Db, "INSERT OR REPLACE INTO CONFIG VALUES (?, ?)");
  Db.SetParamAsString(1, Name);
  Db.SetParamAsString(2, Text);
  Db.Exec();
  Query.Free();
}

void TAlertList::Replace(const std::string &Text) {
  std::vector<TAlertItem> Old;
  for (const auto &Item : *this)
    Old.push_back(*Item);
  SetAsJson(Text);
  for (const auto &Item : *this)
    for (const TAlertItem &Before : Old)
      if (Before.Guid() == Item->Guid()) {
        Item->KeepAbsentKeys(Before);
        break;
      }
}

void TAlertList::Updated() {
  TManagedList<TAlertItem>::Updated();
  if (FBuffers)
    FBuffers->CheckAlerts(TAlertTypes::All());
}

TAlertBuffers::TAlertBuffers(TAlertList &List, TClock Clock)
    : FList(List), FClock(std::move(Clock)), FRules(TAlertActionRules::FromConfig(TAgentConfig())) {
  TLockGuard Lock(FList);
  FList.FBuffers = this;
}

TAlertBuffers::TAlertBuffers(TAlertList &List, TAlertActionRules Rules, TClock Clock)
    : TAlertBuffers(List, std::move(Clock)) {
  FRules = std::move(Rules);
}

TAlertBuffers::~TAlertBuffers() {
  TLockGuard Lock(FList);
  FList.FBuffers = nullptr;
}

TClockPoint TAlertBuffers::CurrentTime() const {
  return FClock ? FClock() : WallClockNow();
}

void TAlertBuffers::SetMailSink(TMailSink Sink) {
  std::lock_guard Lock(FMailSinkLock);
  FMailSink = std::move(Sink);
}

void TAlertBuffers::SetWebhookSink(TWebhookSink Sink) {
  std::lock_guard Lock(FMailSinkLock);
  FWebhookSink = std::move(Sink);
}

size_t TAlertBuffers::PingBufferCount() {
  TLockGuard Lock(*this);
  return FPingBuffers.Count();
}

size_t TAlertBuffers::SpeedBufferCount() {
  TLockGuard Lock(*this);
  return FSpeedBuffers.Count();
}

template <class T>
void TAlertBuffers::Append(TBaseBufferList<T> &Buffer, std::unique_ptr<T> Item, TAlertTypes Types) {
  TLockGuard Lock(*this);
  Buffer.Add(std::move(Item));
  CheckAlerts(Types);
}

void TAlertBuffers::AddSuccessfulPing(int32_t PingTime) {
  Append(FPingBuffers, std::make_unique<TPingBufferItem>(PingTime, CurrentTime()),
         {atPingTime, atDowntime});
}

void TAlertBuffers::AddFailedPing() {
  Append(FPingBuffers, std::make_unique<TPingBufferItem>(NoPingReply, CurrentTime()),
         {atPingTime, atDowntime});
}

void TAlertBuffers::AddSuccessfulSpeedTest(const TSpeedItem &UploadSpeed,
                                           const TSpeedItem &DownloadSpeed,
                                           const TLoadedFigures &Latency) {
  Append(FSpeedBuffers,
         std::make_unique<TSpeedBufferItem>(UploadSpeed, DownloadSpeed, CurrentTime(), Latency),
         {atUpload, atDownload, atLoadedLatency});
}

void TAlertBuffers::AddFailedSpeedTest() {
  Append(FSpeedBuffers,
         std::make_unique<TSpeedBufferItem>(SpeedTestFailed, SpeedTestFailed, CurrentTime()),
         {atUpload, atDownload, atLoadedLatency});
}

template <class T, class TBad, class TGood>
void TAlertBuffers::Evaluate(TBaseBufferList<T> &Buffer, const TAlertItem &Alert, int32_t Count,
                             TBad Bad, TGood Good) {
  const std::string Key = Alert.Guid().ToString();
  if (WindowMet(Buffer, Count, Alert.Guid(), Bad)) {
    TBaseBufferItemArray Items = Buffer.GetNewestItems(Count);
    ExecuteAlert(Alert, Items, true);
    for (TBaseBufferItem *Item : Items)
      Item->SetHandled(Alert.Guid());
    if (Alert.Recovery())
      FFiring.insert(Key);
    return;
  }
  if (FFiring.count(Key) == 0 || !NewestAll(Buffer, Count, Good))
    return;
  FFiring.erase(Key);
  if (Alert.Recovery())
    ExecuteRecovery(Alert, Buffer.GetNewestItems(Count));
}

void TAlertBuffers::CheckAlerts(TAlertTypes Types) {
  TLockGuard Lock(*this);
  TLockGuard ListLock(FList);
  size_t PingKeep = EditorMaxCount, SpeedKeep = EditorMaxCount;
  std::set<std::string> Present;
  for (const auto &Owned : FList) {
    const TAlertItem &Alert = *Owned;
    Present.insert(Alert.Guid().ToString());
    const TAlertType Type = Alert.AlertType();
    // A list saved before counts were checked may hold a larger one.
    const size_t Count = static_cast<size_t>(std::clamp(Alert.ConditionCount(), 0, MaxAlertCount));
    switch (Type) {
    case atUpload:
    case atDownload: {
      SpeedKeep = std::max(SpeedKeep, Count);
      if (!Types.Contains(Type))
        continue;
      const bool Up = Type == atUpload;
      const TSpeedAlert &Condition = Up ? Alert.Upload() : Alert.Download();
      auto Speed = [Up](const TSpeedBufferItem &Item) -> const TSpeedItem & {
        return Up ? Item.UploadSpeed() : Item.DownloadSpeed();
      };
      Evaluate(
          FSpeedBuffers, Alert, Condition.Count(),
          [&](const TSpeedBufferItem &Item) { return SpeedQualifies(Speed(Item), Condition); },
          [&](const TSpeedBufferItem &Item) { return SpeedGood(Speed(Item), Condition); });
      break;
    }
    case atLoadedLatency: {
      SpeedKeep = std::max(SpeedKeep, Count);
      if (!Types.Contains(Type))
        continue;
      const TPingTimeAlert &Condition = Alert.LoadedLatency();
      Evaluate(
          FSpeedBuffers, Alert, Condition.Count(),
          [&](const TSpeedBufferItem &Item) { return LoadedQualifies(Item, Condition); },
          [&](const TSpeedBufferItem &Item) { return LoadedGood(Item, Condition); });
      break;
    }
    case atPingTime: {
      PingKeep = std::max(PingKeep, Count);
      if (!Types.Contains(Type))
        continue;
      const TPingTimeAlert &Condition = Alert.PingTime();
      Evaluate(
          FPingBuffers, Alert, Condition.Count(),
          [&](const TPingBufferItem &Item) { return PingQualifies(Item, Condition); },
          [&](const TPingBufferItem &Item) { return PingGood(Item, Condition); });
      break;
    }
    case atDowntime:
      // Decided by the uptime monitor (CheckDowntime).
      break;
    }
  }
  // An alert that was removed has nothing left to recover from.
  std::erase_if(FFiring, [&Present](const std::string &Key) { return Present.count(Key) == 0; });
  FPingBuffers.Trim(PingKeep + RetentionMargin);
  FSpeedBuffers.Trim(SpeedKeep + RetentionMargin);
}

void TAlertBuffers::CheckDowntime(TClockPoint Started, std::chrono::milliseconds Length,
                                  bool Ended) {
  std::optional<TNoticeVerdict> Verdict;
  {
    std::lock_guard Lock(FVerdictLock);
    if (FVerdictSource)
      Verdict = FVerdictSource();
  }
  TLockGuard Lock(*this);
  TLockGuard ListLock(FList);
  const TNoticeVerdict *Where = Verdict ? &*Verdict : nullptr;
  const auto Fire = [&](const TAlertItem &Alert, const TBaseBufferItemArray &Items) {
    AgentMetrics().NoteAlertFired(atDowntime);
    Notify(Alert, Items, true, "alert", Where);
  };
  for (const auto &Owned : FList) {
    const TAlertItem &Alert = *Owned;
    if (Alert.AlertType() != atDowntime)
      continue;
    const std::string Key = Alert.Guid().ToString();
    // Whole seconds, as the DOWNTIME table counts them.
    const bool Passed = Length.count() / 1000 > Alert.Downtime().Downtime();
    TPingBufferItem First(NoPingReply, Started), Last(NoPingReply, Started + Length);
    if (!Ended) {
      // Only an alert that will also say "back" speaks up while the outage lasts:
      // its program runs at once, its messages wait for the line.
      if (Alert.Recovery() && Passed && FFiring.insert(Key).second)
        Fire(Alert, {&First, &Last});
      continue;
    }
    const bool Fired = FFiring.erase(Key) > 0;
    if (!Passed)
      continue;
    if (!Fired)
      Fire(Alert, {&First, &Last});
    if (Alert.Recovery())
      Notify(Alert, {&First, &Last}, true, "recovery", Where);
  }
}

void CheckAgentAlertList(const std::string &Json, const TAlertActionRules &Rules) {
  std::set<std::string> Guids;
  ReadJsonList(Json, [&Guids, &Rules](const TJsonObject &Object) {
    TAlertItem Item;
    Item.ReadFields(Object);
    CheckAlertValues(Item);
    CheckAlertActions(Item, Rules);
    // Evaluation keeps its marks by GUID: two alerts with one would share them.
    if (!Guids.insert(Item.Guid().ToString()).second)
      throw std::invalid_argument("Two alerts have the GUID " + Item.Guid().ToString());
  });
}

void CheckAlertActions(const TAlertItem &Alert, const TAlertActionRules &Rules) {
  if (Alert.Execute().Enabled())
    AllowedProgram(Alert.Execute().FileName(), Rules.ProgramDir);
  if (Alert.SendMail().Enabled())
    CheckMailRecipients(Alert.SendMail().Target());
  if (Alert.Webhook().Enabled()) {
    CheckWebhookUrl(Alert.Webhook().Url(), Rules.OwnPorts);
    // A template that cannot give JSON is refused now, not at 3 a.m.
    WebhookPayload(Alert.Webhook().Template(), SampleWebhookNotice());
  }
}

void TAlertBuffers::ExecuteAlert(const TAlertItem &Alert, const TBaseBufferItemArray &Items,
                                 bool Silent) {
  if (Silent) // a fired alert, not a console's test
    AgentMetrics().NoteAlertFired(Alert.AlertType());
  Notify(Alert, Items, Silent, Silent ? "alert" : "test");
}

void TAlertBuffers::ExecuteRecovery(const TAlertItem &Alert, const TBaseBufferItemArray &Items) {
  Notify(Alert, Items, true, "recovery");
}

void TAlertBuffers::Notify(const TAlertItem &Alert, const TBaseBufferItemArray &Items, bool Silent,
                           const char *Event, const TNoticeVerdict *Verdict) {
  const bool Recovery = std::strcmp(Event, "recovery") == 0;
  const TAlertActionRules Rules = ActionRules();
  std::vector<std::string> Outcomes;
  if (Alert.Execute().Enabled())
    Outcomes.push_back(RunProgram(Alert, Rules, Silent, Event, Recovery));
  if (Alert.SendMail().Enabled()) {
    // A test reports an e-mail that cannot go out; an alert logs it and goes on.
    std::string Refusal;
    const bool Queued =
        QueueMail(BuildAlertMail(Alert, Items, Recovery, Verdict), Silent ? nullptr : &Refusal);
    if (!Queued && !Silent && !Refusal.empty())
      throw std::runtime_error("The e-mail cannot be sent: " + Refusal);
    Outcomes.push_back(Queued ? "e-mail queued" : "e-mail not queued");
  }
  if (Alert.Webhook().Enabled())
    Outcomes.push_back(SendWebhook(Alert, Items, Rules, Silent, Event, Verdict));
  if (Silent && !Recovery)
    NoteFiring(Alert, Outcomes);
}

std::string TAlertBuffers::RunProgram(const TAlertItem &Alert, const TAlertActionRules &Rules,
                                      bool Silent, const char *Event, bool Recovery) {
  if (Silent && !ProgramMayRun(Alert, Recovery))
    return "program not run";
  try {
    // The same program hears of the alert and of its recovery; this tells which.
    StartProcess(Alert.Execute().FileName(), Rules.ProgramDir,
                 {std::string("VANTOR_EVENT=") + Event});
  } catch (const std::exception &E) {
    if (!Silent)
      throw std::runtime_error(
          Format("Failed to run %s: %s", Alert.Execute().FileName().c_str(), E.what()));
    if (Logger)
      Logger->LogWarning("Failed to run %s: %s", Alert.Execute().FileName().c_str(), E.what());
    return "program failed";
  }
  return "program ran";
}

std::string TAlertBuffers::SendWebhook(const TAlertItem &Alert, const TBaseBufferItemArray &Items,
                                       const TAlertActionRules &Rules, bool Silent,
                                       const char *Event, const TNoticeVerdict *Verdict) {
  auto Message = std::make_unique<TWebhookMessage>();
  Message->Url = Alert.Webhook().Url();
  try {
    TWebhookNotice Notice = BuildWebhookNotice(Alert, Items, Event, Verdict);
    Message->Title = Notice.Title;
    Message->Body = WebhookPayload(Alert.Webhook().Template(), Notice);
    if (!Silent) {
      // A test posts at once, so that the console shows what the receiver said.
      PostWebhook(Message->Url, Message->Body, Rules.WebhookCaFile, std::chrono::seconds(10),
                  Rules.OwnPorts);
      return "webhook posted";
    }
  } catch (const EWebhookError &E) {
    // The console hears the status or "no connection", not the socket's story.
    throw std::runtime_error("The webhook post failed: " + E.Summary());
  } catch (const std::exception &E) {
    if (!Silent)
      throw std::runtime_error(std::string("The webhook post failed: ") + E.what());
    if (Logger)
      Logger->LogWarning("Webhook notice to %s not sent: %s", MaskedUrl(Message->Url).c_str(),
                         E.what());
    return "webhook not sent";
  }
  QueueWebhook(std::move(Message));
  return "webhook queued";
}

std::string AlertFiringText(const TAlertItem &Alert, const std::string &Actions) {
  return Format("%s alert (%s) fired: %s", AlertTypeName(Alert.AlertType()),
                Alert.ToString().c_str(), Actions.empty() ? "no actions" : Actions.c_str());
}

void TAlertBuffers::NoteFiring(const TAlertItem &Alert, const std::vector<std::string> &Outcomes) {
  std::string Actions;
  for (const std::string &Outcome : Outcomes)
    Actions += (Actions.empty() ? "" : ", ") + Outcome;
  if (Logger)
    Logger->LogInfo(AlertFiringText(Alert, Actions));
  TSQLiteDBEx *Db;
  {
    std::lock_guard Lock(FMailSinkLock);
    Db = FFiringDatabase;
  }
  if (!Db)
    return;
  try {
    RecordAlertFiring(*Db, {Alert.Guid().ToString(), LocalDateTimeFromTimePoint(CurrentTime()),
                            Actions.empty() ? "no actions" : Actions});
  } catch (const std::exception &E) {
    // The actions went out; a history that cannot be written must not stop the next.
    if (Logger)
      Logger->LogWarning("The firing of the %s alert was not recorded: %s",
                         AlertTypeName(Alert.AlertType()), E.what());
  }
}

void TAlertBuffers::SetVerdictSource(TVerdictSource Source) {
  std::lock_guard Lock(FVerdictLock);
  FVerdictSource = std::move(Source);
}

void TAlertBuffers::SetFiringDatabase(TSQLiteDBEx *Db) {
  std::lock_guard Lock(FMailSinkLock);
  FFiringDatabase = Db;
}

void TAlertBuffers::SetProgramClock(TSteadyClock Clock) {
  std::lock_guard Lock(FProgramLock);
  FProgramClock = std::move(Clock);
}

bool TAlertBuffers::ProgramMayRun(const TAlertItem &Alert, bool Recovery) {
  std::lock_guard Lock(FProgramLock);
  const auto Now = FProgramClock ? FProgramClock() : std::chrono::steady_clock::now();
  std::erase_if(FProgramRuns, [Now](const auto &Entry) {
    return !Entry.second.Heard && Now - Entry.second.Time >= ProgramInterval;
  });
  // With the type: a list stored before GUIDs were checked may give two alerts one.
  auto [It, First] =
      FProgramRuns.try_emplace(Alert.Guid().ToString() + std::to_string(Alert.AlertType()));
  TProgramRun &Run = It->second;
  if (Recovery) {
    // The program hears of a recovery when it heard of the alert, and only then.
    const bool Heard = Run.Heard;
    Run.Heard = false;
    return Heard;
  }
  if (First || Now - Run.Time >= ProgramInterval) {
    Run = TProgramRun{Now, true, false};
    return true;
  }
  if (!Run.Logged && Logger)
    Logger->LogWarning("Program %s of the %s alert not run: it ran less than a minute ago",
                       Alert.Execute().FileName().c_str(), AlertTypeName(Alert.AlertType()));
  // A repeat while the program knows of the alert: its recovery is still due.
  Run.Logged = true;
  return false;
}

TAlertActionRules TAlertActionRules::FromConfig(const TAgentConfig &Config) {
  return {Config.AlertProgramDir, Config.WebhookCaFile, TWebhookOwnPorts::FromConfig(Config)};
}

void TAlertBuffers::SetActionRules(TAlertActionRules Rules) {
  std::lock_guard Lock(FMailSinkLock);
  FRules = std::move(Rules);
}

TAlertActionRules TAlertBuffers::ActionRules() {
  std::lock_guard Lock(FMailSinkLock);
  return FRules;
}

void TAlertBuffers::SetDispatchers(TMailDispatcher *Mail, TWebhookDispatcher *Webhooks) {
  std::lock_guard Lock(FMailSinkLock);
  FMailDispatcher = Mail;
  FWebhookDispatcher = Webhooks;
}

void TAlertBuffers::QueueWebhook(std::unique_ptr<TWebhookMessage> Message) {
  TWebhookSink Sink;
  {
    std::lock_guard Lock(FMailSinkLock);
    // Under the lock: the agent clears the dispatcher before freeing it.
    if (!FWebhookSink) {
      if (FWebhookDispatcher)
        FWebhookDispatcher->Queue(std::move(Message));
      return;
    }
    Sink = FWebhookSink;
  }
  Sink(std::move(Message));
}

bool TAlertBuffers::QueueMail(std::unique_ptr<TMailMessage> Message, std::string *Refusal) {
  TMailSink Sink;
  {
    std::lock_guard Lock(FMailSinkLock);
    if (!FMailSink) {
      if (FMailDispatcher)
        return FMailDispatcher->Queue(std::move(Message), Refusal);
      if (Refusal)
        *Refusal = "the mail dispatcher is not running";
      return false;
    }
    Sink = FMailSink;
  }
  Sink(std::move(Message));
  return true;
}
