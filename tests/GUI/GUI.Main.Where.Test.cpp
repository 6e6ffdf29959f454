// Where the fault was, as the console decodes and words it: the status text of a running
// outage, the downtime list's Where cells (DNS-only periods among the down periods, "—"
// against an agent without verdicts), the figures of the Path page and the provider
// report's count by verdict. Answers are written and read with the command classes.
#include "AgentStandIn.h"
#include "GUI.Main.Period.h"
#include "GUI.Main.Where.h"
#include "GUI.Report.Provider.h"
#include "GUI.Report.Verdicts.h"

#include <array>
#include <gtest/gtest.h>

namespace {

// A document as the agent sends it, loaded as the console reads it.
struct TAnswerDocument {
  // Has to stay declared before Reader: members are initialised in declaration order, and Reader's
  // initialiser uses Stream.
  std::string Stream;
  TCommandReader Reader{Stream};
  // Reader is built while Stream is still empty, so Load has to come after Save has put the
  // document there. Write adds the payload first; the command and the success flag are set
  // afterwards, before saving.
  TAnswerDocument(TXMLCommand Command, const std::function<void(TCommandWriter &)> &Write) {
    TCommandWriter Writer(Stream);
    Write(Writer);
    Writer.SetCommand(Command);
    Writer.SetSuccess(true);
    Writer.Save();
    Reader.Load();
  }
};

// Day must be an ISO date such as "2026-11-02"; anything else parses to an invalid QDate whose
// year, month and day are all 0.
TDateTime ToTDate(const char *Day) {
  const QDate D = QDate::fromString(Day, Qt::ISODate);
  return EncodeDateTime({D.year(), D.month(), D.day()});
}

// 30 December 1899 is day zero of a TDateTime, so the result is a bare time of day: "10:00:00"
// becomes 10/24. The seconds are required, since "10:00" would not match the format and would give
// an invalid QTime.
TDateTime ToTTime(const char *Time) {
  const QTime T = QTime::fromString(Time, "HH:mm:ss");
  return EncodeDateTime({1899, 12, 30, T.hour(), T.minute(), T.second()});
}

// Split holds seconds in the order home, provider, beyond, unknown. For the down periods written
// below it adds up to Duration (10 + 30 = 40); for the DNS-only period it is all zeros.
void AddOutage(TCommandWriter &W, const char *Day, const char *Started, const char *Kind,
               int Duration, const char *Verdict, std::array<int, 4> Split, const char *Reason) {
  // The guard lasts until the function returns, so the fields land inside this item and the next
  // call adds a sibling instead of a nested node.
  TXMLPushGuard Item(W);
  W.AddNode("item");
  W.WriteDate("day", ToTDate(Day));
  W.WriteTime("started", ToTTime(Started));
  W.WriteString("kind", Kind);
  W.WriteInteger("duration", Duration);
  W.WriteString("verdict", Verdict);
  W.WriteInteger("home", Split[0]);
  W.WriteInteger("provider", Split[1]);
  W.WriteInteger("beyond", Split[2]);
  W.WriteInteger("unknown", Split[3]);
  W.WriteString("reason", Reason);
}

// Two down periods (one mixed) and a DNS-only period between them.
void WriteThreeOutages(TCommandWriter &W) {
  {
    // The enclosing block ends this guard before "hours" is opened, which keeps the two lists side
    // by side.
    TXMLPushGuard List(W);
    W.AddNode("outages");
    AddOutage(W, "2026-11-02", "10:00:00", "down", 40, "provider", {10, 30, 0, 0},
              "router answers, provider's first hop silent");
    AddOutage(W, "2026-11-03", "08:15:00", "dns", 120, "dns", {0, 0, 0, 0},
              "targets answer, every resolver fails");
    // The last second of a day is a fraction of a day with no exact binary value, so a reader that
    // truncated instead of rounding would return 23:59:58.
    AddOutage(W, "2026-11-04", "23:59:59", "down", 600, "home", {600, 0, 0, 0}, "router silent");
  }
  TXMLPushGuard List(W);
  W.AddNode("hours");
  TXMLPushGuard Item(W);
  W.AddNode("item");
  W.WriteDate("day", ToTDate("2026-11-02"));
  // The hour's figures differ between home (1) and provider (3), so reading back 3 shows that the
  // two were not swapped.
  W.WriteInteger("hour", 10);
  W.WriteInteger("home", 1);
  W.WriteInteger("provider", 3);
  W.WriteInteger("beyond", 0);
  W.WriteInteger("unknown", 0);
}

// The reason goes in parentheses and is dropped with them when empty. A "dns" state is worded
// without a verdict, while "up", "none" and an empty state give no text, even if a reason came
// along.
TEST(WhereTexts, StatusOfTheRunningOutage) {
  struct TCase {
    TOutageNow Outage;
    std::string Expected;
  } Cases[] = {
      {{"down", "provider", "router answers, provider's first hop silent"},
       "Line down: provider (router answers, provider's first hop silent)"},
      {{"down", "home", "router silent"}, "Line down: home network (router silent)"},
      {{"down", "beyond", ""}, "Line down: beyond the provider"},
      {{"down", "unknown", "the router does not answer pings"},
       "Line down: not measured (the router does not answer pings)"},
      {{"dns", "", "targets answer, every resolver fails"},
       "Line down: name resolution only (targets answer, every resolver fails)"},
      {{"up", "", ""}, ""},
      {{"none", "", "path probing is off"}, ""},
      {{"", "", ""}, ""}, // an agent that does not say
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(OutageStatusText(C.Outage), C.Expected) << C.Outage.State << " " << C.Outage.Verdict;
}

TEST(WhereTexts, DowntimeRowsMatchByDayAndStartAndListDnsPeriodsAmongThem) {
  TAnswerDocument Answer(XmlGetOutages, WriteThreeOutages);
  const TOutageData Data = ReadOutageData(Answer.Reader);
  ASSERT_EQ(Data.Outages.size(), 3u);
  ASSERT_EQ(Data.Hours.size(), 1u);
  EXPECT_EQ(Data.Hours[0].Provider, 3);
  EXPECT_EQ(Data.Outages[2].Started, QTime(23, 59, 59));

  TDownItem First{QDate(2026, 11, 2), QTime(10, 0, 0), 40};
  TDownItem Last{QDate(2026, 11, 4), QTime(23, 59, 59), 600};
  TDownItem Older{QDate(2026, 11, 1), QTime(9, 0, 0), 30}; // before the agent located faults
  // Holds pointers to the three locals above, which therefore have to outlive the DowntimeRows
  // calls.
  const std::vector<const TDownItem *> Downs = {&Older, &First, &Last};

  struct TExpected {
    QDateTime Moment;
    bool Dns;
    std::string Where, Shares;
  };
  // Older matches no outage and gets the dash. The DNS period of 3 November is sorted in between
  // First and Last. Shares are worded for the mixed outage (10 and 30 seconds) but stay empty for
  // the one that was entirely at home, where they would add nothing to Where.
  const std::vector<TExpected> WithVerdicts = {
      {Older.Moment(), false, "\u2014", ""},
      {First.Moment(), false, "provider (router answers, provider's first hop silent)",
       "home network 10 sec, provider 30 sec"},
      {LocalDateTime(QDate(2026, 11, 3), QTime(8, 15)), true,
       "name resolution only (targets answer, every resolver fails)", ""},
      {Last.Moment(), false, "home network (router silent)", ""}};
  // With no outage list there is nothing to take DNS periods from, so just the three down periods
  // remain.
  const std::vector<TExpected> Without = {{Older.Moment(), false, "\u2014", ""},
                                          {First.Moment(), false, "\u2014", ""},
                                          {Last.Moment(), false, "\u2014", ""}};
  // Both pairs must have the same type to form one initializer list, hence the spelled-out type of
  // the empty optional.
  for (const auto &[Outages, Expected] :
       {std::pair{std::optional(Data.Outages), WithVerdicts},
        std::pair{std::optional<std::vector<TOutageItem>>(), Without}}) {
    const std::vector<TDowntimeRow> Rows = DowntimeRows(Downs, Outages);
    // Stops the test on a size mismatch, because the loop indexes Expected by the row number.
    ASSERT_EQ(Rows.size(), Expected.size());
    for (size_t K = 0; K < Rows.size(); ++K) {
      EXPECT_EQ(Rows[K].Moment, Expected[K].Moment) << K;
      EXPECT_EQ(Rows[K].Dns, Expected[K].Dns) << K;
      EXPECT_EQ(Rows[K].Where, Expected[K].Where) << K;
      EXPECT_EQ(Rows[K].Shares, Expected[K].Shares) << K;
    }
  }
}

TEST(WhereTexts, PathFiguresOfTheLayersAndResolvers) {
  TPathStats Stats;
  TAnswerDocument Layers(XmlGetPathStats,
                         [](TCommandWriter &W) { WriteMonthOfPathStats(W, 2026, 11, 30); });
  ReadPathStats(Layers.Reader, Stats);
  TAnswerDocument Resolvers(XmlGetDnsStats,
                            [](TCommandWriter &W) { WriteMonthOfDnsStats(W, 2026, 11, 30); });
  // Adds to the same Stats that ReadPathStats filled, so the order of the two calls puts the
  // layers at rows 0 and 1 and the resolvers at 2 and 3.
  ReadDnsStats(Resolvers.Reader, Stats);
  ASSERT_EQ(Stats.Rows.size(), 4u);
  // The days are grouped by name, 30 in a row: index K * 30 is the first of November of row K, for
  // instance 60 for DNS 192.168.1.1.
  ASSERT_EQ(Stats.Days.size(), 4 * 30u);
  const std::string Names[] = {"Router (IPv4)", "Provider's first hop (IPv4)", "DNS 192.168.1.1",
                               "DNS 9.9.9.9"};
  for (size_t K = 0; K < 4; ++K) {
    EXPECT_EQ(Stats.Rows[K].Name, Names[K]);
    EXPECT_TRUE(Stats.Rows[K].P50 && Stats.Rows[K].P95) << Names[K];
    EXPECT_GT(Stats.Rows[K].Answered, 0) << Names[K];
    EXPECT_EQ(Stats.Days[K * 30].Name, Names[K]);
    EXPECT_EQ(Stats.Days[K * 30].Day, QDate(2026, 11, 1));
  }
  EXPECT_EQ(Stats.Rows[1].Address, "100.64.0.1");
  EXPECT_GT(Stats.Rows[3].Lost, 0) << "the resolvers' failures count as lost";
  // A layer that never answered has no percentiles, and no loss without probes.
  TPathFigures Silent{"Router (IPv6)", "", {}, 0, 10, std::nullopt, std::nullopt};
  // No answers and 10 lost make 10 of 10 probes, 100 percent. With no probes at all the division
  // would be 0 by 0, so the result is empty.
  EXPECT_EQ(*Silent.LossPercent(), 100);
  EXPECT_FALSE(TPathFigures{}.LossPercent());
}

TEST(WhereReport, OutagesByVerdictAndTheProviderShare) {
  TAnswerDocument Answer(XmlGetOutages, WriteThreeOutages);
  const std::vector<TOutageItem> Outages = ReadOutageData(Answer.Reader).Outages;
  // Builds a new list per call, because ComputeVerdictFigures writes the Where texts into the list
  // it is given and the second run has to start with empty ones.
  auto Downtimes = [] {
    return std::vector<TDowntimeFigures>{
        {LocalDateTime(QDate(2026, 11, 1), QTime(9, 0)), 30, {}},
        {LocalDateTime(QDate(2026, 11, 2), QTime(10, 0)), 40, {}},
        {LocalDateTime(QDate(2026, 11, 4), QTime(23, 59, 59)), 600, {}}};
  };
  // Lies after the period's end, so all ten days have passed.
  const QDateTime Now(QDate(2026, 12, 1), QTime(9, 0));
  std::vector<TDowntimeFigures> Downs = Downtimes();
  const TVerdictFigures F =
      ComputeVerdictFigures(QDate(2026, 11, 1), QDate(2026, 11, 10), Now, Outages, Downs);
  ASSERT_TRUE(F.Known);
  // The 30 seconds under "unknown" are the downtime of 1 November, which has no outage to match.
  // The mixed outage counts with its full 40 seconds under its verdict, provider, and its 10
  // seconds at home are not split off.
  struct TLine {
    const char *Key;
    int Outages;
    int64_t Seconds;
  } Lines[] = {
      {"home", 1, 600}, {"provider", 1, 40}, {"beyond", 0, 0}, {"unknown", 1, 30}, {"dns", 1, 120}};
  ASSERT_EQ(F.ByVerdict.size(), std::size(Lines));
  for (size_t K = 0; K < std::size(Lines); ++K) {
    EXPECT_EQ(F.ByVerdict[K].Key, Lines[K].Key);
    EXPECT_EQ(F.ByVerdict[K].Outages, Lines[K].Outages) << Lines[K].Key;
    EXPECT_EQ(F.ByVerdict[K].Seconds, Lines[K].Seconds) << Lines[K].Key;
  }
  // Only the provider's outage counts: home, not measured and DNS-only are left out.
  EXPECT_EQ(F.ProviderOutages, 1);
  EXPECT_EQ(F.ProviderSeconds, 40);
  // Both end dates belong to the period: 1 to 10 November is ten days, 864000 seconds, of which 40
  // lost leave about 99.9954 percent.
  EXPECT_EQ(F.PeriodSeconds, 10 * 86400);
  EXPECT_NEAR(*F.ProviderAvailabilityPercent, 100.0 * (1 - 40.0 / 864000), 1e-9);
  EXPECT_EQ(Downs[0].Where, "not measured");
  EXPECT_EQ(Downs[1].Where, "provider (router answers, provider's first hop silent)");
  ASSERT_EQ(F.DnsPeriods.size(), 1u);
  EXPECT_TRUE(VerdictMethodHtml(F).contains("<i>provider</i> or <i>beyond the provider</i>"));

  // An agent without verdicts: nothing counted, the report says "—".
  std::vector<TDowntimeFigures> Plain = Downtimes();
  // An absent list differs from an empty one: the figures stay unknown and the downtimes get no
  // Where text, not even "not measured".
  const TVerdictFigures None =
      ComputeVerdictFigures(QDate(2026, 11, 1), QDate(2026, 11, 10), Now, std::nullopt, Plain);
  EXPECT_FALSE(None.Known);
  EXPECT_FALSE(None.ProviderAvailabilityPercent);
  EXPECT_TRUE(Plain[0].Where.empty());
  EXPECT_TRUE(VerdictSummaryRowsHtml(None).contains("\u2014"));
}

} // namespace
