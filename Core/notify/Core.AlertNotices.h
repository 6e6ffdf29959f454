#pragma once

// The texts of an alert's notices: its e-mail and its webhook notice.

#include "Common.Webhook.h"
#include "Core.AlertItems.h"

#include <memory>

#include <string>

struct TMailMessage;

// Where a downtime alert's outage was, as the fault locator judged it.
struct TNoticeVerdict {
  std::string Key;  // "provider"
  std::string Text; // "provider (router answers, provider's first hop silent)"
};

// Subject and body of an alert e-mail for Items (none for a test alert); with
// Recovery, of the notice that the condition has cleared. A Verdict adds the line
// "Where: <text>" below the results.
std::unique_ptr<TMailMessage> BuildAlertMail(const TAlertItem &Alert,
                                             const TBaseBufferItemArray &Items,
                                             bool Recovery = false,
                                             const TNoticeVerdict *Verdict = nullptr);
// The webhook notice of the same; Event is "alert", "recovery" or "test".
TWebhookNotice BuildWebhookNotice(const TAlertItem &Alert, const TBaseBufferItemArray &Items,
                                  const char *Event, const TNoticeVerdict *Verdict = nullptr);
