#pragma once

// Commands of the alert list: read it, replace it, try one alert, and what alerts
// can do.

#include "Core.Command.Parts.h"

// Answer: "json", the list as the console edits it.
void HandleGetAlerts(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer);
// Request: "json", the whole new list; a refused list leaves the current one.
void HandleSetAlerts(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer);
// Request: "json", one alert. Answer: "success", and "message" when it failed.
void HandleTestAlert(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer);
// Answer: "features", what alerts of this agent can do beyond the first release.
void HandleGetAlertFeatures(const TCommandParts &Parts, TCommandReader &Reader,
                            TCommandWriter &Writer);
// Answer: a list "alerts" with an item per alert that has fired since its agent kept
// the history: "guid", "time" (local date and time) and "actions", what its actions
// did ("program ran, e-mail queued").
void HandleGetAlertHistory(const TCommandParts &Parts, TCommandReader &Reader,
                           TCommandWriter &Writer);
