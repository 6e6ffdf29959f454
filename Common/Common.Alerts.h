#pragma once

#include "Common.Types.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

// Ordinals are what the JSON form stores.
enum TAlertType { atUpload = 0, atDownload = 1, atPingTime = 2, atDowntime = 3 };

constexpr int AlertTypeCount = 4;

// A set of alert types.
class TAlertTypes {
public:
  constexpr TAlertTypes() = default;
  constexpr TAlertTypes(std::initializer_list<TAlertType> Types) {
    for (TAlertType Type : Types)
      FBits |= 1u << Type;
  }
  static constexpr TAlertTypes All() { return {atUpload, atDownload, atPingTime, atDowntime}; }
  constexpr bool Contains(TAlertType Type) const { return (FBits & (1u << Type)) != 0; }

private:
  unsigned FBits = 0;
};

// "Upload speed", "Download speed", "Ping time", "Downtime".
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

  // Throws std::invalid_argument for a missing key, a value of the wrong JSON
  // type, a number outside 32 bits, a malformed GUID or an unknown alert type.
  void ReadFields(const TJsonObject &Json) override;
  void WriteFields(TJsonObject &Json) const override;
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
};

// The text form of JSON shared by console and agent: no white space, every
// character below 32 and above 127 as an escape, so the text is pure ASCII.
std::string JsonText(const TJsonObject &Json);

// The list text of items (a JSON array of their objects in order; "[]" when empty).
template <class TRange> std::string ManagedListToJson(const TRange &Items) {
  TJsonObject Array = TJsonObject::array();
  for (const auto &Item : Items) {
    TJsonObject Object = TJsonObject::object();
    Item->WriteFields(Object);
    Array.push_back(std::move(Object));
  }
  return JsonText(Array);
}

// Parses a list text and hands each element object to ReadElement in array order.
// Throws std::invalid_argument when the text is not JSON, not an array, or has an
// element that is not an object; elements before the bad one have been handed on.
void ReadJsonList(const std::string &Text,
                  const std::function<void(const TJsonObject &)> &ReadElement);

// The text of one item (an object) and back; reading throws like ReadJsonList.
std::string ManagedItemToJson(const TManagedItem &Item);
void ManagedItemFromJson(TManagedItem &Item, const std::string &Text);
