/*
 * Checks the plain text tables of TTextReportWriter, whose column widths depend on all cells of a
 * group. Values are therefore gathered by column, and the table is checked and written when the
 * group ends.
 */
#include "Reporting.TXT.h"
#include "ReportingTestUtil.h"

namespace {

TEST(TextReportWriter, GroupsGetOwnWidthsInUTF16CodeUnitsByteExact) {
  TReportSettingsGuard Guard;
  auto Body = [](IReportWriter &W) {
    W.WriteHeader();
    W.NewGroup("Places");
    W.AddHeadings({"City", "Population figure"});
    // The emoji is a surrogate pair, so "Genève 😀" counts as 9 code units, against 8 code points
    // or 12 UTF-8 bytes. The first column is as wide as this value, the second as its heading.
    const char *Rows[][2] = {{"Zürich", "421878"}, {"Genève 😀", "203856"}, {"Bern", "1"}};
    for (const auto &Row : Rows) {
      W.NewRow();
      W.AddValue(Row[0]);
      W.AddValue(Row[1]);
      W.EndRow();
    }
    W.EndGroup();
    W.NewGroup("Heading only");
    W.AddHeadings({"Date/Time", "Duration"});
    W.EndGroup();
    W.NewGroup("");
    W.AddHeadings({"N"});
    W.NewRow();
    W.AddValue(int32_t(7));
    W.EndRow();
    W.NewTotal();
    W.AddValue(uint64_t(12345));
    W.EndTotal();
    W.EndGroup();
    W.WriteFooter();
  };
  EXPECT_EQ(WriteReport<TTextReportWriter>(Body), ReadFixture("txt_groups.txt"));
}

TEST(TextReportWriter, MoreValuesThanHeadingsIsAnIndexError) {
  QByteArray Bytes;
  QBuffer Buffer(&Bytes);
  Buffer.open(QIODevice::WriteOnly);
  TTextReportWriter Writer(Buffer);
  Writer.AddHeadings({"A"});
  Writer.NewRow();
  Writer.AddValue("1");
  EXPECT_THROW(Writer.AddValue("2"), std::out_of_range);
}

#ifndef NDEBUG
// Column A has one value and B none, which EndGroup must notice before it lays out rows.
TEST(TextReportWriterDeathTest, ShortColumnFailsAssertionBeforeWritingTheTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QByteArray Bytes;
  QBuffer Buffer(&Bytes);
  Buffer.open(QIODevice::WriteOnly);
  TTextReportWriter Writer(Buffer);
  Writer.NewGroup("T");
  Writer.AddHeadings({"A", "B"});
  Writer.NewRow();
  Writer.AddValue("1");
  EXPECT_DEATH(Writer.EndGroup(), "Reporting.TXT: columns of unequal length");
}
#endif

} // namespace
