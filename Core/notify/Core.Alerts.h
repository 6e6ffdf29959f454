#pragma once

#include "Common.Alerts.h"
#include "Core.AlertItems.h"
#include "Core.AlertNotices.h"
#include "Core.WebhookAddress.h"

#include <array>
#include <cassert>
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
class TMailDispatcher;
class TSQLiteDBEx;
struct TAgentConfig;
class TWebhookDispatcher;

// CONFIG value Name of Db under its lock; false without a row or with NULL.
bool ReadManagedListText(TSQLiteDBEx &Db, const std::string &Name, std::string &Text);
void WriteManagedListText(TSQLiteDBEx &Db, const std::string &Name, const std::string &Text);

// An owning list of managed items that is stored as one list text in CONFIG under
// GetParamName. Callers hold the list lock around every access (TLockGuard).
template <class T> class TManagedList : public TLockableObjectList<T> {
public:
  using TDatabaseSource = std::function<TSQLiteDBEx &()>;
  // Where Load and Save find the database; Load or Save without one is a programming error.
  void SetDatabase(TDatabaseSource Source) { FDatabase = std::move(Source); }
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
    if (ReadManagedListText(Database(), GetParamName(), Text))
      SetAsJson(Text);
  }
  // Writes the list to the database.
  void Save() {
    TLockGuard Lock(*this);
    WriteManagedListText(Database(), GetParamName(), AsJson());
  }
  // Called after the list was replaced, without the list lock held.
  virtual void Updated() {}
  virtual std::string GetParamName() const = 0;

private:
  TSQLiteDBEx &Database() const {
    assert(FDatabase && "Core.Alerts: the list has no database");
    return FDatabase();
  }
  TDatabaseSource FDatabase;
};

class TAlertBuffers;

// The alert definitions of the agent, stored under "json.alert".
class TAlertList : public TManagedList<TAlertItem> {
public:
  // Without a database: Load and Save may not be called (SetDatabase gives one).
  TAlertList() = default;
  // Loads from and saves to Db, which outlives the list.
  explicit TAlertList(TSQLiteDBEx &Db) {
    SetDatabase([&Db]() -> TSQLiteDBEx & { return Db; });
  }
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

// What the actions of an alert may do on this machine.
struct TAlertActionRules {
  std::string ProgramDir;    // [alerts] program_dir: alert programs are executables in it
  std::string WebhookCaFile; // [webhook] ca_file, for a console's test post
  TWebhookOwnPorts OwnPorts; // never posted to
  static TAlertActionRules FromConfig(const TAgentConfig &Config);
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
  // The same with the rules every action follows.
  TAlertBuffers(TAlertList &List, TAlertActionRules Rules, TClock Clock = {});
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

  // The dispatchers e-mails and queued webhook notices go to (null: none), unless a
  // sink is set; the agent clears them before it frees them.
  void SetDispatchers(TMailDispatcher *Mail, TWebhookDispatcher *Webhooks);
  // The rules every action follows; by default those of a configuration with the
  // defaults.
  void SetActionRules(TAlertActionRules Rules);
  TAlertActionRules ActionRules();
  // Where e-mails go instead of the mail dispatcher; empty (the default): to it.
  void SetMailSink(TMailSink Sink);
  // Where queued webhook notices go instead of the webhook dispatcher.
  void SetWebhookSink(TWebhookSink Sink);
  // Where each fired alert's last firing is kept (ALERT_FIRED); null (the default):
  // only the journal line is written. The agent clears it before it frees Db.
  void SetFiringDatabase(TSQLiteDBEx *Db);
  // Where the running or just ended outage was, for the notices of downtime alerts;
  // empty (the default) or giving nothing: the notices name no place. Called without
  // this object's lock held; the agent clears it before it frees the source.
  using TVerdictSource = std::function<std::optional<TNoticeVerdict>()>;
  void SetVerdictSource(TVerdictSource Source);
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
  // Verdict: where the outage of a downtime alert's notice was (null: not known).
  void Notify(const TAlertItem &Alert, const TBaseBufferItemArray &Items, bool Silent,
              const char *Event, const TNoticeVerdict *Verdict = nullptr);
  // True when Alert's program may run now for its alert or recovery notice (and
  // then counts this run).
  bool ProgramMayRun(const TAlertItem &Alert, bool Recovery);
  // The actions of a notice, each giving its outcome for the journal ("program ran").
  std::string RunProgram(const TAlertItem &Alert, const TAlertActionRules &Rules, bool Silent,
                         const char *Event, bool Recovery);
  std::string SendWebhook(const TAlertItem &Alert, const TBaseBufferItemArray &Items,
                          const TAlertActionRules &Rules, bool Silent, const char *Event,
                          const TNoticeVerdict *Verdict);
  // The journal line and the stored last firing of a fired alert.
  void NoteFiring(const TAlertItem &Alert, const std::vector<std::string> &Outcomes);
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
  TAlertActionRules FRules; // under FMailSinkLock
  TMailDispatcher *FMailDispatcher = nullptr;
  TWebhookDispatcher *FWebhookDispatcher = nullptr;
  TSQLiteDBEx *FFiringDatabase = nullptr; // under FMailSinkLock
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
  std::mutex FVerdictLock;
  TVerdictSource FVerdictSource; // under FVerdictLock
  TBaseBufferList<TPingBufferItem> FPingBuffers;
  TBaseBufferList<TSpeedBufferItem> FSpeedBuffers;
  std::recursive_mutex FCriticalSection;
};

// The journal line of a fired alert: "Upload alert (Upload speed drops below 50 Mbit
// in 3 tests) fired: program ran, e-mail queued, webhook queued". Actions: the
// outcomes, comma-separated; empty: "no actions".
std::string AlertFiringText(const TAlertItem &Alert, const std::string &Actions);

// Throws with a reason the console shows when a list text may not be saved: an
// element that does not read, has values CheckAlertValues refuses or an action
// CheckAlertActions refuses, or two alerts with one GUID.
void CheckAgentAlertList(const std::string &Json, const TAlertActionRules &Rules);
// Throws with a reason the console shows when an enabled action of Alert may not be
// carried out: a program that is not an executable in Rules.ProgramDir, recipients
// that are not plain mailboxes, or a webhook address that may not be posted to.
void CheckAlertActions(const TAlertItem &Alert, const TAlertActionRules &Rules);
