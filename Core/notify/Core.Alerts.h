#pragma once

#include "Common.Alerts.h"
#include "Common.Webhook.h"
#include "Core.Speed.h"
#include "Core.Uptime.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct TMailMessage;
struct TWebhookMessage;

// Both directions of a failed speed test carry this marker.
constexpr TSpeedItem SpeedTestFailed{-1, -1};

using TClockPoint = std::chrono::system_clock::time_point;

// One buffered result with the alerts (by GUID) it has already triggered.
class TBaseBufferItem {
public:
  explicit TBaseBufferItem(TClockPoint Time) : FTime(Time) {}
  virtual ~TBaseBufferItem() = default;

  TClockPoint Time() const { return FTime; }
  bool WasHandled(const TGuid &Guid) const;
  // Marking an item twice for one alert is a programming error.
  void SetHandled(const TGuid &Guid);
  size_t HandledCount() const { return FHandled.size(); }
  // The time as alert e-mails show it, formatted once: every alert that fires on
  // this item lists it.
  const std::string &TimeText() const;

private:
  // Evaluation asks WasHandled for every alert and result; marks are kept sorted as
  // two words each so that a hundred alerts cost a few compares, not a scan.
  using THandledKey = std::array<uint64_t, 2>;
  static THandledKey HandledKey(const TGuid &Guid);

  TClockPoint FTime;
  std::vector<THandledKey> FHandled;
  mutable std::string FTimeText;
};

class TPingBufferItem : public TBaseBufferItem {
public:
  // PingTime: the cycle's best time in ms, or NoPingReply.
  TPingBufferItem(int32_t PingTime, TClockPoint Time)
      : TBaseBufferItem(Time), FPingTime(PingTime) {}
  int32_t PingTime() const { return FPingTime; }

private:
  int32_t FPingTime;
};

// The latency of one speed test in ms: idle before it and the worse direction's
// 90th percentile while the line was loaded; empty what was not measured.
struct TLoadedFigures {
  std::optional<double> Idle;
  std::optional<double> LoadedP90;
};

class TSpeedBufferItem : public TBaseBufferItem {
public:
  TSpeedBufferItem(const TSpeedItem &Upload, const TSpeedItem &Download, TClockPoint Time,
                   const TLoadedFigures &Latency = {})
      : TBaseBufferItem(Time), FUploadSpeed(Upload), FDownloadSpeed(Download), FLatency(Latency) {}
  const TSpeedItem &UploadSpeed() const { return FUploadSpeed; }
  const TSpeedItem &DownloadSpeed() const { return FDownloadSpeed; }
  const TLoadedFigures &Latency() const { return FLatency; }

private:
  TSpeedItem FUploadSpeed;
  TSpeedItem FDownloadSpeed;
  TLoadedFigures FLatency;
};

using TBaseBufferItemArray = std::vector<TBaseBufferItem *>;

// Owning list of buffer items in arrival order.
template <class T> class TBaseBufferList {
public:
  void Add(std::unique_ptr<T> Item) { FItems.push_back(std::move(Item)); }
  // The newest Count items, oldest first; empty when fewer than Count are held.
  TBaseBufferItemArray GetNewestItems(int Count) const {
    TBaseBufferItemArray Result;
    if (Count <= 0 || static_cast<size_t>(Count) > FItems.size())
      return Result;
    Result.reserve(static_cast<size_t>(Count));
    for (size_t I = FItems.size() - static_cast<size_t>(Count); I < FItems.size(); ++I)
      Result.push_back(FItems[I].get());
    return Result;
  }
  // Item Age counted from the newest (0), for evaluation without copying.
  const T &Newest(size_t Age) const { return *FItems[FItems.size() - 1 - Age]; }
  size_t Count() const { return FItems.size(); }
  // Frees the oldest items beyond Keep.
  void Trim(size_t Keep) {
    while (FItems.size() > Keep)
      FItems.pop_front();
  }

private:
  std::deque<std::unique_ptr<T>> FItems;
};

// CONFIG value Name under the Database lock; false without a row or with NULL.
bool ReadManagedListText(const std::string &Name, std::string &Text);
void WriteManagedListText(const std::string &Name, const std::string &Text);

// An owning list of managed items that is stored as one list text in CONFIG under
// GetParamName. Callers hold the list lock around every access (TLockGuard).
template <class T> class TManagedList : public TLockableObjectList<T> {
public:
  // The list text of all items.
  std::string AsJson() const { return ManagedListToJson(*this); }
  // Replaces all items by those of a list text. On a bad text the list keeps the
  // items read before the bad element, and the error is thrown.
  void SetAsJson(const std::string &Text) {
    this->Clear();
    ReadJsonList(Text, [this](const TJsonObject &Json) {
      auto Item = std::make_unique<T>();
      Item->ReadFields(Json);
      this->Add(std::move(Item));
    });
  }
  // Reads the list from the database (empty without a row or with NULL).
  void Load() {
    TLockGuard Lock(*this);
    this->Clear();
    std::string Text;
    if (ReadManagedListText(GetParamName(), Text))
      SetAsJson(Text);
  }
  // Writes the list to the database.
  void Save() {
    TLockGuard Lock(*this);
    WriteManagedListText(GetParamName(), AsJson());
  }
  // Called after the list was replaced, without the list lock held.
  virtual void Updated() {}
  virtual std::string GetParamName() const = 0;
};

class TAlertBuffers;

// The alert definitions of the agent, stored under "json.alert".
class TAlertList : public TManagedList<TAlertItem> {
public:
  std::string GetParamName() const override { return "json.alert"; }
  // Evaluates every alert type over the buffered results, so that a new alert can
  // fire at once on recent history.
  void Updated() override;
  // Replaces the items by those of a list text (like SetAsJson), each keeping the
  // later keys (loaded latency, recovery, webhook) that its element leaves out from
  // the alert of the same GUID: a console of the first release does not send them.
  void Replace(const std::string &Text);

private:
  friend class TAlertBuffers;
  TAlertBuffers *FBuffers = nullptr;
};

// Recent measurement results, the evaluation of the alerts over them, and the
// actions of a met alert. Lock order: this object, then the alert list, then the
// mail queue and the journal queue.
class TAlertBuffers {
public:
  using TClock = std::function<TClockPoint()>;
  using TSteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  using TMailSink = std::function<void(std::unique_ptr<TMailMessage>)>;
  using TWebhookSink = std::function<void(std::unique_ptr<TWebhookMessage>)>;

  // Evaluates the alerts of List and becomes the target of its Updated.
  explicit TAlertBuffers(TAlertList &List, TClock Clock = {});
  ~TAlertBuffers();
  TAlertBuffers(const TAlertBuffers &) = delete;
  TAlertBuffers &operator=(const TAlertBuffers &) = delete;

  void AddSuccessfulPing(int32_t PingTime);
  void AddFailedPing();
  void AddSuccessfulSpeedTest(const TSpeedItem &UploadSpeed, const TSpeedItem &DownloadSpeed,
                              const TLoadedFigures &Latency = {});
  void AddFailedSpeedTest();
  void CheckAlerts(TAlertTypes Types);
  // Runs the alert's program (when enabled) and queues its e-mail (when enabled).
  // A program that cannot start, or an e-mail that cannot be queued (no usable
  // relay), throws when Silent is false (a test from a console); when Silent is true
  // it is logged as a warning and the other action still runs.
  // A webhook is posted at once when Silent is false (its failure is thrown), else
  // queued.
  void ExecuteAlert(const TAlertItem &Alert, const TBaseBufferItemArray &Items, bool Silent);
  // The notice that an alert's condition has cleared (Items: the good results, or
  // for downtime the start and end of the outage), through the same actions.
  void ExecuteRecovery(const TAlertItem &Alert, const TBaseBufferItemArray &Items);
  // Called by the uptime monitor on each cycle of a down period (Ended false) and
  // when it ends: fires the downtime alerts whose threshold the outage passed, at
  // its end, or, for those with recovery notices, as soon as it passes it, followed
  // by the recovery notice at the end. Length is the outage so far as the steady clock
  // measured it; the notices show it as the span from Started.
  void CheckDowntime(TClockPoint Started, std::chrono::milliseconds Length, bool Ended);

  void Lock() { FCriticalSection.lock(); }
  void Unlock() { FCriticalSection.unlock(); }

  // A fired alert starts its program at most once in this time (a console's test
  // always does); its recovery starts it when the alert did, and only then, so the
  // program hears of pairs.
  static constexpr std::chrono::seconds ProgramInterval{60};
  // The clock of that limit; empty (the default) the steady clock.
  void SetProgramClock(TSteadyClock Clock);

  // Where e-mails go; empty (the default) hands them to MailDispatcher.
  void SetMailSink(TMailSink Sink);
  // Where queued webhook notices go; empty (the default) hands them to
  // WebhookDispatcher.
  void SetWebhookSink(TWebhookSink Sink);
  size_t PingBufferCount();
  size_t SpeedBufferCount();

private:
  template <class T>
  void Append(TBaseBufferList<T> &Buffer, std::unique_ptr<T> Item, TAlertTypes Types);
  TClockPoint CurrentTime() const;
  // Evaluates one counted alert over Buffer: fires it when its newest Count results
  // are Bad, sends its recovery notice when, after it fired, they are all Good.
  template <class T, class TBad, class TGood>
  void Evaluate(TBaseBufferList<T> &Buffer, const TAlertItem &Alert, int32_t Count, TBad Bad,
                TGood Good);
  void Notify(const TAlertItem &Alert, const TBaseBufferItemArray &Items, bool Silent,
              const char *Event);
  // True when Alert's program may run now for its alert or recovery notice (and
  // then counts this run).
  bool ProgramMayRun(const TAlertItem &Alert, bool Recovery);
  void QueueWebhook(std::unique_ptr<TWebhookMessage> Message);
  // True when the message was queued; otherwise the reason goes to Refusal (when
  // given) or to the journal.
  bool QueueMail(std::unique_ptr<TMailMessage> Message, std::string *Refusal);

  TAlertList &FList;
  TClock FClock;
  // ExecuteAlert runs with or without this object's lock held (the uptime monitor
  // holds only the alert list), so the sink has a lock of its own.
  std::mutex FMailSinkLock;
  TMailSink FMailSink;
  TWebhookSink FWebhookSink;
  // The last program start of each alert's notice, by GUID text and type: whether its
  // recovery is due to the program, and whether a start refused since was logged.
  struct TProgramRun {
    std::chrono::steady_clock::time_point Time{};
    bool Heard = false;
    bool Logged = false;
  };
  std::mutex FProgramLock;
  TSteadyClock FProgramClock;
  std::map<std::string, TProgramRun> FProgramRuns;
  // Alerts with recovery notices that fired and have not cleared yet, by GUID text.
  std::set<std::string> FFiring;
  TBaseBufferList<TPingBufferItem> FPingBuffers;
  TBaseBufferList<TSpeedBufferItem> FSpeedBuffers;
  std::recursive_mutex FCriticalSection;
};

// Local date and time of a result as shown in alert e-mails: the locale's form when
// one is set, "yyyy-mm-dd hh:mm:ss" under the C locale.
std::string FormatAlertTime(TClockPoint Time);

// Throws with a reason the console shows when a list text may not be saved: an
// element that does not read, has values CheckAlertValues refuses or an action
// CheckAlertActions refuses, or two alerts with one GUID.
void CheckAgentAlertList(const std::string &Json);
// Throws with a reason the console shows when an enabled action of Alert may not be
// carried out: a program that is not an executable in the alert program folder
// ([alerts] program_dir), or recipients that are not plain mailboxes.
void CheckAlertActions(const TAlertItem &Alert);
// Subject and body of an alert e-mail for Items (none for a test alert); with
// Recovery, of the notice that the condition has cleared.
std::unique_ptr<TMailMessage>
BuildAlertMail(const TAlertItem &Alert, const TBaseBufferItemArray &Items, bool Recovery = false);
// The webhook notice of the same; Event is "alert", "recovery" or "test".
TWebhookNotice BuildWebhookNotice(const TAlertItem &Alert, const TBaseBufferItemArray &Items,
                                  const char *Event);

// Exist from program start to program end, bound to each other.
extern TAlertList *AlertList;
extern TAlertBuffers *AlertBuffers;
