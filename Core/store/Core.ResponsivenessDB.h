#pragma once

#include "Core.Measurements.h"
#include "General.DateTime.h"

#include <functional>
#include <string>
#include <vector>

class TSQLiteDB;
class TCommandWriter;

// The table RESPONSIVENESS: one row per successful speed test, keyed by the time of
// its SPEED row. Round trips in milliseconds (NULL where nothing was sampled).
// TDatabase creates it.
inline constexpr const char *ResponsivenessTable = "RESPONSIVENESS";

// Stores the latency of the speed test whose SPEED row has the time Time (a second
// row with the same time is dropped, as in SPEED).
void InsertResponsiveness(TSQLiteDB &Db, TDateTime Time, const TResponsiveness &Value);
// Reads the row of Time; false when there is none. The caller holds the lock.
bool ReadResponsiveness(TSQLiteDB &Db, TDateTime Time, TResponsiveness &Value);
// The grade of a stored measurement ("A+"); empty for none.
using TLatencyGrader = std::function<std::string(const TResponsiveness &)>;
// The answer to XmlGetResponsiveness: a list "latency" with an item per speed test
// from DateLo to DateHi (days, both included), oldest first, each with the grade Grade
// gives its row. The caller holds the database lock.
void WriteResponsivenessList(TSQLiteDB &Db, TCommandWriter &Writer, TDateTime DateLo,
                             TDateTime DateHi, const TLatencyGrader &Grade);

// One stored measurement and the time of its speed test.
struct TStoredResponsiveness {
  TDateTime Time = 0;
  TResponsiveness Value;
};
// The rows from DateLo to DateHi (days, both included), oldest first, as
// WriteResponsivenessList reads them. The caller holds the database lock.
std::vector<TStoredResponsiveness> ReadResponsivenessList(TSQLiteDB &Db, TDateTime DateLo,
                                                          TDateTime DateHi);
