#pragma once

// What an alert posts to a web address: a JSON body of its own, or one made from a
// template with a few fields, so that chat and push services take it as it is.

#include "Common.Types.h"

#include <chrono>
#include <string>
#include <vector>

// One notice: an alert that fired, the recovery after it, or a test from a console.
struct TWebhookNotice {
  std::string Event; // "alert", "recovery" or "test"
  std::string Type;  // the alert type's name ("Ping time")
  int Threshold = 0;
  std::string Unit; // "Mbit", "ms" or "s"
  int Count = 0;    // consecutive results (0 for downtime)
  std::string Host;
  std::chrono::system_clock::time_point Time;
  std::string Title;       // "[NODE1] Ping time alert"
  std::string Description; // the alert's one-line description
  // The results that triggered it (or cleared it): one object each, and the same as
  // text lines for templates.
  TJsonObject Results = TJsonObject::array();
  std::vector<std::string> ResultLines;
  // Where a downtime alert's outage was: a verdict key ("provider") and its text for
  // people ("provider (router answers, provider's first hop silent)"); empty when
  // nobody judged it.
  std::string VerdictKey, VerdictText;
};

// "2026-03-07T08:05:00Z".
std::string WebhookTimeText(std::chrono::system_clock::time_point Time);

// The standard body: {"event","type","threshold","unit","count","host","time",
// "title","description","results"}, and "verdict" {"key","text"} when the notice has one.
std::string WebhookBody(const TWebhookNotice &Notice);

// Template with fields in double braces: {{event}}, {{type}}, {{threshold}},
// {{unit}}, {{count}}, {{host}}, {{time}}, {{title}}, {{description}}, {{results}}
// (the result lines), {{message}} (description and result lines) and {{verdict}} (the
// verdict's text, empty without one). Each field is
// put in as text escaped for the inside of a JSON string, so a field may stand
// inside quotes; the numbers may also stand without. Throws std::invalid_argument
// for an unknown field or when the result is not valid JSON.
std::string RenderWebhookTemplate(const std::string &Template, const TWebhookNotice &Notice);

// The body for Template: the standard body when it is empty.
std::string WebhookPayload(const std::string &Template, const TWebhookNotice &Notice);

// Ready templates for common services, the first (empty) being the standard body.
struct TWebhookPreset {
  const char *Name;
  const char *Template;
};
const std::vector<TWebhookPreset> &WebhookPresets();

// A notice with sample values, to check that a template renders.
TWebhookNotice SampleWebhookNotice();
