#pragma once

#include "Core.Responsiveness.h"
#include "General.DateTime.h"

class TSQLiteDB;
class TCommandWriter;

// The table RESPONSIVENESS: one row per successful speed test, keyed by the time of
// its SPEED row. Round trips in milliseconds (NULL where nothing was sampled).
inline constexpr const char *ResponsivenessTable = "RESPONSIVENESS";

// Creates the table when missing, so that a database of an older agent gains it at
// the next start.
void CreateResponsivenessTable(TSQLiteDB &Db);
// Stores the latency of the speed test whose SPEED row has the time Time (a second
// row with the same time is dropped, as in SPEED).
void InsertResponsiveness(TSQLiteDB &Db, TDateTime Time, const TResponsiveness &Value);
// Reads the row of Time; false when there is none. The caller holds the lock.
bool ReadResponsiveness(TSQLiteDB &Db, TDateTime Time, TResponsiveness &Value);
// The answer to XmlGetResponsiveness: a list "latency" with an item per speed test
// from DateLo to DateHi (days, both included), oldest first. The caller holds the
// database lock.
void WriteResponsivenessList(TSQLiteDB &Db, TCommandWriter &Writer, TDateTime DateLo,
                             TDateTime DateHi);
