#pragma once

// Commands of the path's layers and the fault locator's verdicts.

#include "Core.Command.Parts.h"

// Answer: list "path" with an item per family (4, 6) and layer (gateway, provider):
// "family", "layer", "address" (empty: none known), "source" (found or manual),
// "state" (answers, silent, no-echo: has never answered, unknown, off: path probing is
// off), "reason" (why unknown, off or no-echo) and "since" (when the address was found,
// local date and time; absent when none is); and node "outage": "state" (up, down, dns,
// none), "verdict" (a verdict key; empty while up), "text" (why, for people: "router
// answers, provider's first hop silent") and "since" (when that state began).
void HandleGetPath(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer);
// Request: "date-lo", "date-hi". Answer: list "outages" (day, started, kind: down or
// dns, duration in seconds, verdict, home, provider, beyond, unknown: the seconds of
// each, reason) oldest first, and list "hours" (day, hour, home, provider, beyond,
// unknown: the hour's cycles with a lost target echo by where the loss was).
void HandleGetOutages(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer);
