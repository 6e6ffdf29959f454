#pragma once

// The DNS probe's figures of a period (date-lo to date-hi, days, both included).

#include "Core.Command.Parts.h"

// Answer: list "resolvers", an item per resolver of the period by address (address,
// answered, failed, p50, p95 in ms), and list "days", an item per day and resolver (day,
// address and the same values). p50 and p95 are left out where nothing was answered.
void HandleGetDnsStats(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer);
