/*
 * Keeps recent ping and speed results in two buffers and fires the alerts whose conditions they
 * meet. Each added result, and each change to the alert list, leads to CheckAlerts, which looks at
 * the newest results for every alert of the requested types. An alert that fires starts its
 * program and queues its e-mail, and the results it used are marked with its GUID so that they do
 * not fire it again. Downtime alerts are not decided here, though their mails are laid out here.
 * The alert list and the buffers have separate locks, and a check holds both.
 */
#include "Core.Alerts.h"

#include "Common.Formatter.h"
#include "Core.Config.h"
#include "Core.DB.h"
#include "Core.Email.h"
#include "Core.Logger.h"
#include "Core.Metrics.h"
#include "Core.Process.h"
#include "IPUtil.h"

#include <algorithm>
#include <cassert>
#include <clocale>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

// Both pointers are set by the constructor of AlertGlobals and are null before it runs and after
// its destructor.
TAlertList *AlertList = nullptr;
TAlertBuffers *AlertBuffers = nullptr;

namespace {

// Evaluation reads only the newest Count results per alert, so a buffer needs no
// more than the largest Count of its alerts. It keeps at least the largest Count the
// console's editor offers, so that an alert added later can still fire at once on
// the recent history, plus a margin; memory stays flat however long the agent runs.
constexpr size_t EditorMaxCount = 100;
// With no alert above 100 results, the limit passed to Trim is 100 + 16 = 116.
constexpr size_t RetentionMargin = 16;

// List must be declared before Buffers: the constructor of Buffers locks the list and registers
// itself there, and its destructor, which runs before that of List, unregisters it again. The
// global pointers are cleared first of all, before either member is destroyed.
struct TAlertGlobals {
  TAlertList List;
  TAlertBuffers Buffers{List};
  TAlertGlobals() {
    AlertList = &List;
    AlertBuffers = &Buffers;
  }
  ~TAlertGlobals() {
    AlertBuffers = nullptr;
    AlertList = nullptr;
  }
};
TAlertGlobals AlertGlobals;

// A ping without reply does not count as a slow one. The limit itself does not qualify either:
// with a limit of 100 ms, 100 fails and 101 qualifies.
bool PingQualifies(const TPingBufferItem &Item, const TPingTimeAlert &Condition) {
  return Item.PingTime() != NoPingReply && Item.PingTime() > Condition.PingTime();
}

// A failed test does not count as a slow one, and the speed must be strictly below the limit.
bool SpeedQualifies(const TSpeedItem &Speed, const TSpeedAlert &Condition) {
  return !(Speed == SpeedTestFailed) && Speed.Max < Condition.SpeedInBytes();
}

// True when the buffer holds Count >= 1 items and each of the newest Count items
// qualifies and was not yet handled for the alert. Marks are set on whole windows
// of results, so a window that overlaps an earlier one has a handled item at its
// old end: testing that item first makes the common case one lookup.
template <class T, class TQualifies>
bool WindowMet(const TBaseBufferList<T> &Buffer, int32_t Count, const TGuid &Guid,
               TQualifies Qualifies) {
  // The sign is tested before the cast, since a negative Count would turn into a huge size_t.
  if (Count <= 0 || static_cast<size_t>(Count) > Buffer.Count())
    return false;
  const size_t Size = static_cast<size_t>(Count);
  // Age 0 is the newest item, so Size - 1 is the oldest in the window. With Count 3 and results 1
  // to 3 handled, result 4 gives the window 2 to 4, whose oldest item is handled. The alert can
  // fire again at result 6, on the window 4 to 6.
  if (Buffer.Newest(Size - 1).WasHandled(Guid))
    return false;
  for (size_t Age = 0; Age < Size; ++Age)
    if (!Qualifies(Buffer.Newest(Age)))
      return false;
  // The first test is not enough when Count has grown under the same GUID. With results 4 to 6
  // handled and Count raised from 3 to 5, the window 3 to 7 starts with an unhandled item but
  // still holds handled ones.
  for (size_t Age = 0; Age < Size; ++Age)
    if (Buffer.Newest(Age).WasHandled(Guid))
      return false;
  return true;
}

// The columns of alert e-mails, as Format("%-30s %-20s %-20s") lays them out: each
// field left-aligned and padded with spaces to its width, one space between fields.
std::string Columns(std::initializer_list<std::string_view> Fields) {
  // A longer field is not cut and pushes the later ones to the right. The last field is padded
  // too, so two short fields give 30 + 1 + 20 = 51 characters and three give 72.
  static constexpr size_t Widths[] = {30, 20, 20};
  std::string Line;
  size_t Column = 0;
  for (std::string_view Field : Fields) {
    assert(Column < std::size(Widths) && "Core.Alerts: too many mail columns");
    if (Column > 0)
      Line += ' ';
    Line += Field;
    // The comparison also keeps the unsigned subtraction below from wrapping around.
    if (Field.size() < Widths[Column])
      Line.append(Widths[Column] - Field.size(), ' ');
    ++Column;
  }
  return Line;
}

// The casts rely on Items coming from the buffer that belongs to the alert's type: ping items for
// ping time, speed items for upload and download.
void AddResultLines(const TAlertItem &Alert, const TBaseBufferItemArray &Items,
                    std::vector<std::string> &Body) {
  switch (Alert.AlertType()) {
  case atDowntime:
    // A downtime alert passes two items, the first and the last failed ping of the outage. With
    // any other number the mail gets no result lines.
    if (Items.size() == 2) {
      auto Seconds =
          std::chrono::duration_cast<std::chrono::seconds>(Items[1]->Time() - Items[0]->Time());
      Body.push_back(Columns({Items[0]->TimeText(), "Ping failed"}));
      Body.push_back(Columns({"...", "..."}));
      Body.push_back(Columns({Items[1]->TimeText(), "Ping failed"}));
      Body.push_back(Columns({"Duration", std::to_string(Seconds.count()) + " seconds"}));
    }
    return;
  case atPingTime:
    for (const TBaseBufferItem *Item : Items)
      Body.push_back(Columns(
          {Item->TimeText(),
           std::to_string(static_cast<const TPingBufferItem *>(Item)->PingTime()) + " ms"}));
    return;
  case atUpload:
  case atDownload:
    for (const TBaseBufferItem *Item : Items) {
      auto *Speed = static_cast<const TSpeedBufferItem *>(Item);
      Body.push_back(Columns({Item->TimeText(), Formatter->FormatRate(Speed->UploadSpeed().Max, 0),
                              Formatter->FormatRate(Speed->DownloadSpeed().Max, 0)}));
    }
    return;
  }
}

} // namespace

// The binary search needs FHandled sorted, which SetHandled ensures by inserting at the upper
// bound.
bool TBaseBufferItem::WasHandled(const TGuid &Guid) const {
  return std::binary_search(FHandled.begin(), FHandled.end(), HandledKey(Guid));
}

void TBaseBufferItem::SetHandled(const TGuid &Guid) {
  assert(!WasHandled(Guid) && "Core.Alerts: item already handled for this alert");
  THandledKey Key = HandledKey(Guid);
  FHandled.insert(std::upper_bound(FHandled.begin(), FHandled.end(), Key), Key);
}

// Takes the leading bytes of the GUID, as many as the key holds, so THandledKey must not be larger
// than the 16 bytes of a TGuid.
TBaseBufferItem::THandledKey TBaseBufferItem::HandledKey(const TGuid &Guid) {
  THandledKey Key;
  std::memcpy(Key.data(), Guid.Bytes.data(), sizeof(Key));
  return Key;
}

// The text is made on first use and then kept. That first call writes to the item although the
// method is const, so two threads must not make it at the same time.
const std::string &TBaseBufferItem::TimeText() const {
  if (FTimeText.empty())
    FTimeText = FormatAlertTime(FTime);
  return FTimeText;
}

// Returns false and leaves Text unchanged when there is no row or the value is NULL. Parameters
// and fields go through Database rather than Query, so the lock has to cover everything from
// preparing the statement to reading the result.
bool ReadManagedListText(const std::string &Name, std::string &Text) {
  assert(Database && "Core.Alerts: no database");
  TLockGuard Lock(*Database);
  TSQLiteQuery Query(*Database, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?");
  Database->SetParamAsString(1, Name);
  if (!Database->Next() || Database->GetFieldIsNull(0))
    return false;
  Text = Database->GetFieldAsString(0);
  Query.Free();
  return true;
}

// The statement names no columns, so it depends on CONFIG having exactly two, the name first and
// the value second.
void WriteManagedListText(const std::string &Name, const std::string &Text) {
  assert(Database && "Core.Alerts: no database");
  TLockGuard Lock(*Database);
  TSQLiteQuery Query(*Database, "INSERT OR REPLACE INTO CONFIG VALUES (?, ?)");
  Database->SetParamAsString(1, Name);
  Database->SetParamAsString(2, Text);
  Database->Exec();
  Query.Free();
}

// Checks all types at once after a change, so a new or edited alert can fire on results already
// stored instead of waiting for the next one. FBuffers is null while no TAlertBuffers is
// registered.
void TAlertList::Updated() {
  TManagedList<TAlertItem>::Updated();
  if (FBuffers)
    FBuffers->CheckAlerts(TAlertTypes::All());
}

// Gives local time. Calling setlocale with a null pointer only asks for the current locale and
// does not change it.
std::string FormatAlertTime(TClockPoint Time) {
  time_t Seconds = std::chrono::system_clock::to_time_t(Time);
  struct tm Local;
  localtime_r(&Seconds, &Local);
  const char *Locale = std::setlocale(LC_TIME, nullptr);
  // The C locale's "%x" has a two-digit year and month first; ISO is unambiguous.
  bool Plain = !Locale || std::strcmp(Locale, "C") == 0 || std::strcmp(Locale, "POSIX") == 0;
  char Text[128];
  size_t Length = std::strftime(Text, sizeof(Text), Plain ? "%Y-%m-%d %H:%M:%S" : "%x %X", &Local);
  return std::string(Text, Length);
}

// The body is a header, a rule, the result lines and, below "--", the alert's own description.
// Without items the mail still has all the other parts.
std::unique_ptr<TMailMessage> BuildAlertMail(const TAlertItem &Alert,
                                             const TBaseBufferItemArray &Items) {
  auto Message = std::make_unique<TMailMessage>();
  Message->Subject =
      Format("[%s] %s alert", GetLocalComputerName().c_str(), AlertTypeName(Alert.AlertType()));
  Message->Target = Alert.SendMail().Target();
  std::vector<std::string> &Body = Message->Body;
  if (Alert.AlertType() == atUpload || Alert.AlertType() == atDownload)
    Body.push_back(Columns({"Date and Time", "Upload", "Download"}));
  else
    Body.push_back(Columns({"Date and Time", "Ping time"}));
  // The rule is as long as the padded header: 51 characters for ping and downtime, 72 for speeds.
  Body.push_back(std::string(Body.front().size(), '='));
  AddResultLines(Alert, Items, Body);
  Body.push_back("");
  Body.push_back("--");
  Body.push_back(Alert.ToString());
  return Message;
}

// From here on, changes to the list call back into this object, so the list must outlive it. An
// empty Clock means the system clock.
TAlertBuffers::TAlertBuffers(TAlertList &List, TClock Clock)
    : FList(List), FClock(std::move(Clock)) {
  TLockGuard Lock(FList);
  FList.FBuffers = this;
}

TAlertBuffers::~TAlertBuffers() {
  TLockGuard Lock(FList);
  FList.FBuffers = nullptr;
}

TClockPoint TAlertBuffers::CurrentTime() const {
  return FClock ? FClock() : std::chrono::system_clock::now();
}

// The sink has a lock of its own, so setting it does not wait for a running check.
void TAlertBuffers::SetMailSink(TMailSink Sink) {
  std::lock_guard Lock(FMailSinkLock);
  FMailSink = std::move(Sink);
}

size_t TAlertBuffers::PingBufferCount() {
  TLockGuard Lock(*this);
  return FPingBuffers.Count();
}

size_t TAlertBuffers::SpeedBufferCount() {
  TLockGuard Lock(*this);
  return FSpeedBuffers.Count();
}

// Adding and checking happen under one lock, so each result is judged before another can push it
// back in the window.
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

// The failure is stored as a result of its own, so it breaks a run of slow pings: 150 ms, no
// reply, 150 ms does not meet an alert with Count 3.
void TAlertBuffers::AddFailedPing() {
  Append(FPingBuffers, std::make_unique<TPingBufferItem>(NoPingReply, CurrentTime()),
         {atPingTime, atDowntime});
}

void TAlertBuffers::AddSuccessfulSpeedTest(const TSpeedItem &UploadSpeed,
                                           const TSpeedItem &DownloadSpeed) {
  Append(FSpeedBuffers,
         std::make_unique<TSpeedBufferItem>(UploadSpeed, DownloadSpeed, CurrentTime()),
         {atUpload, atDownload});
}

void TAlertBuffers::AddFailedSpeedTest() {
  Append(FSpeedBuffers,
         std::make_unique<TSpeedBufferItem>(SpeedTestFailed, SpeedTestFailed, CurrentTime()),
         {atUpload, atDownload});
}

// Append already holds the buffers' lock when it calls this, so that lock must be recursive.
// Holding the list's lock as well keeps the alerts in place while the loop refers to them.
void TAlertBuffers::CheckAlerts(TAlertTypes Types) {
  TLockGuard Lock(*this);
  TLockGuard ListLock(FList);
  size_t PingKeep = EditorMaxCount, SpeedKeep = EditorMaxCount;
  for (const auto &Owned : FList) {
    const TAlertItem &Alert = *Owned;
    bool Met = false;
    TBaseBufferItemArray Items;
    switch (Alert.AlertType()) {
    case atUpload:
    case atDownload: {
      bool Up = Alert.AlertType() == atUpload;
      const TSpeedAlert &Condition = Up ? Alert.Upload() : Alert.Download();
      // Done before the type filter because both buffers are trimmed on every call. Otherwise a
      // ping would cut the speed buffer to the default size, and an upload alert with Count 200
      // could never collect its results.
      SpeedKeep = std::max(SpeedKeep, static_cast<size_t>(std::max(Condition.Count(), 0)));
      if (!Types.Contains(Alert.AlertType()))
        continue;
      Met = WindowMet(
          FSpeedBuffers, Condition.Count(), Alert.Guid(), [&](const TSpeedBufferItem &Item) {
            return SpeedQualifies(Up ? Item.UploadSpeed() : Item.DownloadSpeed(), Condition);
          });
      if (Met)
        Items = FSpeedBuffers.GetNewestItems(Condition.Count());
      break;
    }
    case atPingTime:
      PingKeep = std::max(PingKeep, static_cast<size_t>(std::max(Alert.PingTime().Count(), 0)));
      if (!Types.Contains(atPingTime))
        continue;
      Met = WindowMet(
          FPingBuffers, Alert.PingTime().Count(), Alert.Guid(),
          [&](const TPingBufferItem &Item) { return PingQualifies(Item, Alert.PingTime()); });
      if (Met)
        Items = FPingBuffers.GetNewestItems(Alert.PingTime().Count());
      break;
    case atDowntime:
      // Decided by the uptime monitor when a down period ends.
      break;
    }
    if (!Met)
      continue;
    // The marks are set only after the actions, so if ExecuteAlert throws, the results stay
    // unmarked and the alert can fire on them later. WindowMet has made sure that none of the
    // items is marked yet, as SetHandled asserts.
    ExecuteAlert(Alert, Items, true);
    for (TBaseBufferItem *Item : Items)
      Item->SetHandled(Alert.Guid());
  }
  // Trimming waits until the loop has seen the Count of every alert. A largest Count of 200 gives
  // a limit of 216.
  FPingBuffers.Trim(PingKeep + RetentionMargin);
  FSpeedBuffers.Trim(SpeedKeep + RetentionMargin);
}

// Nothing is returned, so a refused program or recipient can reach the caller only as an
// exception. Disabled actions are not checked.
void CheckAlertActions(const TAlertItem &Alert) {
  if (Alert.Execute().Enabled())
    AllowedProgram(Alert.Execute().FileName(), AgentConfig.AlertProgramDir);
  if (Alert.SendMail().Enabled())
    CheckMailRecipients(Alert.SendMail().Target());
}

// When Silent is set, a program that fails to start is logged and the e-mail still goes out.
// Otherwise the failure is thrown at once, before the e-mail is tried.
void TAlertBuffers::ExecuteAlert(const TAlertItem &Alert, const TBaseBufferItemArray &Items,
                                 bool Silent) {
  if (Silent) // a fired alert, not a console's test
    AgentMetrics().NoteAlertFired(Alert.AlertType());
  if (Alert.Execute().Enabled()) {
    try {
      StartProcess(Alert.Execute().FileName(), AgentConfig.AlertProgramDir);
    } catch (const std::exception &E) {
      if (!Silent)
        throw std::runtime_error(
            Format("Failed to run %s: %s", Alert.Execute().FileName().c_str(), E.what()));
      if (Logger)
        Logger->LogWarning("Failed to run %s: %s", Alert.Execute().FileName().c_str(), E.what());
    }
  }
  if (!Alert.SendMail().Enabled())
    return;
  // A test reports an e-mail that cannot go out; an alert logs it and goes on.
  std::string Refusal;
  // A fired alert passes no Refusal, so QueueMail must accept a null pointer. A test throws only
  // when a reason came back.
  if (!QueueMail(BuildAlertMail(Alert, Items), Silent ? nullptr : &Refusal) && !Silent &&
      !Refusal.empty())
    throw std::runtime_error("The e-mail cannot be sent: " + Refusal);
}

bool TAlertBuffers::QueueMail(std::unique_ptr<TMailMessage> Message, std::string *Refusal) {
  TMailSink Sink;
  {
    // The sink is copied under the lock and called after it is released, so a slow sink does not
    // block SetMailSink, and a sink that calls SetMailSink does not deadlock.
    std::lock_guard Lock(FMailSinkLock);
    Sink = FMailSink;
  }
  // A sink takes the place of the dispatcher, and handing the message over counts as success.
  if (Sink) {
    Sink(std::move(Message));
    return true;
  }
  if (MailDispatcher)
    return MailDispatcher->Queue(std::move(Message), Refusal);
  if (Refusal)
    *Refusal = "the mail dispatcher is not running";
  return false;
}
