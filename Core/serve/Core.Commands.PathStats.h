#pragma once

#include "Core.Command.Parts.h"

// Request: date-lo, date-hi (days, both included). Answer: list "layers", an item per
// layer of the period (family 4|6, layer gateway|provider, address: the one with the
// most answers, answered, lost, p50, p95 in ms), and list "days", an item per day and
// layer (day, family, layer, answered, lost, p50, p95). The percentiles are left out
// when nothing answered.
void HandleGetPathStats(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &Writer);
