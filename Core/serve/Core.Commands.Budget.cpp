/*
 * Answers the latency under load of a period and reads or changes the monthly budget and the quiet
 * hours. The settings hold the quiet hours as minutes after midnight while the commands carry
 * times of day, so two helpers convert between the forms. The budget handlers keep the settings
 * locked from their first read to their last.
 */
#include "Core.Commands.Budget.h"

#include "Common.Streaming.h"
#include "Common.Types.h"
#include "Core.DataBudget.h"
#include "Core.Responsiveness.h"
#include "Core.ResponsivenessDB.h"
#include "Core.Settings.h"
#include "General.SQLiteDB.h"

namespace {

// 1350 minutes become 22:30: 1350 / 60 is 22, the remainder 30.
TDateTime QuietTime(int Minutes) {
  return MakeTime(Minutes / 60, Minutes % 60, 0);
}

// The way back from QuietTime: 22:30 gives 1350.
int QuietMinutes(TDateTime Time) {
  return MinuteOfDay(TimeOf(Time));
}

} // namespace

void HandleGetResponsiveness(const TCommandParts &Parts, TCommandReader &Reader,
                             TCommandWriter &Writer) {
  const TDateTime DateLo = Reader.ReadDate("date-lo");
  const TDateTime DateHi = Reader.ReadDate("date-hi");
  TLockGuard<TSQLiteDBEx> Guard(Parts.Database);
  WriteResponsivenessList(Parts.Database, Writer, DateLo, DateHi,
                          [](const TResponsiveness &Value) { return LatencyGrade(Value); });
}

void HandleGetDataBudget(const TCommandParts &Parts, TCommandReader &, TCommandWriter &Writer) {
  TSettings &Settings = Parts.Settings;
  TLockGuard<TSettings> Guard(Settings);
  const TMonthUsage Usage = CurrentMonthUsage(Parts.Database);
  Writer.WriteInteger("budget", Settings.DataBudget());
  Writer.WriteTime("quiet-from", QuietTime(Settings.QuietFrom()));
  Writer.WriteTime("quiet-to", QuietTime(Settings.QuietTo()));
  Writer.WriteBoolean("quiet", Settings.InQuietHours(Now()));
  Writer.WriteInt64("used", Usage.Used);
  Writer.WriteInt64("last-test", Usage.LastTest);
  Writer.WriteString("note", DataBudgetRefusal(Usage, Settings.DataBudget()));
}

void HandleSetDataBudget(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &) {
  TSettings &Settings = Parts.Settings;
  TLockGuard<TSettings> Guard(Settings);
  // A value left out is filled in from the current settings under the lock that also covers
  // ChangeSchedule, so no other console's change can slip in between and be overwritten with an
  // old value.
  const int Budget =
      Reader.HasValue("budget") ? Reader.ReadInteger("budget") : Settings.DataBudget();
  const int From = Reader.HasValue("quiet-from") ? QuietMinutes(Reader.ReadTime("quiet-from"))
                                                 : Settings.QuietFrom();
  const int To =
      Reader.HasValue("quiet-to") ? QuietMinutes(Reader.ReadTime("quiet-to")) : Settings.QuietTo();
  Settings.ChangeSchedule(Budget, From, To);
}
