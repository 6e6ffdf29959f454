#pragma once

// A device: one monitored agent with its own HTTP client and command queue. The
// window posts commands with a result handler; the device sends them one after
// another over the console's network thread and runs each handler on the GUI thread
// before it sends the next. Also the period summary of a device and the selection classes with
// which the window hands the selected devices to an action.

#include "Common.Streaming.h"
#include "GUI.Http.Client.h"
#include "GUI.Report.Contract.h"
#include "GUI.Types.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class TNodeDevice;

enum TDeviceState { dsNotConnected, dsConnecting, dsVersionMismatch, dsReady };

enum TTagKind { tkReference = 0, tkText = 1, tkObject = 2 };

// Passed with a command and handed back to its result handler. A text or object
// tag owns its data and frees it with the command (also when the command is
// dropped); a reference tag does not. Move-only.
class TCommandTag {
public:
  TCommandTag() = default;
  static TCommandTag Reference(void *Data);
  static TCommandTag Text(std::string Text);
  template <class T> static TCommandTag Object(std::unique_ptr<T> Object) {
    TCommandTag Tag;
    Tag.FKind = tkObject;
    Tag.FData = Object.get();
    Tag.FOwned = TOwned(Object.release(), [](void *Data) { delete static_cast<T *>(Data); });
    return Tag;
  }

  void *Data() const { return FData; }
  TTagKind Kind() const { return FKind; }
  template <class T> T *As() const { return static_cast<T *>(FData); }
  // The text of a tkText tag.
  const std::string &AsText() const;

private:
  using TOwned = std::unique_ptr<void, void (*)(void *)>;
  void *FData = nullptr;
  TTagKind FKind = tkReference;
  TOwned FOwned{nullptr, nullptr};
};

// A command's result handler; runs on the GUI thread with the answer positioned
// at its document element. EAbort gives up silently; any other exception fails
// the exchange.
using TCommandResult =
    std::function<void(TNodeDevice *Device, TCommandReader &Reader, const TCommandTag &Tag)>;
using TNotifyEvent = std::function<void(TNodeDevice *Sender)>;
// Runs on the GUI thread after a command failed, once the device is marked not
// connected with the reason (LastError).
using TCommandFailure = std::function<void(TNodeDevice *Device)>;

// The summary of the chosen period for one device (answer to XmlGetPeriodInfo).
class TPeriodInfo {
public:
  double Ping = 0;      // mean ping time, ms
  double Loss = 0;      // mean loss, fraction
  double Jitter = 0;    // mean jitter, ms
  int Downtime = 0;     // total downtime, seconds
  int64_t MaxOut = 0;   // upload, bytes per second
  int64_t MaxIn = 0;    // download, bytes per second
  TDateTime MaxDay = 0; // last day with ping records
  TDateTime MinDay = 0; // first day with ping records

  double LossPercent() const { return Loss * 100; }
  // Downtime div (whole days from MinDay to MaxDay + 1).
  int DowntimePerDay() const;
};

// The latency under load of the last speed test of the chosen period (answer to
// XmlGetResponsiveness); both empty when the period has no measured test.
struct TLoadedInfo {
  std::optional<double> LoadedP90; // worse direction's loaded 90th percentile, ms
  std::string Grade;               // "A+" ... "F"
};

// One target of an agent as its last ping cycle found it (answer to XmlGetTargets).
struct TTargetReach {
  std::string Target;
  int Family = 4; // 4 or 6
  bool Answered = false;
};

// What the status column adds when only part of the targets answer: "IPv6 down" when
// none of a family's targets answered, else the silent targets ("1.1.1.1 not answering");
// empty when all or none answered.
std::string ReachNote(const std::vector<TTargetReach> &Targets);

class TNodeDevice {
public:
  // One queued command; owns its tag.
  class TCommandItem {
  public:
    TCommandItem(TXMLCommand Command, TCommandNames Names, TCommandValues Values,
                 TCommandResult Callback, TCommandTag Tag, TCommandFailure OnFailure = {});

    TXMLCommand FCommand;
    TCommandNames FNames;
    TCommandValues FValues;
    TCommandResult FCallback;
    TCommandTag FTag;
    TCommandFailure FOnFailure;
  };

  // Nothing is sent until a command is posted.
  TNodeDevice(const std::string &Host, const std::string &Password);
  // Does not wait for the network: a running exchange is aborted and a handler not
  // yet started is skipped. Must not be called from inside one of this device's own
  // result handlers.
  ~TNodeDevice();
  TNodeDevice(const TNodeDevice &) = delete;
  TNodeDevice &operator=(const TNodeDevice &) = delete;

  // Queues a command (GUI thread). Unless the device is ready, every
  // command but XmlSessionSetup is dropped silently (its owned tag is freed).
  // OnFailure, when given, hears of this command's failure (not of a dropped command).
  void PostCommand(TXMLCommand Command, const TCommandNames &Names, TCommandTag Tag,
                   TCommandResult Callback, const TCommandValues &Values,
                   TCommandFailure OnFailure = {});
  void SetState(TDeviceState Value) { FState = Value; }
  // Closes the client's connection (a handler only).
  void Disconnect();
  // Takes the password of the settings as the login password.
  void UpdatePassword();
  // Display text by state: "name: Not connected (error)", "name",
  // "name: Version mismatch", or the nickname (name when it is empty).
  std::string ToString() const;

  const std::string &Name() const { return FName; }
  void SetName(const std::string &Value) { FName = Value; }
  const std::string &Nick() const { return FNick; }
  void SetNick(const std::string &Value) { FNick = Value; }
  const std::string &Host() const { return FHost; }
  // What the provider sold for this line (kept by the console only).
  const TProviderContract &Contract() const { return FContract; }
  void SetContract(const TProviderContract &Value) { FContract = Value; }
  const std::string &Password() const { return FPassword; }
  // The SHA-256 fingerprint pinned for an HTTPS agent ("" until the first connection).
  std::string Fingerprint() const { return FClient->Fingerprint(); }
  void SetFingerprint(const std::string &Value) { FClient->SetFingerprint(Value); }
  const std::string &LastError() const { return FLastError; }
  // The last failure as the client or the agent worded it (LastError is the row's short form).
  const std::string &LastFailure() const { return FLastFailure; }
  // When the agent last answered a command; none before the first answer.
  const std::optional<std::chrono::system_clock::time_point> &LastAnswer() const {
    return FLastAnswer;
  }
  TDeviceState State() const { return FState; }
  TTestState TestState() const { return FTestState; }
  void SetTestState(TTestState Value) { FTestState = Value; }
  int NextTest() const { return FNextTest; }
  void SetNextTest(int Value) { FNextTest = Value; }
  TPeriodInfo &PeriodInfo() { return *FPeriodInfo; }
  const TPeriodInfo &PeriodInfo() const { return *FPeriodInfo; }
  TLoadedInfo &LoadedInfo() { return FLoadedInfo; }
  const TLoadedInfo &LoadedInfo() const { return FLoadedInfo; }
  // The targets of the agent's last cycle; empty before the first answer and for an
  // agent without XmlGetTargets.
  const std::vector<TTargetReach> &Targets() const { return FTargets; }
  void SetTargets(std::vector<TTargetReach> Value) { FTargets = std::move(Value); }
  // Bytes the agent's speed tests moved this month (-1 before the first answer and for
  // an agent without XmlGetDataBudget) and its note while it skips tests for the budget.
  int64_t DataUsed() const { return FDataUsed; }
  void SetDataUsed(int64_t Value) { FDataUsed = Value; }
  const std::string &BudgetNote() const { return FBudgetNote; }
  void SetBudgetNote(const std::string &Value) { FBudgetNote = Value; }
  // "Line down: provider (router answers, provider's first hop silent)" while the agent
  // finds the line down (XmlGetPath); empty while it is up or the agent does not say.
  const std::string &OutageNote() const { return FOutageNote; }
  void SetOutageNote(const std::string &Value) { FOutageNote = Value; }
  // False once the agent answered Command (one of the later commands) with
  // "Unimplemented command"; such an answer is no failure of the connection.
  bool Supports(TXMLCommand Command) const;
  // True when no command is under way or queued (GUI thread).
  bool Idle() const;
  TDeviceSettings &Settings() { return *FSettings; }
  const TDeviceSettings &Settings() const { return *FSettings; }
  const TNotifyEvent &OnChange() const { return FOnChange; }
  void SetOnChange(TNotifyEvent Value) { FOnChange = std::move(Value); }
  // The client, for its time-outs; the device is its only user during exchanges.
  TGUIHttpClient &Client() { return *FClient; }

private:
  void RunNext();
  void Completed(std::exception_ptr Error);
  void Succeeded(TCommandItem &Item);
  void Failed(const std::string &Message, const TCommandFailure &OnFailure);
  void DropQueue();

  std::string FName;
  std::string FNick;
  std::string FHost;
  std::string FPassword;
  std::string FLastError;
  std::string FLastFailure;
  std::optional<std::chrono::system_clock::time_point> FLastAnswer;
  TProviderContract FContract;
  int FNextTest = 0;
  TTestState FTestState = tsIdle;
  std::unique_ptr<TPeriodInfo> FPeriodInfo;
  TLoadedInfo FLoadedInfo;
  std::vector<TTargetReach> FTargets;
  int64_t FDataUsed = -1;
  std::string FBudgetNote;
  std::string FOutageNote;
  mutable std::mutex FLacksLock; // set by the worker, read by the GUI thread
  std::set<TXMLCommand> FLacks;
  std::unique_ptr<TDeviceSettings> FSettings;
  std::unique_ptr<TGUIHttpClient> FClient;
  TNotifyEvent FOnChange;
  std::atomic<TDeviceState> FState{dsNotConnected};
  std::unique_ptr<TLockableObjectQueue<TCommandItem>> FQueue;
  // The command whose exchange is under way or whose handler runs.
  std::unique_ptr<TCommandItem> FCurrent;
  // Answers that arrive after the device is gone are dropped.
  std::shared_ptr<int> FLife = std::make_shared<int>(0);
  bool FInHandler = false;
};

// One selected object of the window.
class TObjectSelected {
public:
  virtual ~TObjectSelected() = default;
  virtual std::string ToString() const = 0;
};

class TDeviceSelected : public TObjectSelected {
public:
  explicit TDeviceSelected(TNodeDevice *Device) : FDevice(Device) {}
  std::string ToString() const override { return FDevice->ToString(); }
  // Posts with a reference tag to the device.
  void PostCommand(TXMLCommand Command, const TCommandNames &Names, TCommandResult Callback,
                   const TCommandValues &Values);
  TNodeDevice *Device() const { return FDevice; }

private:
  TNodeDevice *FDevice;
};

// The distinct display texts of a selection, sorted without regard to letter case
// and joined by ", ".
std::string SelectionText(const std::vector<std::string> &Texts);

// Owning list of selected objects.
template <class T> class TObjectSelection {
public:
  void Add(std::unique_ptr<T> Item) { FItems.push_back(std::move(Item)); }
  int Count() const { return static_cast<int>(FItems.size()); }
  T *Items(int Index) const { return FItems.at(static_cast<size_t>(Index)).get(); }
  T *operator[](int Index) const { return Items(Index); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }
  std::string GetText() const {
    std::vector<std::string> Texts;
    for (const auto &Item : FItems)
      Texts.push_back(Item->ToString());
    return SelectionText(Texts);
  }

private:
  std::vector<std::unique_ptr<T>> FItems;
};
