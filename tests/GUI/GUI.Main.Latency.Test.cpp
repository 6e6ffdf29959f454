/*
 * Checks the plain functions and the table model behind the latency display without a window or an
 * agent. Hand-made percentile items go through the building of scopes, loss classes, target rows
 * and the export, and the resulting texts are compared with literal expectations. Two tests switch
 * the process-wide default locale to US English and set it back to C at their end, because the
 * expected percentages, dates and times are spelled that way.
 */
#include "GUI.Export.h"
#include "GUI.Main.Latency.h"
#include "Reporting.CSV.h"
#include "Reporting.TXT.h"

#include <QBuffer>
#include <QLocale>
#include <gtest/gtest.h>

namespace {

// Builds an item from the few figures the tests vary. P99 is derived as P95 + 10, so a P95 of 25
// shows up as 35 in the export; the lower percentiles are not set here.
TPercentileHour Values(int64_t Answered, int64_t Lost, int P50, int P95) {
  TPercentileHour Item;
  Item.Answered = Answered;
  Item.Lost = Lost;
  Item.P50 = P50;
  Item.P95 = P95;
  Item.P99 = P95 + 10;
  return Item;
}

// Joins the display texts of one row in column order, so an expected row must list its cells in
// the order of the model's columns.
QStringList RowTexts(const TTargetsModel &Model, int Row) {
  QStringList Texts;
  for (int Column = 0; Column < Model.columnCount(); ++Column)
    Texts << Model.index(Row, Column).data().toString();
  return Texts;
}

// The selector offers every target the agent named or the period holds, once, after the
// families that have targets.
TEST(LatencyScopes, AllThenFamiliesThenEachTarget) {
  const std::vector<TTargetReach> Known = {{"1.1.1.1", 4, true}, {"2606:4700::1111", 6, false}};
  const std::vector<TLatencyTargetItem> Period = {{"1.1.1.1", 4, {}}, {"9.9.9.9", 4, {}}};
  struct TCase {
    std::vector<TTargetReach> Known;
    std::vector<TLatencyTargetItem> Period;
    QStringList Texts;
  } Cases[] = {
      {{}, {}, {"All"}},
      {Known, {}, {"All", "IPv4", "IPv6", "1.1.1.1", "2606:4700::1111"}},
      {Known, Period, {"All", "IPv4", "IPv6", "1.1.1.1", "2606:4700::1111", "9.9.9.9"}},
      {{}, Period, {"All", "IPv4", "1.1.1.1", "9.9.9.9"}},
  };
  for (const TCase &Case : Cases) {
    QStringList Texts;
    for (const TLatencyScope &Scope : LatencyScopes(Case.Known, Case.Period))
      Texts << Scope.Text;
    EXPECT_EQ(Texts, Case.Texts) << Case.Texts.join("|").toStdString();
  }
  auto Scopes = LatencyScopes(Known, {});
  EXPECT_EQ(Scopes[0], (TLatencyScope{"All", "all", 0}));
  EXPECT_EQ(Scopes[2], (TLatencyScope{"IPv6", "ipv6", 6}));
  EXPECT_EQ(Scopes[4], (TLatencyScope{"2606:4700::1111", "2606:4700::1111", 6}));
}

// Only a loss of exactly 0 counts as none: 0.01 already falls in the next class. A limit itself
// stays below, so 20 is still "≤ 20 %" and 20.1 is not.
TEST(LossClasses, BoundariesBelongToTheLowerClass) {
  struct TCase {
    double Loss;
    const char *Text;
  } Cases[] = {{0, "No loss"},      {0.01, "Loss \u2264 1 %"}, {1, "Loss \u2264 1 %"},
               {1.5, "\u2264 5 %"}, {20, "\u2264 20 %"},       {20.1, "> 20 %"},
               {100, "> 20 %"}};
  for (const TCase &Case : Cases)
    EXPECT_STREQ(LossClassOf(Case.Loss).Text, Case.Text) << Case.Loss;
  // Every class has its own colour, so the legend tells them apart.
  for (size_t A = 0; A < LossClasses().size(); ++A)
    for (size_t B = A + 1; B < LossClasses().size(); ++B)
      EXPECT_NE(LossClasses()[A].Color, LossClasses()[B].Color);
}

// The Targets page: the period's figures per target, "—" where the agent keeps none, only
// the chosen family.
TEST(TargetsModel, FiguresPerTargetAndDashesWhereTheAgentHasNone) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  const std::vector<TTargetReach> Known = {
      {"2606:4700::1111", 6, true}, {"1.1.1.1", 4, true}, {"8.8.8.8", 4, false}};
  // Availability is answered / (answered + lost): 9000 of 10000 gives 90.00 %, and 7199 of 7200
  // gives 99.986, shown as 99.99 %.
  const std::vector<TLatencyTargetItem> Period = {
      {"2606:4700::1111", 6, Values(9000, 1000, 21, 48)},
      {"1.1.1.1", 4, Values(7199, 1, 12, 30)},
  };
  // Known names the IPv6 target first, yet the expected rows put IPv4 ahead of it.
  struct TCase {
    std::vector<TTargetReach> Known;
    std::vector<TLatencyTargetItem> Period;
    int Family;
    std::vector<QStringList> Rows;
  } Cases[] = {
      {Known,
       Period,
       0,
       {{"1.1.1.1", "IPv4", "99.99 %", "12 ms", "30 ms"},
        {"8.8.8.8", "IPv4", "\u2014", "\u2014", "\u2014"},
        {"2606:4700::1111", "IPv6", "90.00 %", "21 ms", "48 ms"}}},
      {Known, Period, 6, {{"2606:4700::1111", "IPv6", "90.00 %", "21 ms", "48 ms"}}},
      // An agent without figures per target: what its last cycle named, without figures.
      {Known,
       {},
       4,
       {{"1.1.1.1", "IPv4", "\u2014", "\u2014", "\u2014"},
        {"8.8.8.8", "IPv4", "\u2014", "\u2014", "\u2014"}}},
      // A target that never answered in the period has an availability but no round trips.
      {{},
       {{"8.8.8.8", 4, Values(0, 360, 0, 0)}},
       0,
       {{"8.8.8.8", "IPv4", "0.00 %", "\u2014", "\u2014"}}},
  };
  for (const TCase &Case : Cases) {
    TTargetsModel Model;
    Model.SetRows(TargetRows(Case.Known, Case.Period, Case.Family));
    // Must stop the test on a mismatch, since the loop below indexes Case.Rows by the model's row
    // number and would run past its end.
    ASSERT_EQ(Model.rowCount(), static_cast<int>(Case.Rows.size())) << Case.Family;
    for (int Row = 0; Row < Model.rowCount(); ++Row)
      EXPECT_EQ(RowTexts(Model, Row), Case.Rows[static_cast<size_t>(Row)])
          << "family " << Case.Family << " row " << Row;
  }
  TTargetsModel Model;
  Model.SetRows(TargetRows(Known, Period, 0));
  EXPECT_EQ(Model.headerData(TTargetsModel::colP95, Qt::Horizontal, Qt::DisplayRole), "p95");
  // Missing figures sort below every real one.
  EXPECT_EQ(Model.index(1, TTargetsModel::colMedian).data(TTargetsModel::SortRole).toInt(), -1);
  // The sort role yields the bare number, as the text "12 ms" would sort before "9 ms".
  EXPECT_EQ(Model.index(0, TTargetsModel::colMedian).data(TTargetsModel::SortRole).toInt(), 12);
  QLocale::setDefault(QLocale::c());
}

// The percentile export: hours in order of time, empty round-trip cells for an hour
// without answers, the loss as in the plain ping export.
TEST(LatencyExport, MedianP95P99AndLossPerHour) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // Late loses 20 of 360 echoes, which is 5.56 %; Silent has no answers, so its zero percentiles
  // must come out as empty cells rather than 0ms.
  TPercentileHour Late = Values(340, 20, 17, 40), Early = Values(360, 0, 14, 25),
                  Silent = Values(0, 360, 0, 0);
  Late.Day = Early.Day = Silent.Day = QDate(2026, 11, 3);
  Late.Hour = 21;
  Early.Hour = 4;
  Silent.Hour = 5;
  struct TCase {
    TExportFormat Format;
    const char *Expected;
  } Cases[] = {
      {efText, "Ping Percentiles\r\n      Date/Time Median  p95  p99    Loss\r\n"
               "=============== ====== ==== ==== =======\r\n"
               "11/3/26 4:00 AM   14ms 25ms 35ms   0.00%\r\n"
               "11/3/26 5:00 AM                  100.00%\r\n"
               "11/3/26 9:00 PM   17ms 40ms 50ms   5.56%\r\n"},
      {efCSV, "Ping Percentiles\r\n\"Date/Time\",\"Median\",\"p95\",\"p99\",\"Loss\"\r\n"
              "\"11/3/26 4:00 AM\",14,25,35,0.00\r\n"
              "\"11/3/26 5:00 AM\",,,,100.00\r\n"
              "\"11/3/26 9:00 PM\",17,40,50,5.56\r\n"},
  };
  for (const TCase &Case : Cases) {
    QByteArray Bytes;
    QBuffer Buffer(&Bytes);
    Buffer.open(QIODevice::WriteOnly);
    {
      // The inner block destroys the writer before Bytes is compared, so output written as late as
      // its destruction is still included.
      auto Writer = CreateReportWriter(Case.Format, Buffer);
      WriteReport(
          *Writer, "Ping Percentiles", PercentileHeadings,
          [&](IReportWriter &W, bool F) {
            // The hours go in as 21, 4, 5 and are expected as 4, 5, 21, so the export has to order
            // them itself.
            ExportPercentileData(W, F, {Late, Early, Silent});
          },
          Case.Format != efCSV);
    }
    EXPECT_EQ(QString::fromUtf8(Bytes).toStdString(), Case.Expected) << Case.Format;
  }
  QLocale::setDefault(QLocale::c());
}

} // namespace
