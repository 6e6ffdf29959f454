/*
 * Mails a table that sets the connection figures of the last whole day or week beside those of the
 * period before. TSummaryMailer::Check does one round: it works out the date ranges, compares them
 * with the marker kept in the CONFIG table, reads both sets of figures, builds the message and
 * moves the marker on. All database work happens under the database lock, while sending waits
 * until it is released. Check is meant to be called repeatedly, as the marker makes further calls
 * within the same period do nothing.
 */
#include "Core.Summary.h"

#include "Common.Formatter.h"
#include "Common.Types.h"
#include "Core.Config.h"
#include "Core.Email.h"
#include "General.SQLiteDB.h"
#include "IPUtil.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace {

// The CONFIG row with the last day that a summary has covered.
const char *const KeySummarySent = "mail.summary_sent";

// Takes a copy because it sorts. An even count gives the mean of the middle two: 10, 20, 40, 80
// gives 30. With integers the half is cut off, so 3 and 4 give 3. No values give zero, which
// callers must tell from a measured zero by a count.
template <class T> T Median(std::vector<T> Values) {
  if (Values.empty())
    return T();
  std::sort(Values.begin(), Values.end());
  const size_t Middle = Values.size() / 2;
  if (Values.size() % 2)
    return Values[Middle];
  return (Values[Middle - 1] + Values[Middle]) / 2;
}

// The day before a date, and the Monday of its week.
TDateTime DaysBefore(TDateTime Day, int Count) {
  return DateOf(Day) - Count;
}

// Monday is 0 and Sunday 6: day 2, a Monday, gives (2 + 5) % 7 = 0.
int DayOfWeekFromMonday(TDateTime Day) {
  // 1899-12-30, day 0, was a Saturday.
  return (static_cast<int>(std::floor(DateOf(Day))) + 5) % 7;
}

// A negative fraction is Availability's sign for no data and prints as a dash; 0.9987 prints as
// 99.87 %.
std::string PercentText(double Fraction) {
  return Fraction < 0 ? "-" : Format("%.2f %%", Fraction * 100);
}

// The number of tests decides on the dash, so a measured rate of zero still shows as a rate.
std::string RateText(int64_t BytesPerSecond, int Tests) {
  return Tests == 0 ? "-" : Formatter->FormatRate(static_cast<uint64_t>(BytesPerSecond), -1);
}

std::string PingText(double Ms, int64_t Cycles) {
  return Cycles == 0 ? "-" : Format("%.0f ms", Ms);
}

std::string DowntimeText(const TSummaryFigures &F) {
  if (F.Downtimes == 0)
    return "none";
  return Format("%d, %s", F.Downtimes, DurationText(F.DowntimeSeconds).c_str());
}

// The columns start at 18 and 40, or one blank after a longer text. "Download (median)" has 17
// characters and just fits; a current value of 24 characters ends at 42 and moves the previous one
// to 43.
std::string Row(const std::string &Name, const std::string &Current, const std::string &Previous) {
  std::string Line = Name;
  Line.resize(std::max<size_t>(Line.size() + 1, 18), ' ');
  Line += Current;
  Line.resize(std::max<size_t>(Line.size() + 1, 40), ' ');
  return Line + Previous;
}

// Returns zero when the row is missing or null, which Check takes as a first run.
TDateTime ReadSentMarker(TSQLiteDBEx &Db) {
  TSQLiteQuery Query(Db, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?");
  Db.SetParamAsString(1, KeySummarySent);
  TDateTime Result = 0;
  if (Db.Next() && !Db.GetFieldIsNull(0))
    Result = ParseDateTimeText(Db.GetFieldAsString(0));
  Query.Free();
  return Result;
}

// One statement serves the first write and later ones. The day is stored as text, so
// FormatDateText must write what ParseDateTimeText in ReadSentMarker can read.
void WriteSentMarker(TSQLiteDBEx &Db, TDateTime Day) {
  TSQLiteQuery Query(Db, "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) "
                         "VALUES (?, ?)");
  Db.SetParamAsString(1, KeySummarySent);
  Db.SetParamAsString(2, FormatDateText(Day));
  Db.Exec();
  Query.Free();
}

} // namespace

// -1 means that no cycle was recorded, which is not the same as an availability of 0.
double TSummaryFigures::Availability() const {
  const int64_t All = GoodCycles + LostCycles;
  return All == 0 ? -1 : static_cast<double>(GoodCycles) / static_cast<double>(All);
}

// Both dates are inclusive. The three queries use the same two parameter names, so Bind serves
// them all; each query is freed before the next one opens on Db.
TSummaryFigures ReadSummaryFigures(TSQLiteDB &Db, TDateTime From, TDateTime To) {
  TSummaryFigures F;
  const auto Bind = [&] {
    Db.SetParamByNameAsDate("DATE_LO", From);
    Db.SetParamByNameAsDate("DATE_HI", To);
  };
  {
    TSQLiteQuery Query(Db, "SELECT PING_COUNT, LOST_COUNT, PING_TOTAL FROM UPTIME WHERE DAY "
                           "BETWEEN :DATE_LO AND :DATE_HI");
    Bind();
    std::vector<double> Hourly;
    while (Db.Next()) {
      const int64_t Good = Db.GetFieldAsInt64(0);
      F.GoodCycles += Good;
      F.LostCycles += Db.GetFieldAsInt64(1);
      // An hour without an answered cycle has no average and is left out of the median, though its
      // lost cycles still count above. A total of 900 ms over 60 good cycles enters as 15 ms, with
      // the same weight as any other hour.
      if (Good > 0)
        Hourly.push_back(static_cast<double>(Db.GetFieldAsInt64(2)) / static_cast<double>(Good));
    }
    F.MedianPing = Median(Hourly);
    Query.Free();
  }
  {
    TSQLiteQuery Query(Db, "SELECT COUNT(*), SUM(DURATION) FROM DOWNTIME WHERE DAY BETWEEN "
                           ":DATE_LO AND :DATE_HI");
    Bind();
    // An aggregate without GROUP BY yields a row even when nothing matches. The count is then 0
    // and the sum NULL; DowntimeText prints "none" in that case and does not use the seconds.
    if (Db.Next()) {
      F.Downtimes = Db.GetFieldAsInt(0);
      F.DowntimeSeconds = Db.GetFieldAsInt64(1);
    }
    Query.Free();
  }
  // date() cuts off the time of day, so tests made during the last day are included.
  TSQLiteQuery Query(Db, "SELECT AVG_IN, AVG_OUT FROM SPEED WHERE date(TIMESTAMP) BETWEEN "
                         ":DATE_LO AND :DATE_HI");
  Bind();
  std::vector<int64_t> Down, Up;
  while (Db.Next()) {
    Down.push_back(Db.GetFieldAsInt64(0));
    Up.push_back(Db.GetFieldAsInt64(1));
  }
  Query.Free();
  F.SpeedTests = static_cast<int>(Down.size());
  F.MedianDownload = Median(Down);
  F.MedianUpload = Median(Up);
  return F;
}

// Today is never part of a range, as its figures are still growing.
TSummaryRange LastWholePeriod(TSummaryPeriod Period, TDateTime Today) {
  TSummaryRange R;
  if (Period == TSummaryPeriod::spDaily) {
    R.First = R.Last = DaysBefore(Today, 1);
    R.PrevFirst = R.PrevLast = DaysBefore(Today, 2);
    return R;
  }
  // On a Wednesday this goes back 2 days, and the range is the Monday to Sunday before. On a
  // Monday it is today, so the week that ended yesterday is reported at once.
  const TDateTime ThisMonday = DaysBefore(Today, DayOfWeekFromMonday(Today));
  R.First = ThisMonday - 7;
  R.Last = ThisMonday - 1;
  R.PrevFirst = ThisMonday - 14;
  R.PrevLast = ThisMonday - 8;
  return R;
}

// Works only on its arguments and leaves Target empty; the caller must fill it in before sending.
std::unique_ptr<TMailMessage> BuildSummaryMail(TSummaryPeriod Period, const std::string &Host,
                                               const TSummaryRange &Range,
                                               const TSummaryFigures &Current,
                                               const TSummaryFigures &Previous) {
  const bool Weekly = Period == TSummaryPeriod::spWeekly;
  auto Message = std::make_unique<TMailMessage>();
  const std::string Days = Weekly
                               ? FormatDateText(Range.First) + " to " + FormatDateText(Range.Last)
                               : FormatDateText(Range.First);
  const std::string PrevDays =
      Weekly ? FormatDateText(Range.PrevFirst) + " to " + FormatDateText(Range.PrevLast)
             : FormatDateText(Range.PrevFirst);
  Message->Subject =
      Format("[%s] %s summary %s", Host.c_str(), Weekly ? "Weekly" : "Daily", Days.c_str());
  std::vector<std::string> &Body = Message->Body;
  Body.push_back(Format("How the connection of %s did %s, beside the %s before.", Host.c_str(),
                        Weekly ? "last week" : "yesterday", Weekly ? "week" : "day"));
  Body.push_back("");
  Body.push_back(Row("", Days, PrevDays));
  // The rule is as long as the heading row just added.
  Body.push_back(std::string(Body.back().size(), '='));
  const TSummaryFigures *Both[] = {&Current, &Previous};
  // Applies the same text function to both sets of figures, so the two columns cannot differ in
  // format.
  const auto Line = [&](const char *Name, const auto &Text) {
    Body.push_back(Row(Name, Text(*Both[0]), Text(*Both[1])));
  };
  Line("Availability", [](const TSummaryFigures &F) { return PercentText(F.Availability()); });
  Line("Downtimes", [](const TSummaryFigures &F) { return DowntimeText(F); });
  Line("Download (median)",
       [](const TSummaryFigures &F) { return RateText(F.MedianDownload, F.SpeedTests); });
  Line("Upload (median)",
       [](const TSummaryFigures &F) { return RateText(F.MedianUpload, F.SpeedTests); });
  Line("Ping (median)",
       [](const TSummaryFigures &F) { return PingText(F.MedianPing, F.GoodCycles); });
  Line("Speed tests", [](const TSummaryFigures &F) { return std::to_string(F.SpeedTests); });
  Body.push_back("");
  Body.push_back("Availability counts the ping cycles in which a target answered; the median "
                 "ping is that of the hourly averages.");
  return Message;
}

TSummaryMailer::TSummaryMailer(TSQLiteDBEx &Db, TSummaryPeriod Period, std::string Recipients,
                               TClock Clock, TSend Send)
    : FDb(Db), FPeriod(Period), FRecipients(std::move(Recipients)), FClock(std::move(Clock)),
      FSend(std::move(Send)) {
  assert(FSend && "Core.Summary: no mail dispatcher");
  if (!FClock)
    FClock = [] { return Now(); };
}

// If several periods went by without a call, only the latest is reported.
void TSummaryMailer::Check() {
  const TSummaryRange Range = LastWholePeriod(FPeriod, FClock());
  std::unique_ptr<TMailMessage> Message;
  {
    TLockGuard<TSQLiteDBEx> Guard(FDb);
    const TDateTime Sent = ReadSentMarker(FDb);
    // With a daily summary on day 101, Range.Last is 100: a marker of 100 ends the call, one of 99
    // lets it go on. The >= also keeps it quiet when the clock has been set back.
    if (!IsZeroDateTime(Sent) && Sent >= Range.Last)
      return;
    // On the first run only the marker is written, so the first mail covers a period that ends
    // after it.
    if (!IsZeroDateTime(Sent)) {
      Message = BuildSummaryMail(FPeriod, GetLocalComputerName(), Range,
                                 ReadSummaryFigures(FDb, Range.First, Range.Last),
                                 ReadSummaryFigures(FDb, Range.PrevFirst, Range.PrevLast));
      Message->Target = FRecipients;
    }
    // Written before the message is handed over, so a period is mailed at most once, whatever
    // becomes of the message later.
    WriteSentMarker(FDb, Range.Last);
  }
  // Queued without the database lock: the dispatcher may write the journal.
  if (Message)
    FSend(std::move(Message));
}

// Returns null when no summary is configured, so callers must test the result. Any setting other
// than "daily" means weekly, and the empty clock makes the constructor use Now.
std::unique_ptr<TSummaryMailer> AgentSummaryMailer(const TAgentConfig &Config, TSQLiteDBEx &Db,
                                                   TSummaryMailer::TSend Send) {
  if (Config.MailSummary.empty())
    return nullptr;
  return std::make_unique<TSummaryMailer>(
      Db, Config.MailSummary == "daily" ? TSummaryPeriod::spDaily : TSummaryPeriod::spWeekly,
      Config.MailSummaryTo, TSummaryMailer::TClock(), std::move(Send));
}
