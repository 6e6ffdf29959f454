/*
 * Converts alerts between their JSON form and TAlertItem, checks their values and describes them
 * in English. Reading goes through typed helpers that throw std::invalid_argument for a missing or
 * mistyped key, and bad syntax ends in the same exception. ReadFields also records which later
 * keys it found; KeepAbsentKeys, called afterwards with the alert's earlier state, fills in the
 * others. Ranges of thresholds and counts are not part of reading: CheckAlertValues is a separate
 * step.
 */
#include "Common.Alerts.h"

#include <cassert>
#include <limits>
#include <stdexcept>

namespace {

// The result refers into Json, so Json must outlive it and stay unchanged meanwhile.
const TJsonObject &Member(const TJsonObject &Json, const char *Key) {
  auto It = Json.find(Key);
  if (It == Json.end())
    throw std::invalid_argument(Format("Value '%s' not found", Key));
  return *It;
}

int32_t ReadInteger(const TJsonObject &Json, const char *Key) {
  const TJsonObject &Value = Member(Json, Key);
  if (!Value.is_number_integer())
    throw std::invalid_argument(Format("Value '%s' is not an integer number", Key));
  // The parser stores a non-negative integer as unsigned, so it is compared as uint64_t:
  // 18446744073709551615 taken as int64_t would turn into -1 and pass the range test.
  if (Value.is_number_unsigned()) {
    if (Value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      throw std::invalid_argument(Format("Value '%s' is out of range", Key));
  } else {
    int64_t Number = Value.get<int64_t>();
    if (Number < std::numeric_limits<int32_t>::min() ||
        Number > std::numeric_limits<int32_t>::max())
      throw std::invalid_argument(Format("Value '%s' is out of range", Key));
  }
  // The checks above make this narrowing exact; without them 4294967297 would come out as 1.
  return Value.get<int32_t>();
}

bool ReadBoolean(const TJsonObject &Json, const char *Key) {
  const TJsonObject &Value = Member(Json, Key);
  if (!Value.is_boolean())
    throw std::invalid_argument(Format("Value '%s' is not a Boolean", Key));
  return Value.get<bool>();
}

std::string ReadString(const TJsonObject &Json, const char *Key) {
  const TJsonObject &Value = Member(Json, Key);
  if (!Value.is_string())
    throw std::invalid_argument(Format("Value '%s' is not a string", Key));
  return Value.get<std::string>();
}

const TJsonObject &ReadObject(const TJsonObject &Json, const char *Key) {
  const TJsonObject &Value = Member(Json, Key);
  if (!Value.is_object())
    throw std::invalid_argument(Format("Value '%s' is not an object", Key));
  return Value;
}

void ReadSpeed(const TJsonObject &Json, TSpeedAlert &Alert) {
  Alert.SetSpeed(ReadInteger(Json, "speed"));
  Alert.SetCount(ReadInteger(Json, "count"));
}

void WriteSpeed(TJsonObject &Json, const TSpeedAlert &Alert) {
  Json["speed"] = Alert.Speed();
  Json["count"] = Alert.Count();
}

void ReadPingTime(const TJsonObject &Json, TPingTimeAlert &Alert) {
  Alert.SetCount(ReadInteger(Json, "count"));
  Alert.SetPingTime(ReadInteger(Json, "pingtime"));
}

void WritePingTime(TJsonObject &Json, const TPingTimeAlert &Alert) {
  Json["count"] = Alert.Count();
  Json["pingtime"] = Alert.PingTime();
}

// Fmt must take %u and then %d, and must end in the singular noun, because the plural 's' is
// simply added at the end: count 3 gives "in 3 tests", count 1 leaves "in 1 test".
std::string CountedText(const char *Fmt, int32_t Value, int32_t Count) {
  std::string Text = Format(Fmt, static_cast<uint32_t>(Value), Count);
  if (Count >= 2)
    Text += 's';
  return Text;
}

TJsonObject ParseJson(const std::string &Text) {
  try {
    return TJsonObject::parse(Text);
  } catch (const TJsonObject::exception &E) {
    // parse_error for bad syntax, out_of_range for a number beyond a double ([1e400]).
    throw std::invalid_argument(std::string("Invalid JSON text: ") + E.what());
  }
}

} // namespace

const char *AlertTypeName(TAlertType Type) {
  switch (Type) {
  case atUpload:
    return "Upload speed";
  case atDownload:
    return "Download speed";
  case atPingTime:
    return "Ping time";
  case atDowntime:
    return "Downtime";
  case atLoadedLatency:
    return "Latency under load";
  }
  // Reached only with a value outside the enum. Where assert is compiled out, the empty name is
  // returned.
  assert(false && "Common.Alerts: alert type out of range");
  return "";
}

// The unit follows the type: Mbit per second, milliseconds or seconds. Latency under load has a
// part of its own, so FPingTime plays no role for it.
int32_t TAlertItem::Threshold() const {
  switch (FAlertType) {
  case atUpload:
    return FUpload.Speed();
  case atDownload:
    return FDownload.Speed();
  case atPingTime:
    return FPingTime.PingTime();
  case atDowntime:
    return FDowntime.Downtime();
  case atLoadedLatency:
    return FLoadedLatency.PingTime();
  }
  assert(false && "Common.Alerts: alert type out of range");
  return 0;
}

int32_t TAlertItem::ConditionCount() const {
  switch (FAlertType) {
  case atUpload:
    return FUpload.Count();
  case atDownload:
    return FDownload.Count();
  case atPingTime:
    return FPingTime.Count();
  case atDowntime:
    return 0;
  case atLoadedLatency:
    return FLoadedLatency.Count();
  }
  assert(false && "Common.Alerts: alert type out of range");
  return 0;
}

// Fields are assigned as they are read, so an exception part way leaves the earlier ones already
// changed.
void TAlertItem::ReadFields(const TJsonObject &Json) {
  TManagedItem::ReadFields(Json);
  int32_t Type = ReadInteger(Json, "type");
  // The type selects which condition keys exist; an unknown one cannot be
  // evaluated or described, so it is refused here rather than later.
  if (Type < 0 || Type >= JsonAlertTypeCount)
    throw std::invalid_argument(Format("Value 'type' is not a known alert type (%d)", Type));
  FAlertType = static_cast<TAlertType>(Type);
  FReadLoaded = Json.contains("loaded");
  // Type 2 with "loaded": true becomes atLoadedLatency. With another type the value has no effect,
  // but it must still be a Boolean, since ReadBoolean runs before the type is compared.
  if (FReadLoaded && ReadBoolean(Json, "loaded") && FAlertType == atPingTime)
    FAlertType = atLoadedLatency;
  switch (FAlertType) {
  case atUpload:
    ReadSpeed(Json, FUpload);
    break;
  case atDownload:
    ReadSpeed(Json, FDownload);
    break;
  case atPingTime:
    ReadPingTime(Json, FPingTime);
    break;
  case atDowntime:
    FDowntime.SetDowntime(ReadInteger(Json, "downtime"));
    break;
  case atLoadedLatency:
    ReadPingTime(Json, FLoadedLatency);
    break;
  }
  // Both action objects are required for every type, and "target" and "filename" must be there
  // even when the action is disabled.
  const TJsonObject &SendMail = ReadObject(Json, "sendmail");
  FSendMail.SetEnabled(ReadBoolean(SendMail, "enabled"));
  FSendMail.SetTarget(ReadString(SendMail, "target"));
  const TJsonObject &Execute = ReadObject(Json, "execute");
  FExecute.SetEnabled(ReadBoolean(Execute, "enabled"));
  FExecute.SetFileName(ReadString(Execute, "filename"));
  FReadRecovery = Json.contains("recovery");
  // The flag is tested first because ReadBoolean throws for a missing key. An absent key gives
  // false, until KeepAbsentKeys puts the old value back.
  FRecovery = FReadRecovery && ReadBoolean(Json, "recovery");
  FReadWebhook = Json.contains("webhook");
  // Start from the defaults, so that neither an absent "webhook" nor an absent "template" leaves a
  // value from an earlier read.
  FWebhook = TAlertWebhook();
  if (FReadWebhook) {
    const TJsonObject &Webhook = ReadObject(Json, "webhook");
    FWebhook.SetEnabled(ReadBoolean(Webhook, "enabled"));
    FWebhook.SetUrl(ReadString(Webhook, "url"));
    if (Webhook.contains("template"))
      FWebhook.SetTemplate(ReadString(Webhook, "template"));
  }
}

// Call this after ReadFields and before the alert is used or stored. Example: Old is a
// latency-under-load alert at 200 ms and the request holds type 2, "pingtime" 150 and no "loaded";
// the result is a latency-under-load alert at 150 ms.
void TAlertItem::KeepAbsentKeys(const TAlertItem &Old) {
  // A console of the first release shows a loaded-latency alert as a ping-time
  // alert and sends it back as one.
  if (!FReadLoaded && Old.FAlertType == atLoadedLatency && FAlertType == atPingTime) {
    FAlertType = atLoadedLatency;
    // The values just read landed in FPingTime. They must be moved over before the next line
    // restores the old ping-time part, or the new threshold and count would be lost.
    FLoadedLatency = FPingTime;
    FPingTime = Old.FPingTime;
  }
  if (!FReadRecovery)
    FRecovery = Old.FRecovery;
  if (!FReadWebhook)
    FWebhook = Old.FWebhook;
  // Nothing counts as absent any more, so a second call changes nothing.
  FReadLoaded = FReadRecovery = FReadWebhook = true;
}

void TAlertItem::WriteFields(TJsonObject &Json) const {
  WriteFields(Json, false);
}

void TAlertItem::WriteFields(TJsonObject &Json, bool AllKeys) const {
  TManagedItem::WriteFields(Json);
  const bool Loaded = FAlertType == atLoadedLatency;
  // The number 4 is never written, as ReadFields would refuse it.
  Json["type"] = static_cast<int>(Loaded ? atPingTime : FAlertType);
  switch (FAlertType) {
  case atUpload:
    WriteSpeed(Json, FUpload);
    break;
  case atDownload:
    WriteSpeed(Json, FDownload);
    break;
  case atPingTime:
    WritePingTime(Json, FPingTime);
    break;
  case atDowntime:
    Json["downtime"] = FDowntime.Downtime();
    break;
  case atLoadedLatency:
    WritePingTime(Json, FLoadedLatency);
    break;
  }
  TJsonObject SendMail = TJsonObject::object();
  SendMail["enabled"] = FSendMail.Enabled();
  SendMail["target"] = FSendMail.Target();
  Json["sendmail"] = std::move(SendMail);
  TJsonObject Execute = TJsonObject::object();
  Execute["enabled"] = FExecute.Enabled();
  Execute["filename"] = FExecute.FileName();
  Json["execute"] = std::move(Execute);
  // With AllKeys a plain ping-time alert carries "loaded": false. ReadFields then counts the key
  // as found, which keeps KeepAbsentKeys from turning the alert back into latency under load.
  if (AllKeys || Loaded)
    Json["loaded"] = Loaded;
  if (AllKeys || FRecovery)
    Json["recovery"] = FRecovery;
  // A disabled webhook that still has a URL or a template is not at its defaults, so it is written
  // and its settings survive.
  if (AllKeys || !FWebhook.IsDefault()) {
    TJsonObject Webhook = TJsonObject::object();
    Webhook["enabled"] = FWebhook.Enabled();
    Webhook["url"] = FWebhook.Url();
    Webhook["template"] = FWebhook.Template();
    Json["webhook"] = std::move(Webhook);
  }
}

std::string TAlertItem::ToString() const {
  switch (FAlertType) {
  case atUpload:
    return CountedText("Upload speed drops below %u Mbit in %d test", FUpload.Speed(),
                       FUpload.Count());
  case atDownload:
    return CountedText("Download speed drops below %u Mbit in %d test", FDownload.Speed(),
                       FDownload.Count());
  case atPingTime:
    return CountedText("Ping time is above %u ms in %d test", FPingTime.PingTime(),
                       FPingTime.Count());
  case atDowntime:
    return Format("Downtime is more than %u seconds", static_cast<uint32_t>(FDowntime.Downtime()));
  case atLoadedLatency:
    return CountedText("Latency under load is above %u ms in %d test", FLoadedLatency.PingTime(),
                       FLoadedLatency.Count());
  }
  assert(false && "Common.Alerts: alert type out of range");
  return {};
}

void CheckAlertValues(const TAlertItem &Alert) {
  const char *Type = AlertTypeName(Alert.AlertType());
  // A part that was never set still holds 0, and a speed cannot drop below 0.
  if (Alert.Threshold() < 1)
    throw std::invalid_argument(
        Format("%s alert: the threshold must be at least 1 (not %d)", Type, Alert.Threshold()));
  // A downtime alert has no count.
  if (Alert.AlertType() == atDowntime)
    return;
  const int32_t Count = Alert.ConditionCount();
  // Both limits are allowed: 1 and 1000 pass, 0 and 1001 throw.
  if (Count < 1 || Count > MaxAlertCount)
    throw std::invalid_argument(
        Format("%s alert: the count must be from 1 to %d (not %d)", Type, MaxAlertCount, Count));
}

// Names must match exactly, without spaces or other case. Unknown names are skipped, so a longer
// list from an agent does no harm, and an empty text gives no features.
TAlertFeatures TAlertFeatures::FromText(const std::string &Text) {
  TAlertFeatures Result;
  size_t Start = 0;
  // After the last name Start is one past the size, which ends the loop. For "loaded,webhook" (14
  // characters) Start goes 0, 7, 15.
  while (Start <= Text.size()) {
    size_t End = Text.find(',', Start);
    if (End == std::string::npos)
      End = Text.size();
    std::string Name = Text.substr(Start, End - Start);
    Result.LoadedLatency = Result.LoadedLatency || Name == "loaded";
    Result.Recovery = Result.Recovery || Name == "recovery";
    Result.Webhook = Result.Webhook || Name == "webhook";
    Start = End + 1;
  }
  return Result;
}

// Writes the names in a fixed order, in the form FromText reads; no features give an empty text.
std::string TAlertFeatures::ToText() const {
  std::string Text;
  for (auto [Has, Name] : {std::pair{LoadedLatency, "loaded"}, std::pair{Recovery, "recovery"},
                           std::pair{Webhook, "webhook"}})
    if (Has)
      Text += (Text.empty() ? "" : ",") + std::string(Name);
  return Text;
}

std::string JsonText(const TJsonObject &Json) {
  // An indent of -1 puts everything on one line, and true asks for the ASCII escapes. dump throws
  // its own type_error for a string that is not valid UTF-8.
  return Json.dump(-1, ' ', true);
}

// Elements live in a local document, so ReadElement must copy what it wants to keep. An exception
// it throws ends the loop and reaches the caller.
void ReadJsonList(const std::string &Text,
                  const std::function<void(const TJsonObject &)> &ReadElement) {
  TJsonObject Json = ParseJson(Text);
  if (!Json.is_array())
    throw std::invalid_argument("The JSON text is not an array");
  for (const TJsonObject &Element : Json) {
    if (!Element.is_object())
      throw std::invalid_argument("An element of the JSON array is not an object");
    ReadElement(Element);
  }
}

// Calls the virtual one-argument WriteFields, so an alert leaves out later keys that are at their
// defaults.
std::string ManagedItemToJson(const TManagedItem &Item) {
  TJsonObject Object = TJsonObject::object();
  Item.WriteFields(Object);
  return JsonText(Object);
}

// Item is untouched when the text does not parse or is not an object; after that, ReadFields
// decides what a failure leaves behind.
void ManagedItemFromJson(TManagedItem &Item, const std::string &Text) {
  TJsonObject Json = ParseJson(Text);
  if (!Json.is_object())
    throw std::invalid_argument("The JSON text is not an object");
  Item.ReadFields(Json);
}
