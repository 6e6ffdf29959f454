/*
 * Turns an alert notice into the JSON text that is posted to a web address. WebhookPayload chooses
 * the path: an empty template gives the standard body, and other templates are filled in field by
 * field and then checked as a whole. Both paths write the time through WebhookTimeText, so it
 * reads the same in either. Nothing here keeps state between calls except the constant preset
 * table.
 */
#include "Common.Webhook.h"

#include "Common.Alerts.h"

#include <ctime>
#include <stdexcept>

namespace {

// Text as it stands between the quotes of a JSON string, pure ASCII.
std::string JsonStringContent(const std::string &Text) {
  std::string Quoted = TJsonObject(Text).dump(-1, ' ', true);
  return Quoted.substr(1, Quoted.size() - 2);
}

// The separator depends on the text so far, so empty lines at the start leave no line break: {"",
// "a"} gives just "a".
std::string Lines(const std::vector<std::string> &Lines) {
  std::string Text;
  for (const std::string &Line : Lines)
    Text += (Text.empty() ? "" : "\n") + Line;
  return Text;
}

// Names must match exactly, so {{ title }} with spaces is an unknown field and throws. The values
// come back unescaped; the caller escapes them.
std::string FieldText(const std::string &Name, const TWebhookNotice &Notice) {
  if (Name == "event")
    return Notice.Event;
  if (Name == "type")
    return Notice.Type;
  if (Name == "threshold")
    return std::to_string(Notice.Threshold);
  if (Name == "unit")
    return Notice.Unit;
  if (Name == "count")
    return std::to_string(Notice.Count);
  if (Name == "host")
    return Notice.Host;
  if (Name == "time")
    return WebhookTimeText(Notice.Time);
  if (Name == "title")
    return Notice.Title;
  if (Name == "description")
    return Notice.Description;
  if (Name == "results")
    return Lines(Notice.ResultLines);
  if (Name == "verdict")
    return Notice.VerdictText;
  if (Name == "message") {
    std::vector<std::string> All{Notice.Description};
    All.insert(All.end(), Notice.ResultLines.begin(), Notice.ResultLines.end());
    return Lines(All);
  }
  throw std::invalid_argument("Unknown field {{" + Name + "}} in the webhook template");
}

} // namespace

// gmtime_r gives UTC, which the literal Z in the format promises. Fractions of a second are lost.
std::string WebhookTimeText(std::chrono::system_clock::time_point Time) {
  time_t Seconds = std::chrono::system_clock::to_time_t(Time);
  struct tm Utc;
  gmtime_r(&Seconds, &Utc);
  char Text[32];
  size_t Length = std::strftime(Text, sizeof(Text), "%Y-%m-%dT%H:%M:%SZ", &Utc);
  return std::string(Text, Length);
}

// TJsonObject keeps insertion order, so the order of these assignments is the order of the members
// in the body.
std::string WebhookBody(const TWebhookNotice &Notice) {
  TJsonObject Json = TJsonObject::object();
  Json["event"] = Notice.Event;
  Json["type"] = Notice.Type;
  Json["threshold"] = Notice.Threshold;
  Json["unit"] = Notice.Unit;
  Json["count"] = Notice.Count;
  Json["host"] = Notice.Host;
  Json["time"] = WebhookTimeText(Notice.Time);
  Json["title"] = Notice.Title;
  Json["description"] = Notice.Description;
  Json["results"] = Notice.Results;
  // Without a key the member is left out altogether, not written as null or empty.
  if (!Notice.VerdictKey.empty())
    Json["verdict"] = {{"key", Notice.VerdictKey}, {"text", Notice.VerdictText}};
  return JsonText(Json);
}

// Position marks the first template character not yet copied. Inserted values go straight to Text
// and are not searched again, so a title containing "{{host}}" stays as it is. An opening "{{"
// without a closing "}}" ends the loop and is copied literally with the rest.
std::string RenderWebhookTemplate(const std::string &Template, const TWebhookNotice &Notice) {
  std::string Text;
  size_t Position = 0;
  for (;;) {
    size_t Open = Template.find("{{", Position);
    if (Open == std::string::npos)
      break;
    size_t Close = Template.find("}}", Open + 2);
    if (Close == std::string::npos)
      break;
    Text.append(Template, Position, Open - Position);
    Text += JsonStringContent(FieldText(Template.substr(Open + 2, Close - Open - 2), Notice));
    Position = Close + 2;
  }
  Text.append(Template, Position, std::string::npos);
  // Checked after filling in, because validity depends on the values: an unquoted {{count}}
  // becomes 3 and passes, while an unquoted {{title}} fails here.
  if (!TJsonObject::accept(Text))
    throw std::invalid_argument("The webhook template does not give valid JSON");
  return Text;
}

std::string WebhookPayload(const std::string &Template, const TWebhookNotice &Notice) {
  return Template.empty() ? WebhookBody(Notice) : RenderWebhookTemplate(Template, Notice);
}

// Built on the first call and kept until the program ends, so callers may hold the reference. In
// these raw strings \n is a backslash and an n, which is the JSON escape and not a real line
// break.
const std::vector<TWebhookPreset> &WebhookPresets() {
  // ntfy: post to the server's root (https://ntfy.sh), the topic in the body.
  // Gotify: https://HOST/message?token=APP_TOKEN. Slack, Mattermost, Discord and
  // Teams: the incoming webhook address the service gives.
  static const std::vector<TWebhookPreset> Presets = {
      {"Vantor JSON", ""},
      {"ntfy",
       R"({"topic":"vantor","title":"{{title}}","message":"{{message}}","tags":["{{event}}"]})"},
      {"Gotify", R"({"title":"{{title}}","message":"{{message}}","priority":5})"},
      {"Slack / Mattermost", R"({"text":"*{{title}}*\n{{message}}"})"},
      {"Discord", R"({"content":"**{{title}}**\n{{message}}"})"},
      {"Microsoft Teams",
       R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.adaptive",)"
       R"("content":{"type":"AdaptiveCard","version":"1.4","body":[{"type":"TextBlock",)"
       R"("weight":"Bolder","text":"{{title}}"},{"type":"TextBlock","wrap":true,)"
       R"("text":"{{message}}"}]}}]})"},
  };
  return Presets;
}

// The quotes in the description put the escaping to work when a template is tried. The verdict
// stays empty, so {{verdict}} renders as nothing.
TWebhookNotice SampleWebhookNotice() {
  TWebhookNotice Notice;
  Notice.Event = "test";
  Notice.Type = "Ping time";
  Notice.Threshold = 100;
  Notice.Unit = "ms";
  Notice.Count = 3;
  Notice.Host = "NODE1";
  Notice.Time = std::chrono::system_clock::now();
  Notice.Title = "[NODE1] Ping time alert";
  Notice.Description = "Ping time is above 100 ms in 3 tests \"quoted\"";
  Notice.ResultLines = {"2026-03-07 09:05:00  150 ms"};
  Notice.Results.push_back({{"time", "2026-03-07T08:05:00Z"}, {"ping_ms", 150}});
  return Notice;
}
