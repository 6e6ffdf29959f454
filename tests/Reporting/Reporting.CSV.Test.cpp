/*
 * Feeds TCSVReportWriter through the IReportWriter calls and compares the bytes with fixtures,
 * literals or what Python's csv module reads back. WriteReport returns the bytes after the writer
 * is gone, so whatever its destructor writes counts too. Encoding, separator and default locale
 * are process-wide, so a test that changes them holds a TReportSettingsGuard, which also starts it
 * in the C locale. The last two tests drive a writer directly, to catch an error or an assertion
 * at the very call that causes it.
 */
#include "Reporting.CSV.h"
#include "ReportingTestUtil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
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
  // One value under three headings: this writer takes a short row, while the text writer asserts
  // that its columns are equally long.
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
  // 0LL is a long long, on 64-bit Linux another type than int64_t, so this line also needs an
  // overload that takes it without ambiguity.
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

// The umlauts have different bytes in UTF-8 and UTF-16, so a wrong encoding shows in heading and
// value alike.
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
  // mid(3) cuts off the UTF-8 mark EF BB BF, so one fixture serves both cases.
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
  // With a comma as separator, 1,5 must be quoted and 2.5 need not be. German has a decimal comma,
  // so the separator becomes a semicolon and 1,5 stays bare. A separator that is set wins over the
  // locale, as the tab shows.
  const TCase Cases[] = {
      {QLocale(QLocale::English, QLocale::UnitedStates), {}, "\"A\",\"B\"\r\n\"1,5\",2.5\r\n"},
      {QLocale(QLocale::German, QLocale::Germany), {}, "\"A\";\"B\"\r\n1,5;2.5\r\n"},
      {QLocale(QLocale::German, QLocale::Germany), u'\t', "\"A\"\t\"B\"\r\n1,5\t2.5\r\n"},
  };
  for (const TCase &C : Cases) {
    QLocale::setDefault(C.Locale);
    CSVSeparator = C.Separator;
    EXPECT_EQ(WriteReport<TCSVReportWriter>(Row), C.Expected) << C.Locale.name().toStdString();
  }
}

TEST(CSVReportWriter, EveryValueReadsBackWithPythonsCsvWhateverTheSeparator) {
  TReportSettingsGuard Guard;
  const QStringList Texts = {"Office, 2nd floor", "semi;colon", "tab\there",        "say \"hi\"",
                             "two\r\nlines",      "line\nfeed", "carriage\rreturn", "plain"};
  auto Body = [&Texts](IReportWriter &W) {
    W.WriteHeader();
    // Each text serves as caption, heading and value, so the 8 texts give 8 groups of 3 non-empty
    // rows, 24 in all.
    for (const QString &Caption : Texts) {
      W.NewGroup(Caption);
      W.AddHeadings(Texts);
      W.NewRow();
      for (const QString &Value : Texts)
        W.AddValue(Value);
      W.EndRow();
      W.EndGroup();
    }
    W.WriteFooter();
  };
  struct TCase {
    QLocale Locale;
    std::optional<QChar> Separator;
    QString Delimiter; // as Python's csv is told
  };
  const TCase Cases[] = {
      {QLocale(QLocale::English, QLocale::UnitedStates), {}, ","},
      {QLocale(QLocale::German, QLocale::Germany), {}, ";"},
      {QLocale(QLocale::German, QLocale::Germany), u'\t', "\t"},
  };
  QTemporaryDir Dir;
  for (const TCase &C : Cases) {
    QLocale::setDefault(C.Locale);
    CSVSeparator = C.Separator;
    QFile File(Dir.filePath("report.csv"));
    // The cases share one path, hence Truncate. Without the Text flag Qt leaves the line ends in
    // and between fields as the writer made them.
    ASSERT_TRUE(File.open(QIODevice::WriteOnly | QIODevice::Truncate));
    File.write(WriteReport<TCSVReportWriter>(Body));
    File.close();
    QProcess Python;
    Python.start("/usr/bin/python3",
                 {VTR_SOURCE_DIR "/tests/GUI/read_report.py", "csv", File.fileName(), C.Delimiter});
    ASSERT_TRUE(Python.waitForFinished(10000));
    ASSERT_EQ(Python.exitCode(), 0) << Python.readAllStandardError().toStdString();
    QJsonArray Rows = QJsonDocument::fromJson(Python.readAllStandardOutput())["rows"].toArray();
    // Each group: its caption alone, the headings, the values; then an empty line between.
    std::vector<QStringList> Read;
    for (const QJsonValue &Row : Rows) {
      QStringList Cells;
      for (const QJsonValue &Cell : Row.toArray())
        Cells << Cell.toString();
      // The empty line between groups arrives as a row without cells; skipping it keeps the index
      // arithmetic below right.
      if (!Cells.isEmpty())
        Read.push_back(Cells);
    }
    // This has to be an ASSERT, as the loop reads up to index 7 * 3 + 2 = 23.
    ASSERT_EQ(Read.size(), Texts.size() * 3) << C.Locale.name().toStdString();
    for (qsizetype K = 0; K < Texts.size(); ++K) {
      EXPECT_EQ(Read[K * 3], QStringList{Texts[K]}) << C.Delimiter.toStdString() << " " << K;
      EXPECT_EQ(Read[K * 3 + 1], Texts) << C.Delimiter.toStdString();
      EXPECT_EQ(Read[K * 3 + 2], Texts) << C.Delimiter.toStdString();
    }
  }
}

// A text starting with =, +, -, @, tab or carriage return gets a leading apostrophe, so that a
// spreadsheet shows it instead of computing it. A sign followed by plain digits, with or without
// decimals, stays a number: -12.50 passes, -1. and -1e5 do not. The apostrophe goes on before the
// quoting, so it ends up inside the quotes.
TEST(CSVReportWriter, FormulasInTextGetAQuoteNumbersStayNumbers) {
  TReportSettingsGuard Guard;
  struct TCase {
    QString Value;
    QByteArray Field;
  } Cases[] = {
      {"=HYPERLINK(\"http://evil.example/\")", "\"'=HYPERLINK(\"\"http://evil.example/\"\")\""},
      {"=1+2", "'=1+2"},
      {"+1+2", "'+1+2"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1:A2)", "'@SUM(A1:A2)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"-", "'-"},
      {"-5 ms", "\"'-5 ms\""},
      {"a=1", "a=1"},
      {"-5", "-5"}, // numbers as the number overloads and the figures write them
      {"-12.50", "-12.50"},
      {"+3", "+3"},
      {"-1,5", "\"-1,5\""}, // a decimal comma: quoted for the separator, still a number
      {"-1.", "'-1."},
      {"-1e5", "'-1e5"},
  };
  for (const TCase &C : Cases) {
    const QByteArray Bytes = WriteReport<TCSVReportWriter>([&C](IReportWriter &W) {
      W.NewGroup("");
      W.AddHeadings({"A", "B"});
      W.NewRow();
      W.AddValue(C.Value);
      W.AddValue(int32_t(-7));
      W.EndRow();
    });
    EXPECT_EQ(Bytes, "\"A\",\"B\"\r\n" + C.Field + ",-7\r\n") << C.Value.toStdString();
  }
  // A caption and a heading can carry an agent's text too.
  const QByteArray Bytes = WriteReport<TCSVReportWriter>([](IReportWriter &W) {
    W.NewGroup("=cmd");
    W.AddHeadings({"@A1", "-"});
  });
  EXPECT_EQ(Bytes, "'=cmd\r\n\"'@A1\",\"'-\"\r\n");
}

TEST(CSVReportWriter, FullDeviceRaisesWriteErrorFromTheWritingCall) {
  TReportSettingsGuard Guard;
  // /dev/full opens normally but fails writes with ENOSPC. QFile buffers, so a small write can
  // seem to succeed at first; the test wants the error out of NewGroup itself, not held back until
  // the file closes.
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
// The check is an assertion, which NDEBUG would remove. The threadsafe style runs the test binary
// again for the child, so the set-up before EXPECT_DEATH is executed there too.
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
