/*
 * Stores the latency figures of speed tests as rows of RESPONSIVENESS and reads them back one at a
 * time, as a vector or as a written list. LoadedColumns drives the handling of the loaded round
 * trips: the insert builds its SQL from it, ReadRow fills a value through it and the list derives
 * its element names from it. SpreadOf links a column to its place in the value. An absent figure
 * is bound as -1, becomes NULL in the table and is skipped when read.
 */
#include "Core.ResponsivenessDB.h"

// The plain figures of a measurement (TResponsiveness).
#include "Core.Measurements.h"

#include "Common.Streaming.h"
#include "General.SQLiteDB.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace {

// The columns of the loaded round trips, in the order of the table.
struct TColumns {
  // Serves as column name, as parameter name and, through ElementName, as element name, so it must
  // fit unquoted into SQL text.
  const char *Name;
  bool Upload;
  bool Tcp;
  bool P90;
};
constexpr TColumns LoadedColumns[] = {
    {"DOWN_P50", false, false, false},    {"DOWN_P90", false, false, true},
    {"UP_P50", true, false, false},       {"UP_P90", true, false, true},
    {"DOWN_TCP_P50", false, true, false}, {"DOWN_TCP_P90", false, true, true},
    {"UP_TCP_P50", true, true, false},    {"UP_TCP_P90", true, true, true},
};

// Returns a reference into Value, through which ReadRow writes. The P50 and P90 columns of a pair
// share one spread: DOWN_P50 and DOWN_P90 both lead to Download.Icmp.
TLatencySpread &SpreadOf(TResponsiveness &Value, const TColumns &Column) {
  TLoadedLatency &Direction = Column.Upload ? Value.Upload : Value.Download;
  return Column.Tcp ? Direction.Tcp : Direction.Icmp;
}

// Tenths of a millisecond are what an echo's kernel timestamps can tell.
double Rounded(double Ms) {
  // 12.34 becomes 123.4, then 123, then 12.3.
  return std::round(Ms * 10) / 10;
}

// The mark -1 cannot be mistaken for a figure, as a round trip is not negative.
void BindOptional(TSQLiteDB &Db, const char *Name, bool Present, double Value) {
  if (Present)
    Db.SetParamByNameAsDouble(Name, Rounded(Value));
  else
    Db.SetParamByNameAsDouble(Name, -1); // NULLIF in the statement
}

// Every sample of the loaded transfers: one total is stored.
int SampleTotal(const TResponsiveness &Value) {
  return Value.Download.Icmp.Samples + Value.Download.Tcp.Samples + Value.Upload.Icmp.Samples +
         Value.Upload.Tcp.Samples;
}

// Element names of the answer, by column.
std::string ElementName(const char *Column) {
  // DOWN_TCP_P50 becomes down-tcp-p50.
  std::string Name(Column);
  for (char &C : Name)
    C = C == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Name;
}

// A NULL column leaves its field as it was, so Value must come in fresh. Samples returns as 1, not
// as the measured number; that is enough for the test Samples > 0, by which InsertResponsiveness
// decides whether a figure is present.
void ReadRow(TSQLiteDB &Db, TResponsiveness &Value) {
  if (!Db.GetFieldByNameIsNull("IDLE_PING"))
    Value.Idle = Db.GetFieldByNameAsDouble("IDLE_PING");
  for (const TColumns &Column : LoadedColumns) {
    TLatencySpread &Spread = SpreadOf(Value, Column);
    if (Db.GetFieldByNameIsNull(Column.Name))
      continue;
    (Column.P90 ? Spread.P90 : Spread.P50) = Db.GetFieldByNameAsDouble(Column.Name);
  }
  Value.Rpm = Db.GetFieldByNameAsInt("RPM");
  // Only the total of samples is kept: a stored value stands for at least one.
  for (const TColumns &Column : LoadedColumns)
    if (!Db.GetFieldByNameIsNull(Column.Name))
      SpreadOf(Value, Column).Samples = std::max(SpreadOf(Value, Column).Samples, 1);
}

} // namespace

void InsertResponsiveness(TSQLiteDB &Db, TDateTime Time, const TResponsiveness &Value) {
  std::string Names = "TIMESTAMP, IDLE_PING, RPM, SAMPLES",
              Values = ":TIMESTAMP, NULLIF(:IDLE_PING, -1), :RPM, :SAMPLES";
  for (const TColumns &Column : LoadedColumns) {
    Names += std::string(", ") + Column.Name;
    // For DOWN_P50 this appends NULLIF(:DOWN_P50, -1), which turns the mark of absence into NULL.
    // Names and values grow in the same pass, so their positions match.
    Values += std::string(", NULLIF(:") + Column.Name + ", -1)";
  }
  TSQLiteQuery Query(Db, "INSERT OR IGNORE INTO RESPONSIVENESS (" + Names + ") VALUES (" + Values +
                             ")");
  Db.SetParamByNameAsDateTime("TIMESTAMP", Time);
  BindOptional(Db, "IDLE_PING", Value.Idle.has_value(), Value.Idle.value_or(0));
  Db.SetParamByNameAsInt("RPM", Value.Rpm);
  Db.SetParamByNameAsInt("SAMPLES", SampleTotal(Value));
  // SpreadOf takes a non-const value, which the const parameter cannot provide.
  TResponsiveness Copy = Value;
  for (const TColumns &Column : LoadedColumns) {
    const TLatencySpread &Spread = SpreadOf(Copy, Column);
    BindOptional(Db, Column.Name, Spread.Samples > 0, Column.P90 ? Spread.P90 : Spread.P50);
  }
  Db.Exec();
  Query.Free();
}

bool ReadResponsiveness(TSQLiteDB &Db, TDateTime Time, TResponsiveness &Value) {
  TSQLiteQuery Query(Db, "SELECT * FROM RESPONSIVENESS WHERE TIMESTAMP = :TIMESTAMP");
  Db.SetParamByNameAsDateTime("TIMESTAMP", Time);
  bool Found = Db.Next();
  if (Found) {
    // Cleared because ReadRow skips NULL columns. Without a row the caller's value stays
    // untouched.
    Value = {};
    ReadRow(Db, Value);
  }
  Query.Free();
  return Found;
}

void WriteResponsivenessList(TSQLiteDB &Db, TCommandWriter &Writer, TDateTime DateLo,
                             TDateTime DateHi, const TLatencyGrader &Grade) {
  // date() drops the time of day, so a test at 23:59 on DateHi is still included.
  TSQLiteQuery Query(Db, "SELECT * FROM RESPONSIVENESS WHERE date(TIMESTAMP) BETWEEN :DATE_LO "
                         "AND :DATE_HI ORDER BY TIMESTAMP");
  Db.SetParamByNameAsDate("DATE_LO", DateLo);
  Db.SetParamByNameAsDate("DATE_HI", DateHi);
  {
    TXMLPushGuard Push(Writer);
    Writer.AddNode("latency");
    while (Db.Next()) {
      TXMLPushGuard Item(Writer);
      Writer.AddNode("item");
      Writer.WriteDateTime("ts", Db.GetFieldByNameAsDateTime("TIMESTAMP"));
      if (!Db.GetFieldByNameIsNull("IDLE_PING"))
        Writer.WriteFloat("idle", Db.GetFieldByNameAsDouble("IDLE_PING"));
      for (const TColumns &Column : LoadedColumns)
        if (!Db.GetFieldByNameIsNull(Column.Name))
          Writer.WriteFloat(ElementName(Column.Name), Db.GetFieldByNameAsDouble(Column.Name));
      Writer.WriteInteger("rpm", Db.GetFieldByNameAsInt("RPM"));
      // The stored total, which a value filled by ReadRow no longer has.
      Writer.WriteInteger("samples", Db.GetFieldByNameAsInt("SAMPLES"));
      // A new value for each row, or a NULL column would show the figure of the row before to
      // Grade.
      TResponsiveness Value;
      ReadRow(Db, Value);
      if (std::string Text = Grade(Value); !Text.empty())
        Writer.WriteString("grade", Text);
    }
  }
  Query.Free();
}

std::vector<TStoredResponsiveness> ReadResponsivenessList(TSQLiteDB &Db, TDateTime DateLo,
                                                          TDateTime DateHi) {
  std::vector<TStoredResponsiveness> Rows;
  TSQLiteQuery Query(Db, "SELECT * FROM RESPONSIVENESS WHERE date(TIMESTAMP) BETWEEN :DATE_LO "
                         "AND :DATE_HI ORDER BY TIMESTAMP");
  Db.SetParamByNameAsDate("DATE_LO", DateLo);
  Db.SetParamByNameAsDate("DATE_HI", DateHi);
  while (Db.Next()) {
    // Appended empty and filled in place, as ReadRow needs a fresh value.
    Rows.push_back({Db.GetFieldByNameAsDateTime("TIMESTAMP"), {}});
    ReadRow(Db, Rows.back().Value);
  }
  Query.Free();
  return Rows;
}
