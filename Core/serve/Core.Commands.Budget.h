#pragma once

// Commands on what the speed tests cost: the latency under load of a period, the
// data budget and the quiet hours.

#include "Core.Command.Parts.h"

// Request: date-lo, date-hi. Answer: the responsiveness list of the period.
void HandleGetResponsiveness(const TCommandParts &Parts, TCommandReader &Reader,
                             TCommandWriter &Writer);
// Answer: "budget" (GB a month, 0: none), "quiet-from" and "quiet-to" (times of day;
// equal: no quiet hours), "quiet" (scheduled tests are held back now), "used" (bytes
// the speed tests moved this calendar month), "last-test" (bytes of the newest test,
// the estimate of the next one) and "note" ("Data budget reached (x of y GB)" while
// tests are skipped, else empty; not "status", the name of the answer's trailer). Its
// own command, so that the answers a console of the first release reads keep every
// byte.
void HandleGetDataBudget(const TCommandParts &Parts, TCommandReader &Reader,
                         TCommandWriter &Writer);
// Request: any of "budget", "quiet-from", "quiet-to"; one left out keeps its value.
void HandleSetDataBudget(const TCommandParts &Parts, TCommandReader &Reader,
                         TCommandWriter &Writer);
