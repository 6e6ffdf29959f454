// The fault locator over scripted cycles, and its rows in a real database.

#include "Core.FaultLocator.h"

#include "Core.DB.h"
#include "Core.Metrics.h"
#include "Core.Writer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using TLocatorTime = std::chrono::system_clock::time_point;

// One cycle of a script, At seconds after the script's start, one second long.
// Layers: the echoes of gateway IPv4, gateway IPv6, provider IPv4, provider IPv6:
// '+' answered, '-' silent, 'n' never answered, '.' not probed.
struct TLocatorStep {
  int At;
  // CycleOf reads positions 0 to 3, so a script needs all four characters.
  const char *Layers;
  bool Up;
  // Counts only in a cycle that is up; a down cycle always loses both targets. An up cycle may
  // lose both as well and still be up.
  int Lost = 0;
  // Asked above zero with none answered means that no resolver answers; zero asked says nothing
  // about name resolution.
  int DnsAsked = 0, DnsAnswered = 0;
};

// Any other character, the '.' of the scripts included, means not probed.
TLayerEcho EchoOf(char Code) {
  switch (Code) {
  case '+':
    return TLayerEcho::Answered;
  case '-':
    return TLayerEcho::Silent;
  case 'n':
    return TLayerEcho::NeverAnswered;
  }
  return TLayerEcho::NotProbed;
}

// Feeds steps as the uptime monitor reports them: a down period starts when its first
// cycle began and ends when the first cycle with an answer ended.
class TLocatorFeeder {
public:
  // Keeps a reference, so the locator must outlive the feeder. The start of a down period is kept
  // between calls of Run, so a script can be fed in pieces.
  TLocatorFeeder(TFaultLocator &Locator, TLocatorTime Start) : FLocator(Locator), FStart(Start) {}
  void Run(const std::vector<TLocatorStep> &Steps) {
    for (const TLocatorStep &Step : Steps)
      FLocator.Cycle(CycleOf(Step));
  }

private:
  // Changes FDownStarted, so it has to run exactly once per step and in the order of the script.
  TPathCycle CycleOf(const TLocatorStep &Step) {
    TPathCycle Cycle;
    Cycle.Began = FStart + std::chrono::seconds(Step.At);
    Cycle.Ended = Cycle.Began + 1s;
    Cycle.TargetsSent = 2;
    Cycle.TargetsLost = Step.Up ? Step.Lost : 2;
    Cycle.TargetsAnswered = Step.Up;
    // Index 0 is IPv4 and index 1 is IPv6, for the gateway as for the provider's first hop.
    for (int I = 0; I < 2; ++I) {
      Cycle.Gateway[I] = EchoOf(Step.Layers[I]);
      Cycle.Provider[I] = EchoOf(Step.Layers[2 + I]);
    }
    Cycle.DnsAsked = Step.DnsAsked;
    Cycle.DnsAnswered = Step.DnsAnswered;
    if (!Step.Up) {
      // Only the first down cycle sets the start; the following ones repeat it.
      if (!FDownStarted)
        FDownStarted = Cycle.Began;
      Cycle.DownStarted = FDownStarted;
    } else if (FDownStarted) {
      // The closing cycle still carries the start, along with the full length. Down at +10 and
      // answered in the cycle at +20, which ends at +21, gives 11 s. The reset comes last so that
      // the next down cycle opens a new period.
      Cycle.DownStarted = FDownStarted;
      Cycle.EndedDownSeconds = static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(Cycle.Ended - *FDownStarted).count());
      FDownStarted.reset();
    }
    return Cycle;
  }

  TFaultLocator &FLocator;
  TLocatorTime FStart;
  std::optional<TLocatorTime> FDownStarted;
};

void RunLocatorScript(TFaultLocator &Locator, TLocatorTime Start,
                      const std::vector<TLocatorStep> &Steps) {
  // The feeder lives for this call only, so a down period cut here loses its start on the feeder's
  // side. Use one TLocatorFeeder for a script fed in parts.
  TLocatorFeeder(Locator, Start).Run(Steps);
}

std::string SplitText(const TVerdictSplit &Split) {
  return std::to_string(Split.Home) + "/" + std::to_string(Split.Provider) + "/" +
         std::to_string(Split.Beyond) + "/" + std::to_string(Split.Unknown);
}

// "kind +start duration verdict home/provider/beyond/unknown reason" per row.
std::string OutagesText(const std::vector<TOutageVerdictRow> &Rows, TLocatorTime Start) {
  // Starts are printed as seconds after Start, which keeps the expected texts free of dates and
  // zones. No rows give an empty text.
  std::string Text;
  for (const TOutageVerdictRow &Row : Rows)
    Text += Row.Kind + " +" +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(Row.Started - Start).count()) +
            " " + std::to_string(Row.Duration) + " " + Row.Verdict + " " + SplitText(Row.Seconds) +
            " " + Row.Reason + ";";
  return Text;
}

// "hour home/provider/beyond/unknown" per local hour.
std::string HoursText(const std::vector<THourVerdictRow> &Rows) {
  // Several rows may fall in one hour and are added up. The key is the hour alone, so a script
  // must not span more than a day; the map puts the hours in order.
  std::map<int, TVerdictSplit> Hours;
  for (const THourVerdictRow &Row : Rows) {
    TVerdictSplit &Split = Hours[DecodeDateTime(LocalDateTimeFromTimePoint(Row.Time)).Hour];
    Split.Home += Row.Cycles.Home;
    Split.Provider += Row.Cycles.Provider;
    Split.Beyond += Row.Cycles.Beyond;
    Split.Unknown += Row.Cycles.Unknown;
  }
  std::string Text;
  for (const auto &[Hour, Split] : Hours)
    Text += std::to_string(Hour) + " " + SplitText(Split) + ";";
  return Text;
}

// Must match the locator's wording exactly, apostrophe included; the recovery test below depends
// on that apostrophe for its SQL quoting.
const char *const ProviderWhy = "router answers, provider's first hop silent";

} // namespace

// Outages are measured in seconds, hours in cycles. In the mixed case a cycle's verdict holds
// until the next cycle begins: home from +10 to +20 is 10 s, provider from +20 to the end at +41
// is 21 s, 31 s in all, so provider wins. The cycles at +10 and +20 fall in hour 11 and the one at
// +30 in hour 12. Up cycles that lost an echo count in their hour too.
TEST(FaultLocator, ScriptedCyclesGiveEachPeriodItsVerdictSharesAndHours) {
  struct TCase {
    const char *Name;
    std::vector<TLocatorStep> Steps;
    std::string Outages, Hours;
  } const Cases[] = {
      {"provider",
       {{0, "+.+.", true}, {10, "+.-.", false}, {20, "+.-.", false}, {30, "+.+.", true}},
       std::string("down +10 21 provider 0/21/0/0 ") + ProviderWhy + ";",
       "11 0/2/0/0;"},
      {"home",
       {{0, "+.+.", true}, {10, "-.-.", false}, {20, "+.+.", true}},
       "down +10 11 home 11/0/0/0 router silent;",
       "11 1/0/0/0;"},
      {"beyond",
       {{10, "+.+.", false}, {20, "+.+.", false}, {30, "+.+.", true}},
       "down +10 21 beyond 0/0/21/0 provider's first hop answers, targets silent;",
       "11 0/0/2/0;"},
      {"mixed: the longest holds, the shares stay",
       {{10, "-.-.", false}, {20, "+.-.", false}, {30, "+.-.", false}, {40, "++++", true}},
       std::string("down +10 31 provider 10/21/0/0 ") + ProviderWhy + ";",
       "11 1/1/0/0;12 0/1/0/0;"},
      {"one family answers for the layer, the other is silent",
       {{10, "-+-.", false}, {20, "++++", true}},
       std::string("down +10 11 provider 0/11/0/0 ") + ProviderWhy + ";",
       "11 0/1/0/0;"},
      {"a router that never answered is no fault at home",
       {{10, "nn..", false}, {20, "nn..", false}, {30, "nn..", true}},
       "down +10 21 unknown 0/0/0/21 the router does not answer pings;",
       "11 0/0/0/2;"},
      {"a router silent on IPv4 and never answering IPv6 is judged by IPv4",
       {{0, "+n+n", true}, {10, "-n-n", false}, {20, "+n+n", true}},
       "down +10 11 home 11/0/0/0 router silent;",
       "11 1/0/0/0;"},
      {"a provider hop not known",
       {{10, "+...", false}, {20, "+...", true}},
       "down +10 11 unknown 0/0/0/11 the provider's first hop is not known;",
       "11 0/0/0/1;"},
      {"nothing probed",
       {{10, "....", false}, {20, "....", true}},
       "down +10 11 unknown 0/0/0/11 not measured;",
       "11 0/0/0/1;"},
      {"name resolution only, until a resolver answers",
       {{0, "++++", true, 0, 2, 2},
        {10, "++++", true, 0, 2, 0},
        {20, "++++", true, 0, 2, 0},
        {30, "++++", true, 0, 2, 1}},
       "dns +10 21 dns 0/0/0/0 targets answer, no resolver answers;",
       ""},
      {"name resolution ends where a down period starts",
       {{10, "++++", true, 0, 1, 0}, {20, "+.-.", false, 0, 1, 0}, {30, "+.+.", true, 0, 1, 1}},
       std::string("dns +10 10 dns 0/0/0/0 targets answer, no resolver answers;"
                   "down +20 11 provider 0/11/0/0 ") +
           ProviderWhy + ";",
       "11 0/1/0/0;"},
      {"the cycle that ends a down period with a lost echo starts no name-resolution period",
       {{10, "+.+.", false, 0, 1, 0}, {20, "++++", true, 1, 1, 0}, {30, "++++", true, 0, 1, 1}},
       "down +10 11 beyond 0/0/11/0 provider's first hop answers, targets silent;",
       "11 0/0/2/0;"},
      {"a period across the hour counts in both",
       {{20, "-.-.", false}, {30, "-.-.", false}, {40, "-.-.", false}, {50, "+.+.", true}},
       "down +20 31 home 31/0/0/0 router silent;",
       "11 1/0/0/0;12 2/0/0/0;"},
      {"lossy hours split by where the echoes were lost",
       {{0, "+.+.", true, 1},
        {10, "+.-.", true, 1},
        {20, "-...", true, 2},
        {30, "nn..", true, 1},
        {40, "++++", true, 0},
        {50, "+.+.", true, 1}},
       "",
       "11 1/1/1/0;12 0/0/1/1;"},
  };
  // 11:59:30 local: the script's cycles from +30 s on are in the next hour.
  const TLocatorTime Start = LocalTimePoint(2024, 5, 1, 11, 59, 30);
  for (const TCase &C : Cases) {
    // Without a database and a writer the rows stay in the locator until TakeRows hands them over.
    TFaultLocator Locator(nullptr, nullptr);
    RunLocatorScript(Locator, Start, C.Steps);
    const TFaultLocator::TRows Rows = Locator.TakeRows();
    EXPECT_EQ(OutagesText(Rows.Outages, Start), C.Outages) << C.Name;
    EXPECT_EQ(HoursText(Rows.Hours), C.Hours) << C.Name;
    // The scripts all end with a cycle that is up and has no name-resolution fault, so nothing may
    // be left running.
    EXPECT_EQ(Locator.Running().State, TRunningOutage::TState::Up) << C.Name;
  }
}

// Each share is rounded down and the seconds left over go to the largest remainders, the earlier
// one on a tie. Three equal shares of 10 s are 3.33 each: 3+3+3 leaves one, which gives 4/3/3.
// With no time measured at all, the whole duration is unknown.
TEST(FaultLocator, SharesAreScaledToTheDurationByLargestRemainder) {
  struct TCase {
    int64_t Ms[4];
    int Seconds;
    std::string Split;
  } const Cases[] = {
      {{10000, 21000, 0, 0}, 31, "10/21/0/0"}, {{1000, 1000, 1000, 0}, 10, "4/3/3/0"},
      {{5000, 0, 0, 5000}, 7, "4/0/0/3"},      {{0, 0, 0, 0}, 12, "0/0/0/12"},
      {{20000, 0, 0, 0}, 0, "0/0/0/0"},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(SplitText(ScaleVerdictShares(C.Ms, C.Seconds)), C.Split) << C.Seconds;
}

TEST(FaultLocator, TheRunningOutageAndItsTextFollowTheCycles) {
  const TLocatorTime Start = LocalTimePoint(2024, 5, 1, 9, 0, 0);
  TFaultLocator Locator(nullptr, nullptr);
  // Before the first cycle the state is None and not Up, as nothing has been measured yet.
  EXPECT_EQ(Locator.Running().State, TRunningOutage::TState::None);
  EXPECT_FALSE(Locator.DowntimeVerdict());
  // One feeder for both runs below, so that the second continues the down period of the first.
  TLocatorFeeder Feeder(Locator, Start);
  Feeder.Run({{0, "+.+.", true}, {10, "-.-.", false}, {20, "+.-.", false}});
  TRunningOutage Running = Locator.Running();
  EXPECT_EQ(Running.State, TRunningOutage::TState::Down);
  EXPECT_EQ(Running.Since, Start + 10s);
  // Home held 10 s, provider 1 s so far.
  EXPECT_EQ(Locator.RunningVerdictText(), "home network (router silent)");
  // Provider has now held from +20 to +41, 21 s against 10 s for home, so the verdict changes
  // while the outage is still running.
  Feeder.Run({{30, "+.-.", false}, {40, "+.-.", false}});
  EXPECT_EQ(Locator.RunningVerdictText(), std::string("provider (") + ProviderWhy + ")");
  ASSERT_TRUE(Locator.DowntimeVerdict());
  EXPECT_EQ(Locator.DowntimeVerdict()->Verdict, TFaultVerdict::Provider);
  // Ends the open period at +60 without a closing cycle: 50 s since +10, of which provider holds
  // the 40 s since +20.
  Locator.Finish(Start + 60s);
  EXPECT_EQ(OutagesText(Locator.TakeRows().Outages, Start),
            std::string("down +10 50 provider 10/40/0/0 ") + ProviderWhy + ";");
  // The verdict outlives its period, as a downtime notice may be sent only after the line is back.
  EXPECT_EQ(Locator.DowntimeVerdict()->Verdict, TFaultVerdict::Provider);

  TFaultLocator Dns(nullptr, nullptr);
  // Targets answer, one resolver was asked and none answered, which is enough for the Dns state
  // after a single cycle.
  RunLocatorScript(Dns, Start, {{0, "++++", true, 0, 1, 0}});
  EXPECT_EQ(Dns.Running().State, TRunningOutage::TState::Dns);
  EXPECT_EQ(Dns.RunningVerdictText(), "name resolution only (targets answer, no resolver answers)");
}

namespace {

// The members depend on each other in the order of declaration: the writer uses the database and
// the database lies in the directory. They are destroyed in reverse, so keep that order.
class FaultLocatorRows : public ::testing::Test {
protected:
  void SetUp() override {
    Db = std::make_unique<TDatabase>(Dir.Path());
    Writer = std::make_unique<TDatabaseWriter>(*Db);
  }
  void Sql(const std::string &Text) {
    // The writer works on the same database, so direct statements take its lock.
    TLockGuard<TSQLiteDBEx> Guard(*Db);
    Db->ExecSQL(Text);
  }
  std::string Rows(const std::string &Query) {
    // The locator's rows reach the file through the writer; reading before it has had its turn
    // could miss them.
    EXPECT_TRUE(Writer->WaitTried(20s)); // hang guard
    std::string Text;
    // Reads through a connection of its own, so only what has reached the database file is seen.
    // Cells end with '|' and rows with ';'.
    for (const auto &Row : TSQLiteReader(TDatabase::DatabasePath(Dir.Path())).Rows(Query)) {
      for (const std::string &Cell : Row)
        Text += Cell + "|";
      Text += ";";
    }
    return Text;
  }

  TTempDir Dir;
  std::unique_ptr<TDatabase> Db;
  std::unique_ptr<TDatabaseWriter> Writer;
};

} // namespace

TEST_F(FaultLocatorRows, ADownVerdictMeetsItsDowntimeRowOnTheSecondTheRowMovedTo) {
  // Two periods began in the same second: DOWNTIME keeps the second one a second later.
  Sql("INSERT INTO DOWNTIME VALUES ('2024-05-01', '09:00:10', 11);"
      "INSERT INTO DOWNTIME VALUES ('2024-05-01', '09:00:11', 31);"
      "INSERT INTO OUTAGE_VERDICT VALUES ('2024-05-01', '09:00:10', 'down', 11, 'home', 11, 0, "
      "0, 0, 'router silent')");
  // The new period also starts at 09:00:10, where a verdict is already stored. Its length from +10
  // to +41 is 31 s, which matches the DOWNTIME row at 09:00:11, so the verdict goes there and the
  // older row stays as it was.
  TFaultLocator Locator(Db.get(), Writer.get());
  RunLocatorScript(
      Locator, LocalTimePoint(2024, 5, 1, 9, 0, 0),
      {{10, "+.-.", false}, {20, "+.-.", false}, {30, "+.-.", false}, {40, "+.+.", true}});
  EXPECT_EQ(Rows("SELECT * FROM OUTAGE_VERDICT ORDER BY STARTED"),
            "2024-05-01|09:00:10|down|11|home|11|0|0|0|router silent|;"
            "2024-05-01|09:00:11|down|31|provider|0|31|0|0|" +
                std::string(ProviderWhy) + "|;");
  // Three down cycles in hour 9, all judged provider; the cycle that ended the period lost nothing
  // and adds none.
  EXPECT_EQ(Rows("SELECT * FROM HOUR_VERDICT"), "2024-05-01|9|0|3|0|0|;");
  // The mark kept for a period in progress must be gone once its verdict is stored.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM CONFIG WHERE PARAM_NAME = 'verdict.down'"), "0|;");
}

TEST_F(FaultLocatorRows, AMarkLeftByACrashGivesTheRecoveredPeriodItsVerdict) {
  const TLocatorTime Started = LocalTimePoint(2024, 5, 1, 9, 0, 10);
  // The marks name a period by its start in seconds since the epoch, so the text is computed from
  // local time to hold in any zone.
  const std::string Epoch = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(Started.time_since_epoch()).count());
  // In the first case the verdict mark holds 10 s home and 31 s provider, 41 s in all, but the
  // period was recorded with 40 s. Scaled, that is 9.76 and 30.24; rounding down leaves one
  // second, which goes to home: 10 and 30.
  struct TCase {
    std::string DownMark, VerdictMark, Rows;
  } const Cases[] = {
      {Epoch + " " + std::to_string(std::stoll(Epoch) + 40) + " 40",
       Epoch + " 10000 31000 0 0 " + ProviderWhy,
       "2024-05-01|09:00:10|down|40|provider|10|30|0|0|" + std::string(ProviderWhy) + "|;"},
      // The monitor's mark is of another period: the verdict has nothing to go with.
      {"1000 1040 40", Epoch + " 10000 0 0 0 router silent", ""},
      {"", "not a mark", ""},
  };
  for (const TCase &C : Cases) {
    // The cases share one database. The pattern removes both the 'uptime.down' and the
    // 'verdict.down' mark of the case before.
    Sql("DELETE FROM OUTAGE_VERDICT; DELETE FROM CONFIG WHERE PARAM_NAME LIKE '%.down'");
    if (!C.DownMark.empty())
      Sql("INSERT INTO CONFIG VALUES ('uptime.down', '" + C.DownMark + "')");
    std::string Quoted = C.VerdictMark;
    // Doubles each quote for the SQL text, as the reason contains "provider's". The search goes on
    // two characters further, behind the pair; one less would find the same quote again and never
    // end.
    for (size_t At = Quoted.find('\''); At != std::string::npos; At = Quoted.find('\'', At + 2))
      Quoted.insert(At, 1, '\'');
    Sql("INSERT INTO CONFIG VALUES ('verdict.down', '" + Quoted + "')");
    // No cycle is fed: the constructor alone picks up the marks and stores the verdict.
    TFaultLocator Locator(Db.get(), Writer.get());
    EXPECT_EQ(Rows("SELECT * FROM OUTAGE_VERDICT"), C.Rows) << C.VerdictMark;
    // The mark goes in every case, also when it matches no period or cannot be read, so it is not
    // tried again at the next start.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM CONFIG WHERE PARAM_NAME = 'verdict.down'"), "0|;");
  }
}

namespace {

// The value of Series in the agent's scrape; -1 without such a line.
double OutageSecondsSample(const std::string &Verdict) {
  const std::string Body = AgentMetrics().Scrape();
  // The blank at the end belongs to the search text, so the number starts right behind it; stod
  // stops at the end of that number.
  const std::string Series = "vantor_outage_seconds_total{verdict=\"" + Verdict + "\"} ";
  const size_t At = Body.find(Series);
  return At == std::string::npos ? -1 : std::stod(Body.substr(At + Series.size()));
}

} // namespace

TEST(FaultLocator, EndedPeriodsCountTheirSecondsByVerdictInTheMetrics) {
  // The counters belong to the whole process and other tests add to them, so only differences are
  // compared. A series missing at first and present later would read as -1 and put its difference
  // off by one.
  double Before[5];
  const char *const Keys[] = {"home", "provider", "beyond", "dns", "unknown"};
  for (int I = 0; I < 5; ++I)
    Before[I] = OutageSecondsSample(Keys[I]);
  TFaultLocator Locator(nullptr, nullptr);
  // No resolver answers from 0 until the down period starts at +10, which gives 10 s of dns. Home
  // then holds 10 s, and provider the 21 s from +20 to +41.
  RunLocatorScript(Locator, LocalTimePoint(2024, 5, 1, 9, 0, 0),
                   {{0, "++++", true, 0, 1, 0},
                    {10, "-.-.", false},
                    {20, "+.-.", false},
                    {30, "+.-.", false},
                    {40, "++++", true, 0, 1, 1}});
  const double Added[] = {10, 21, 0, 10, 0}; // home, provider, beyond, dns, unknown
  // Exact comparison of doubles works here because the seconds are whole numbers.
  for (int I = 0; I < 5; ++I)
    EXPECT_EQ(OutageSecondsSample(Keys[I]) - Before[I], Added[I]) << Keys[I];
}

TEST_F(FaultLocatorRows, APeriodEndedByAStopTakesTheDurationItsDowntimeRowGot) {
  // The monitor stored the period at its stop with its steady-clock length; the
  // locator's stop comes a moment later by the wall clock.
  Sql("INSERT INTO DOWNTIME VALUES ('2024-05-01', '09:00:10', 40)");
  TFaultLocator Locator(Db.get(), Writer.get());
  const TLocatorTime Start = LocalTimePoint(2024, 5, 1, 9, 0, 0);
  // The script ends while still down, so the period stays open until Finish.
  RunLocatorScript(Locator, Start, {{10, "-.-.", false}, {20, "+.-.", false}});
  // By this clock the period would last 41 s, 10 home and 31 provider. The stored 40 s take
  // precedence, and scaling to them gives 10 and 30.
  Locator.Finish(Start + 51s);
  EXPECT_EQ(Rows("SELECT DURATION, VERDICT, HOME, PROVIDER FROM OUTAGE_VERDICT"),
            "40|provider|10|30|;");
}
