/*
 * Turns an alert and the results behind it into an e-mail or a webhook notice; sending is left to
 * the caller. Both take their title, result table and verdict line from the same helpers, so their
 * texts agree, and the webhook notice carries the results a second time as JSON values. Items must
 * come oldest first and be of the class that fits the alert's type, because the type alone decides
 * how they are cast.
 */
#include "Core.AlertNotices.h"

#include "Common.Formatter.h"
#include "Core.Email.h"
#include "IPUtil.h"

#include <cassert>
#include <iterator>
#include <string_view>

namespace {

// The columns of alert e-mails, as Format("%-30s %-20s %-20s") lays them out: each
// field left-aligned and padded with spaces to its width, one space between fields.
std::string Columns(std::initializer_list<std::string_view> Fields) {
  static constexpr size_t Widths[] = {30, 20, 20};
  std::string Line;
  size_t Column = 0;
  for (std::string_view Field : Fields) {
    assert(Column < std::size(Widths) && "Core.Alerts: too many mail columns");
    if (Column > 0)
      Line += ' ';
    Line += Field;
    // A longer field is not cut: it moves the later columns to the right. "Ping failed" has 11
    // characters and gets 9 spaces in the second column.
    if (Field.size() < Widths[Column])
      Line.append(Widths[Column] - Field.size(), ' ');
    ++Column;
  }
  return Line;
}

int64_t SecondsBetween(const TBaseBufferItem &First, const TBaseBufferItem &Last) {
  // The cast drops the fraction: 61.9 seconds count as 61.
  return std::chrono::duration_cast<std::chrono::seconds>(Last.Time() - First.Time()).count();
}

std::string MillisecondsText(const std::optional<double> &Value) {
  return Value ? Format("%.0f ms", *Value) : std::string("-");
}

// The casts below are unchecked. They hold because ping time alerts are evaluated over the ping
// buffer, and the speed and loaded latency alerts over the speed buffer.
void AddResultLines(const TAlertItem &Alert, const TBaseBufferItemArray &Items, bool Recovery,
                    std::vector<std::string> &Body) {
  switch (Alert.AlertType()) {
  case atDowntime:
    // A downtime alert passes the start and the end of the outage as two items; a test alert
    // passes none and gets no lines.
    if (Items.size() == 2) {
      Body.push_back(Columns({Items[0]->TimeText(), "Ping failed"}));
      Body.push_back(Columns({"...", "..."}));
      Body.push_back(Columns({Items[1]->TimeText(), Recovery ? "Connection back" : "Ping failed"}));
      Body.push_back(
          Columns({"Duration", std::to_string(SecondsBetween(*Items[0], *Items[1])) + " seconds"}));
    }
    return;
  case atLoadedLatency:
    for (const TBaseBufferItem *Item : Items) {
      const auto &Latency = static_cast<const TSpeedBufferItem *>(Item)->Latency();
      Body.push_back(Columns(
          {Item->TimeText(), MillisecondsText(Latency.Idle), MillisecondsText(Latency.LoadedP90)}));
    }
    return;
  case atPingTime:
    // Cycles without a reply neither fire nor clear a ping time alert, so the times listed here
    // are real ones.
    for (const TBaseBufferItem *Item : Items)
      Body.push_back(Columns(
          {Item->TimeText(),
           std::to_string(static_cast<const TPingBufferItem *>(Item)->PingTime()) + " ms"}));
    return;
  case atUpload:
  case atDownload:
    for (const TBaseBufferItem *Item : Items) {
      auto *Speed = static_cast<const TSpeedBufferItem *>(Item);
      // Both directions are listed, whichever of them the alert watches.
      Body.push_back(Columns({Item->TimeText(), Formatter->FormatRate(Speed->UploadSpeed().Max, 0),
                              Formatter->FormatRate(Speed->DownloadSpeed().Max, 0)}));
    }
    return;
  }
}

} // namespace

std::string NoticeTitle(const TAlertItem &Alert, bool Recovery) {
  return Format(Recovery ? "[%s] %s alert: back to normal" : "[%s] %s alert",
                GetLocalComputerName().c_str(), AlertTypeName(Alert.AlertType()));
}

// The result table: header, "=" line, one line per result.
std::vector<std::string> ResultTable(const TAlertItem &Alert, const TBaseBufferItemArray &Items,
                                     bool Recovery) {
  std::vector<std::string> Table;
  if (Alert.AlertType() == atUpload || Alert.AlertType() == atDownload)
    Table.push_back(Columns({"Date and Time", "Upload", "Download"}));
  else if (Alert.AlertType() == atLoadedLatency)
    Table.push_back(Columns({"Date and Time", "Idle", "Loaded"}));
  else
    Table.push_back(Columns({"Date and Time", "Ping time"}));
  // As wide as the padded header: 51 characters for two columns (30 + 1 + 20), 72 for three.
  Table.push_back(std::string(Table.front().size(), '='));
  AddResultLines(Alert, Items, Recovery, Table);
  return Table;
}

std::string WhereLine(const TNoticeVerdict &Verdict) {
  return "Where: " + Verdict.Text;
}

std::unique_ptr<TMailMessage> BuildAlertMail(const TAlertItem &Alert,
                                             const TBaseBufferItemArray &Items, bool Recovery,
                                             const TNoticeVerdict *Verdict) {
  auto Message = std::make_unique<TMailMessage>();
  Message->Subject = NoticeTitle(Alert, Recovery);
  Message->Target = Alert.SendMail().Target();
  std::vector<std::string> &Body = Message->Body;
  // With no items the table is just the header and its "=" line, so a test mail still shows the
  // layout.
  Body = ResultTable(Alert, Items, Recovery);
  if (Verdict)
    Body.push_back(WhereLine(*Verdict));
  Body.push_back("");
  Body.push_back("--");
  Body.push_back(Recovery ? "Back to normal: " + Alert.ToString() : Alert.ToString());
  return Message;
}

namespace {

const char *ThresholdUnit(TAlertType Type) {
  switch (Type) {
  case atUpload:
  case atDownload:
    return "Mbit";
  case atPingTime:
  case atLoadedLatency:
    return "ms";
  case atDowntime:
    return "s";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

TJsonObject OptionalNumber(const std::optional<double> &Value) {
  // A figure that was not measured becomes JSON null, so its key stays in the object and cannot be
  // mistaken for 0 ms.
  return Value ? TJsonObject(*Value) : TJsonObject(nullptr);
}

// Decimal megabits: 12,500,000 bytes per second give 100. The cast comes first, so the
// multiplication by 8 cannot overflow the integer.
double Mbit(int64_t BytesPerSecond) {
  return static_cast<double>(BytesPerSecond) * 8 / 1e6;
}

// Without items the result is an empty array, not null.
TJsonObject ResultObjects(const TAlertItem &Alert, const TBaseBufferItemArray &Items) {
  TJsonObject Results = TJsonObject::array();
  switch (Alert.AlertType()) {
  case atDowntime:
    if (Items.size() == 2)
      Results.push_back({{"started", WebhookTimeText(Items[0]->Time())},
                         {"ended", WebhookTimeText(Items[1]->Time())},
                         {"seconds", SecondsBetween(*Items[0], *Items[1])}});
    break;
  case atPingTime:
    for (const TBaseBufferItem *Item : Items) {
      // Unlike the mail table, this maps NoPingReply to null instead of giving its number as a
      // time.
      int32_t Ping = static_cast<const TPingBufferItem *>(Item)->PingTime();
      Results.push_back(
          {{"time", WebhookTimeText(Item->Time())},
           {"ping_ms", Ping == NoPingReply ? TJsonObject(nullptr) : TJsonObject(Ping)}});
    }
    break;
  case atUpload:
  case atDownload:
    for (const TBaseBufferItem *Item : Items) {
      auto *Speed = static_cast<const TSpeedBufferItem *>(Item);
      Results.push_back({{"time", WebhookTimeText(Item->Time())},
                         {"upload_mbit", Mbit(Speed->UploadSpeed().Max)},
                         {"download_mbit", Mbit(Speed->DownloadSpeed().Max)}});
    }
    break;
  case atLoadedLatency:
    for (const TBaseBufferItem *Item : Items) {
      const auto &Latency = static_cast<const TSpeedBufferItem *>(Item)->Latency();
      Results.push_back({{"time", WebhookTimeText(Item->Time())},
                         {"idle_ms", OptionalNumber(Latency.Idle)},
                         {"loaded_ms", OptionalNumber(Latency.LoadedP90)}});
    }
    break;
  }
  return Results;
}

std::string TrimRight(std::string Text) {
  // For text of spaces only, or none, the search gives npos; adding 1 wraps it to 0 and everything
  // is erased. "ab  " is cut from index 2.
  Text.erase(Text.find_last_not_of(' ') + 1);
  return Text;
}

} // namespace

TWebhookNotice BuildWebhookNotice(const TAlertItem &Alert, const TBaseBufferItemArray &Items,
                                  const char *Event, const TNoticeVerdict *Verdict) {
  // Only "recovery" changes the wording; "alert" and "test" share title and description and differ
  // in the Event field.
  const bool Recovery = std::strcmp(Event, "recovery") == 0;
  TWebhookNotice Notice;
  Notice.Event = Event;
  Notice.Type = AlertTypeName(Alert.AlertType());
  Notice.Threshold = Alert.Threshold();
  Notice.Unit = ThresholdUnit(Alert.AlertType());
  Notice.Count = Alert.ConditionCount();
  Notice.Host = GetLocalComputerName();
  // The last item is the newest, so a notice bears the time of the result that triggered it; only
  // one without items takes the current time.
  Notice.Time = Items.empty() ? std::chrono::system_clock::now() : Items.back()->Time();
  Notice.Title = NoticeTitle(Alert, Recovery);
  Notice.Description = Recovery ? "Back to normal: " + Alert.ToString() : Alert.ToString();
  Notice.Results = ResultObjects(Alert, Items);
  // Without items no table is added, where the e-mail would still show its header. The padding
  // that aligns the mail columns is cut from the line ends.
  if (!Items.empty())
    for (const std::string &Line : ResultTable(Alert, Items, Recovery))
      Notice.ResultLines.push_back(TrimRight(Line));
  // The verdict goes out twice: as key and text in fields of their own, and as a last result line
  // for receivers that show only the lines.
  if (Verdict) {
    Notice.VerdictKey = Verdict->Key;
    Notice.VerdictText = Verdict->Text;
    Notice.ResultLines.push_back(WhereLine(*Verdict));
  }
  return Notice;
}
