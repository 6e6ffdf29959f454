#pragma once

#include "General.DateTime.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TSQLiteDB;
class TSQLiteDBEx;
struct TAgentConfig;
struct TMailMessage;

// The summary mail ([mail] summary = "daily" or "weekly", to [mail] summary_to): how
// the line did in the last whole day (yesterday) or week (Monday to Sunday), beside
// the period before it, through the alert mail's dispatcher and its rules.
enum class TSummaryPeriod { spDaily, spWeekly };

// What one period's records say.
struct TSummaryFigures {
  int64_t GoodCycles = 0, LostCycles = 0;
  int Downtimes = 0;
  int64_t DowntimeSeconds = 0;
  int SpeedTests = 0;
  int64_t MedianDownload = 0, MedianUpload = 0; // bytes per second, of the tests' averages
  double MedianPing = 0;                        // ms, of the hourly means
  // Good ping cycles of all cycles; negative without cycles.
  double Availability() const;
};

// Days From to To, both included. The caller holds the lock of Db.
TSummaryFigures ReadSummaryFigures(TSQLiteDB &Db, TDateTime From, TDateTime To);

// The latest whole period before Today (a date): yesterday, or last Monday to Sunday.
// First and Last are its days; PrevFirst and PrevLast those of the period before.
struct TSummaryRange {
  TDateTime First = 0, Last = 0, PrevFirst = 0, PrevLast = 0;
};
TSummaryRange LastWholePeriod(TSummaryPeriod Period, TDateTime Today);

// The message (without recipients): subject "[HOST] Weekly summary 2024-05-06 to
// 2024-05-12" (daily: "Daily summary 2024-05-12"), a table of the period against the
// one before.
std::unique_ptr<TMailMessage> BuildSummaryMail(TSummaryPeriod Period, const std::string &Host,
                                               const TSummaryRange &Range,
                                               const TSummaryFigures &Current,
                                               const TSummaryFigures &Previous);

// Sends each whole period's summary once. The last period sent is kept in CONFIG
// ("mail.summary_sent", the period's last day), so that a restart neither repeats nor
// skips one; an agent that starts summing up sends its first summary when the running
// period is over, not one of a time it may not have watched.
class TSummaryMailer {
public:
  using TClock = std::function<TDateTime()>; // local time
  using TSend = std::function<void(std::unique_ptr<TMailMessage>)>;

  // Reads and marks Db (the agent's database). Clock empty: Now(). Send: the mail's
  // dispatcher.
  TSummaryMailer(TSQLiteDBEx &Db, TSummaryPeriod Period, std::string Recipients, TClock Clock,
                 TSend Send);
  // Queues the summary of the last whole period when it has not been sent (takes the
  // lock of the database).
  void Check();

private:
  TSQLiteDBEx &FDb;
  TSummaryPeriod FPeriod;
  std::string FRecipients;
  TClock FClock;
  TSend FSend;
};

// The agent's mailer from Config; null when [mail] summary is off.
std::unique_ptr<TSummaryMailer> AgentSummaryMailer(const TAgentConfig &Config, TSQLiteDBEx &Db,
                                                   TSummaryMailer::TSend Send);
