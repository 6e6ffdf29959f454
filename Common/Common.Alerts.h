#pragma once

#include "Common.Types.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

// Ordinals 0 to 3 are what the JSON form stores. Latency under load travels as a
// ping-time alert (type 2) with the key "loaded": consoles of the first release
// know only types 0 to 3, and they read, describe and write such an alert back as a
// ping-time alert without breaking.
enum TAlertType {
  atUpload = 0,
  atDownload = 1,
  atPingTime = 2,
  atDowntime = 3,
  atLoadedLatency = 4
};

constexpr int AlertTypeCount = 5;
// The type numbers the JSON form holds: 0 to 3.
constexpr int JsonAlertTypeCount = 4;

// A set of alert types.
class TAlertTypes {
public:
  constexpr TAlertTypes() = default;
  constexpr TAlertTypes(std::initializer_list<TAlertType> Types) {
    for (TAlertType Type : Types)
      FBits |= 1u << Type;
  }
  static constexpr TAlertTypes All() {
    return {atUpload, atDownload, atPingTime, atDowntime, atLoadedLatency};
  }
  constexpr bool Contains(TAlertType Type) const { return (FBits & (1u << Type)) != 0; }

private:
  unsigned FBits = 0;
};

// "Upload speed", "Download speed", "Ping time", "Downtime", "Latency under load".
const char *AlertTypeName(TAlertType Type);

class TCountableAlert {
public:
  // Number of consecutive measurements that must all meet the condition.
  int32_t Count() const { return FCount; }
  void SetCount(int32_t Value) { FCount = Value; }

private:
  int32_t FCount = 0;
};

class TSpeedAlert : public TCountableAlert {
public:
  // Threshold in Mbit per second (1 Mbit = 1000000 bits).
  int32_t Speed() const { return FSpeed; }
  void SetSpeed(int32_t Value) { FSpeed = Value; }
  // The threshold in bytes per second.
  int64_t SpeedInBytes() const { return static_cast<int64_t>(FSpeed) * 125000; }

private:
  int32_t FSpeed = 0;
};

class TPingTimeAlert : public TCountableAlert {
public:
  // Threshold in milliseconds.
  int32_t PingTime() const { return FPingTime; }
  void SetPingTime(int32_t Value) { FPingTime = Value; }

private:
  int32_t FPingTime = 0;
};

class TDowntimeAlert {
public:
  // Threshold in seconds.
  int32_t Downtime() const { return FDowntime; }
  void SetDowntime(int32_t Value) { FDowntime = Value; }

private:
  int32_t FDowntime = 0;
};

class TAlertTarget {
public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value) { FEnabled = Value; }

private:
  bool FEnabled = false;
};

class TAlertSendMail : public TAlertTarget {
public:
  // Recipients, several separated by commas or semicolons.
  const std::string &Target() const { return FTarget; }
  void SetTarget(const std::string &Value) { FTarget = Value; }

private:
  std::string FTarget;
};

// Posts the alert to a web address: a JSON body of its own, or one made from
// Template (see RenderWebhookTemplate).
class TAlertWebhook : public TAlertTarget {
public:
  const std::string &Url() const { return FUrl; }
  void SetUrl(const std::string &Value) { FUrl = Value; }
  // Empty: the standard body (WebhookBody).
  const std::string &Template() const { return FTemplate; }
  void SetTemplate(const std::string &Value) { FTemplate = Value; }
  bool IsDefault() const { return !Enabled() && FUrl.empty() && FTemplate.empty(); }

private:
  std::string FUrl;
  std::string FTemplate;
};

class TAlertExecute : public TAlertTarget {
public:
  // Command line of the program or script to run.
  const std::string &FileName() const { return FFileName; }
  void SetFileName(const std::string &Value) { FFileName = Value; }

private:
  std::string FFileName;
};

// One user-defined alert: a condition and up to two actions. All condition parts
// exist whatever the type; only the part of the current type is read, written and
// evaluated, the others keep their values.
class TAlertItem : public TManagedItem {
public:
  TAlertItem() = default;

  TAlertType AlertType() const { return FAlertType; }
  void SetAlertType(TAlertType Value) { FAlertType = Value; }

  TSpeedAlert &Upload() { return FUpload; }
  const TSpeedAlert &Upload() const { return FUpload; }
  TSpeedAlert &Download() { return FDownload; }
  const TSpeedAlert &Download() const { return FDownload; }
  TPingTimeAlert &PingTime() { return FPingTime; }
  const TPingTimeAlert &PingTime() const { return FPingTime; }
  TDowntimeAlert &Downtime() { return FDowntime; }
  const TDowntimeAlert &Downtime() const { return FDowntime; }
  TAlertExecute &Execute() { return FExecute; }
  const TAlertExecute &Execute() const { return FExecute; }
  TAlertSendMail &SendMail() { return FSendMail; }
  const TAlertSendMail &SendMail() const { return FSendMail; }
  // Latency under load: threshold in ms of the worse direction's loaded p90.
  TPingTimeAlert &LoadedLatency() { return FLoadedLatency; }
  const TPingTimeAlert &LoadedLatency() const { return FLoadedLatency; }
  TAlertWebhook &Webhook() { return FWebhook; }
  const TAlertWebhook &Webhook() const { return FWebhook; }
  // A notice when the condition has cleared again after the alert fired.
  bool Recovery() const { return FRecovery; }
  void SetRecovery(bool Value) { FRecovery = Value; }
  // The threshold and count of the current type (count 0 for downtime).
  int32_t Threshold() const;
  int32_t ConditionCount() const;

  // Throws std::invalid_argument for a missing key, a value of the wrong JSON
  // type, a number outside 32 bits, a malformed GUID or an unknown alert type.
  void ReadFields(const TJsonObject &Json) override;
  // The keys of the first release, then "loaded", "recovery" and "webhook" only
  // where they differ from their defaults, so that a list without these features
  // reads exactly as it always did.
  void WriteFields(TJsonObject &Json) const override;
  // With AllKeys the later keys are written even at their defaults: an agent keeps
  // a later key that a request leaves out (a console of the first release does
  // not know it), so clearing one takes an explicit value.
  void WriteFields(TJsonObject &Json, bool AllKeys) const;
  // Takes, from the same alert as it was before (Old), the later keys that the
  // last ReadFields did not find.
  void KeepAbsentKeys(const TAlertItem &Old);
  // One-line description ("Ping time is above 100 ms in 3 tests").
  std::string ToString() const;

private:
  TAlertType FAlertType = atUpload;
  TSpeedAlert FUpload;
  TSpeedAlert FDownload;
  TPingTimeAlert FPingTime;
  TDowntimeAlert FDowntime;
  TAlertExecute FExecute;
  TAlertSendMail FSendMail;
  TPingTimeAlert FLoadedLatency;
  TAlertWebhook FWebhook;
  bool FRecovery = false;
  // Which later keys the last ReadFields found.
  bool FReadLoaded = true, FReadRecovery = true, FReadWebhook = true;
};

// The largest Count an alert may have (the console's editor offers up to 100).
constexpr int32_t MaxAlertCount = 1000;

// Throws std::invalid_argument with the reason when the values of Alert's type
// cannot make a sound alert: a threshold below 1, or a count outside 1 to
// MaxAlertCount.
void CheckAlertValues(const TAlertItem &Alert);

// What an agent's alerts can do beyond the first release, as it reports them
// (XmlGetAlertFeatures: "loaded,recovery,webhook"). A console hides what the agent
// lacks; an agent of the first release does not know the command at all.
struct TAlertFeatures {
  bool LoadedLatency = false;
  bool Recovery = false;
  bool Webhook = false;
  static TAlertFeatures All() { return {true, true, true}; }
  static TAlertFeatures FromText(const std::string &Text);
  std::string ToText() const;
};

// The text form of JSON shared by console and agent: no white space, every
// character below 32 and above 127 as an escape, so the text is pure ASCII.
std::string JsonText(const TJsonObject &Json);

// The list text of items (a JSON array of their objects in order; "[]" when empty),
// each object written by Write(item, object).
template <class TRange, class TWrite> std::string ListToJson(const TRange &Items, TWrite Write) {
  TJsonObject Array = TJsonObject::array();
  for (const auto &Item : Items) {
    TJsonObject Object = TJsonObject::object();
    Write(*Item, Object);
    Array.push_back(std::move(Object));
  }
  return JsonText(Array);
}

template <class TRange> std::string ManagedListToJson(const TRange &Items) {
  return ListToJson(Items, [](const auto &Item, TJsonObject &Json) { Item.WriteFields(Json); });
}

// The list text with every later key written (TAlertItem::WriteFields AllKeys), for
// sending a list to an agent.
template <class TRange> std::string AlertListToJsonWithAllKeys(const TRange &Items) {
  return ListToJson(Items, [](const auto &Item, TJsonObject &Json) {
    dynamic_cast<const TAlertItem &>(Item).WriteFields(Json, true);
  });
}

// Parses a list text and hands each element object to ReadElement in array order.
// Throws std::invalid_argument when the text is not JSON, not an array, or has an
// element that is not an object; elements before the bad one have been handed on.
void ReadJsonList(const std::string &Text,
                  const std::function<void(const TJsonObject &)> &ReadElement);

// The text of one item (an object) and back; reading throws like ReadJsonList.
std::string ManagedItemToJson(const TManagedItem &Item);
void ManagedItemFromJson(TManagedItem &Item, const std::string &Text);
