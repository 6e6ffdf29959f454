#pragma once

#include "Core.DataBudget.h"
#include "Core.Measurements.h"

#include <optional>

class TDatabase;
class TPendingWrites;

// Stores one SPEED row in Db (a second row with the same time stamp is dropped) and,
// under the same time, the latency of the run (when measured) and the bytes it moved
// (SPEED_BYTES, when any), in one transaction. The row waits in Writes while the
// database cannot take it; Db outlives that.
void SaveSpeedTestResult(TPendingWrites &Writes, TDatabase &Db, const TSpeedItem &Upload,
                         const TSpeedItem &Download,
                         const std::optional<TResponsiveness> &Latency = std::nullopt,
                         const TRunBytes &Bytes = {});
