#include "Reporting.CSV.h"
#include "ReportingTestUtil.h"

#include <limits>

namespace {

void WriteEdgeCases(IReportWriter &W) {
  W.WriteHeader();
  W.NewGroup("Downtime Data");
  W.AddHeadings({"Date/Time", "Duration"});
  W.NewRow();
  W.AddValue("5 Mar 2026 14:07");
  W.AddValue(int32_t(300));
  W.EndRow();
  W.EndGroup();

  W.NewGroup("Quotes & separators");
  W.AddHeadings({"Plain", "Say \"hi\"", "x,y"});
  W.NewRow();
  W.AddValue("\"a b\"");
  W.AddValue("1,5");
  W.AddValue("2 x");
  W.EndRow();
  W.NewRow();
  W.AddValue("short");
  W.EndRow();
  W.NewRow();
  W.AddValue(int32_t(-5));
  W.AddValue(std::numeric_limits<int64_t>::max());
  W.AddValue(std::numeric_limits<uint32_t>::max());
  W.EndRow();
  W.NewTotal();
  W.AddValue(std::numeric_limits<uint64_t>::max());
  W.AddValue(std::numeric_limits<int32_t>::min());
  W.AddValue(0LL);
  W.EndTotal();
  W.NewRow();
  W.AddValue(QDate(2026, 3, 5));
  W.AddValue(QTime(14, 7, 9));
  W.EndRow();
  W.EndGroup();

  W.NewGroup("");
  W.AddHeadings({"Größe"});
  W.NewRow();
  W.AddValue("Zürich");
  W.EndRow();
  W.EndGroup();
  W.WriteFooter();
}

void WriteSmallTable(IReportWriter &W) {
  W.WriteHeader();
  W.NewGroup("");
  W.AddHeadings({"Größe", "Ort"});
  W.NewRow();
  W.AddValue("Zürich");
  W.AddValue("St. Gallen");
  W.EndRow();
  W.EndGroup();
  W.WriteFooter();
}

TEST(CSVReportWriter, DefaultSettingsWriteQuotingShortRowsAndGroupsByteExact) {
  TReportSettingsGuard Guard;
  EXPECT_EQ(WriteReport<TCSVReportWriter>(WriteEdgeCases), ReadFixture("csv_default.csv"));
}

TEST(CSVReportWriter, EncodingSettingChoosesByteOrderMark) {
  TReportSettingsGuard Guard;
  struct TCase {
    TCSVEncoding Encoding;
    const char *Fixture;
  };
  const TCase Cases[] = {{ceUTF8, "csv_utf8_bom.csv"}, {ceUTF16, "csv_utf16.csv"}};
  for (const TCase &C : Cases) {
    CSVEncoding = C.Encoding;
    EXPECT_EQ(WriteReport<TCSVReportWriter>(WriteSmallTable), ReadFixture(C.Fixture)) << C.Fixture;
  }
  // The default (no code page on Linux) is the locale's UTF-8 without a mark, and an
  // empty first caption leaves the headings on the first line.
  CSVEncoding = ceAnsi;
  EXPECT_EQ(WriteReport<TCSVReportWriter>(WriteSmallTable), ReadFixture("csv_utf8_bom.csv").mid(3));
}

TEST(CSVReportWriter, SeparatorFollowsDecimalCommaOfLocaleUnlessSet) {
  TReportSettingsGuard Guard;
  auto Row = [](IReportWriter &W) {
    W.NewGroup("");
    W.AddHeadings({"A", "B"});
    W.NewRow();
    W.AddValue("1,5");
    W.AddValue("2.5");
    W.EndRow();
  };
  struct TCase {
    QLocale Locale;
    std::optional<QChar> Separator;
    QByteArray Expected;
  };
  const TCase Cases[] = {
      {QLocale(QLocale::English, QLocale::UnitedStates), {}, "\"A\",\"B\"\r\n1,5,2.5\r\n"},
      {QLocale(QLocale::German, QLocale::Germany), {}, "\"A\";\"B\"\r\n1,5;2.5\r\n"},
      {QLocale(QLocale::German, QLocale::Germany), u'\t', "\"A\"\t\"B\"\r\n1,5\t2.5\r\n"},
  };
  for (const TCase &C : Cases) {
    QLocale::setDefault(C.Locale);
    CSVSeparator = C.Separator;
    EXPECT_EQ(WriteReport<TCSVReportWriter>(Row), C.Expected) << C.Locale.name().toStdString();
  }
}

TEST(CSVReportWriter, FullDeviceRaisesWriteErrorFromTheWritingCall) {
  TReportSettingsGuard Guard;
  QFile Full("/dev/full");
  if (!Full.open(QIODevice::WriteOnly))
    GTEST_SKIP() << "no /dev/full";
  TCSVReportWriter Writer(Full);
  try {
    Writer.NewGroup("Ping Data");
    FAIL() << "no error from a full device";
  } catch (const EReportWriteError &E) {
    EXPECT_NE(std::string(E.what()).find("No space left"), std::string::npos) << E.what();
  }
}

#ifndef NDEBUG
TEST(CSVReportWriterDeathTest, MoreValuesThanHeadingsFailsAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QByteArray Bytes;
  QBuffer Buffer(&Bytes);
  Buffer.open(QIODevice::WriteOnly);
  TCSVReportWriter Writer(Buffer);
  Writer.AddHeadings({"A"});
  Writer.NewRow();
  Writer.AddValue("1");
  EXPECT_DEATH(Writer.AddValue("2"), "Reporting.CSV: more values than headings");
}
#endif

} // namespace
