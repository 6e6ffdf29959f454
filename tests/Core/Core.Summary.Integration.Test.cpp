// The summary mail from a database of two known weeks, through the real dispatcher to
// the real SMTP server, with the agent's clock in the test's hand.

#include "Core.Summary.h"

#include "Core.DB.h"
#include "Core.Email.h"
#include "IPUtil.h"
#include "SmtpServer.h"
#include "TempJournal.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TDateTime At(int Year, int Month, int Day, int Hour = 0, int Minute = 0) {
  return EncodeDateTime({Year, Month, Day, Hour, Minute, 0, 0});
}

// Monday 2024-05-06 to Sunday 2024-05-12, and the week before.
const char *const FixtureRows =
    "INSERT INTO UPTIME VALUES ('2024-05-06', 9, 10, 2000, 100, 50, 0),"
    " ('2024-05-07', 10, 10, 3000, 100, 50, 0), ('2024-05-12', 23, 10, 2500, 98, 50, 2),"
    " ('2024-04-30', 12, 10, 1500, 100, 0, 0), ('2024-05-13', 0, 10, 9000, 10, 0, 90);"
    "INSERT INTO DOWNTIME VALUES ('2024-05-08', '03:00:00', 65), ('2024-05-12', '22:00:00', 3600),"
    " ('2024-05-13', '00:00:00', 999);"
    "INSERT INTO SPEED VALUES ('2024-05-06 09:30:00', 12500000, 2500000, 13000000, 2600000),"
    " ('2024-05-09 09:30:00', 10000000, 2000000, 11000000, 2100000),"
    " ('2024-05-12 23:59:59', 11000000, 3000000, 12000000, 3100000),"
    " ('2024-05-02 09:30:00', 5000000, 1000000, 6000000, 1100000),"
    " ('2024-05-13 00:00:00', 99000000, 99000000, 99000000, 99000000);";

class SummaryMail : public testing::Test {
protected:
  void SetUp() override {
    TLockGuard<TSQLiteDBEx> Guard(Journal.Db());
    // The rows dated 2024-05-13 carry extreme values that must not reach the mail, while the speed
    // test at 23:59:59 on the 12th still counts; together they pin the upper edge of the week.
    Journal.Db().ExecSQL(FixtureRows);
  }

  TTempJournal Journal; // a database and the agent's Logger
};

} // namespace

TEST_F(SummaryMail, LastWeekBesideTheWeekBeforeReachesTheRecipientsOnce) {
  TSmtpServer Server;
  TMailDispatcher::TOptions Options;
  Options.WakeInterval = 10ms;
  Options.ConnectionUp = [] { return true; };
  TMailDispatcher Dispatcher(TMailRelay::FromConfig(Server.MailConfig()), Options);
  // The mailer reads this variable through its lambda, so assigning to it moves the agent's time.
  // It starts on a Wednesday, in the middle of the week to be reported.
  TDateTime Clock = At(2024, 5, 8, 12);
  TSummaryMailer Mailer(
      Journal.Db(), TSummaryPeriod::spWeekly, "ops@example.org, Lead <lead@example.org>",
      [&] { return Clock; },
      [&](std::unique_ptr<TMailMessage> Message) { Dispatcher.Queue(std::move(Message)); });
  // The first check only notes where the agent starts: the week before may not have
  // been watched at all.
  Mailer.Check();
  // Sunday 23:59: the week still lacks its last minute, so this check must send nothing.
  Clock = At(2024, 5, 12, 23, 59);
  Mailer.Check();
  // Monday just after midnight: last week is whole.
  Clock = At(2024, 5, 13, 0, 1);
  Mailer.Check();
  // A repeated check must not queue the same week again; the 100 ms after the first arrival give a
  // duplicate time to show up.
  Mailer.Check();
  ASSERT_TRUE(Server.WaitForAccepted(1, 10s));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(Server.Accepted().size(), 1u);
  const TSmtpServer::TReceived Mail = Server.Accepted().front();
  EXPECT_EQ(Mail.Recipients, (std::vector<std::string>{"ops@example.org", "lead@example.org"}));
  EXPECT_EQ(MailHeader(Mail.Data, "Subject"),
            "[" + GetLocalComputerName() + "] Weekly summary 2024-05-06 to 2024-05-12");
  // The figures follow from the fixture rows. Availability is 298 / 300 = 99.33 %; the downtimes
  // add up to 65 + 3600 = 3665 s, shown without the 5 s. The middle download, 11000000 bytes per
  // second, times 8 gives 88 Mbit, and the middle upload, 2500000, gives 20 Mbit. The hourly pings
  // are 2000 / 100 = 20, 3000 / 100 = 30 and 2500 / 98 = 25.5 ms, whose median rounds to 26.
  EXPECT_EQ(MailBody(Mail.Data),
            "How the connection of " + GetLocalComputerName() +
                " did last week, beside the week before.\r\n"
                "\r\n"
                "                  2024-05-06 to 2024-05-12 2024-04-29 to 2024-05-05\r\n"
                "===================================================================\r\n"
                "Availability      99.33 %               100.00 %\r\n"
                "Downtimes         2, 1 hr 1 min         none\r\n"
                "Download (median) 88 Mbit               40 Mbit\r\n"
                "Upload (median)   20 Mbit               8 Mbit\r\n"
                "Ping (median)     26 ms                 15 ms\r\n"
                "Speed tests       3                     1\r\n"
                "\r\n"
                "Availability counts the ping cycles in which a target answered; the median "
                "ping is that of the hourly averages.\r\n");
}

// The period must have ended before today, whatever the time of day. Monday 2024-05-13 gives the
// week up to the day before, and Sunday 2024-05-19 at 23:59 still gives that same week. The other
// cases meet a leap day and a change of year: Wednesday 2025-01-01 gives 23 to 29 December.
TEST(SummaryPeriods, YesterdayOrTheLastWholeMondayToSundayWithThePeriodBefore) {
  struct TCase {
    TSummaryPeriod Period;
    TDateTime Today;
    const char *First, *Last, *PrevFirst, *PrevLast;
  } Cases[] = {
      {TSummaryPeriod::spDaily, At(2024, 3, 1, 0, 5), "2024-02-29", "2024-02-29", "2024-02-28",
       "2024-02-28"},
      {TSummaryPeriod::spWeekly, At(2024, 5, 13), "2024-05-06", "2024-05-12", "2024-04-29",
       "2024-05-05"},
      {TSummaryPeriod::spWeekly, At(2024, 5, 19, 23, 59), "2024-05-06", "2024-05-12", "2024-04-29",
       "2024-05-05"},
      {TSummaryPeriod::spWeekly, At(2025, 1, 1), "2024-12-23", "2024-12-29", "2024-12-16",
       "2024-12-22"},
  };
  for (const TCase &C : Cases) {
    const TSummaryRange R = LastWholePeriod(C.Period, C.Today);
    // Joined into one text so that a mismatch shows all four dates at once.
    EXPECT_EQ(FormatDateText(R.First) + " " + FormatDateText(R.Last) + " " +
                  FormatDateText(R.PrevFirst) + " " + FormatDateText(R.PrevLast),
              std::string(C.First) + " " + C.Last + " " + C.PrevFirst + " " + C.PrevLast)
        << FormatDateTimeText(C.Today);
  }
}
