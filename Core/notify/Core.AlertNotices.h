#pragma once

// The texts of an alert's notices: its e-mail and its webhook notice.

#include "Common.Webhook.h"
#include "Core.AlertItems.h"

#include <memory>

struct TMailMessage;

// Subject and body of an alert e-mail for Items (none for a test alert); with
// Recovery, of the notice that the condition has cleared.
std::unique_ptr<TMailMessage>
BuildAlertMail(const TAlertItem &Alert, const TBaseBufferItemArray &Items, bool Recovery = false);
// The webhook notice of the same; Event is "alert", "recovery" or "test".
TWebhookNotice BuildWebhookNotice(const TAlertItem &Alert, const TBaseBufferItemArray &Items,
                                  const char *Event);
