/*
 * Writes known ping, speed, downtime and latency data as CSV, HTML and text, then checks the
 * files, parsing the CSV and HTML ones with ReadBack. The Exports table ties a title to its
 * headings, its row writer and the rows expected from KnownData, so the same loops serve the
 * different reports. Tests of the menu actions run into modal dialogs that block the calling code,
 * so whatever answers a dialog is set up before the action is triggered. A generated month checks
 * the row counts in the three formats, and further tests cover the choice of format and the
 * proposed file name.
 */
#include "ExportTestSupport.h"
#include "GUI.Export.h"
#include "GUI.Main.Charts.h"
#include "Reporting.Base.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <random>

namespace {

// The order matters: cells are compared by position, with the date-time first and the rest in the
// order of TExpectedRow's lists.
const QStringList PingHeadings = {"Date/Time", "Best Ping", "Avg Ping", "Avg Jitter", "Loss"};
const QStringList SpeedHeadings = {"Date/Time", "Avg Download", "Avg Upload", "Max Download",
                                   "Max Upload"};
const QStringList DownHeadings = {"Date/Time", "Duration"};

// The year is fixed at 2026, the year of the other samples, so rows sort by month, day and time
// alone.
QDateTime At(int Month, int Day, int Hour, int Minute = 0, int Second = 0) {
  return QDateTime(QDate(2026, Month, Day), QTime(Hour, Minute, Second));
}

// Total and Diff are sums over the hour, not means: the export divides them. Count holds the
// answered cycles and Lost the unanswered ones, so the loss is Lost / (Count + Lost).
void AddPing(TPeriodData &Data, QDate Day, int Hour, int Best, int Total, int Count, int Diff,
             int Lost) {
  // The braces fill the item by position, so the values must keep the order of the item's fields;
  // several are plain ints, and a swap would still compile.
  auto Item = std::make_unique<TPingItem>();
  *Item = {Day, Hour, Best, Total, Count, Diff, Lost};
  Data.AddPing(std::move(Item));
}

void AddSpeed(TPeriodData &Data, QDateTime Moment, int64_t AvgIn, int64_t AvgOut, int64_t MaxIn,
              int64_t MaxOut) {
  // Speeds are bytes per second; the formatted exports multiply by 8, so 1187500 reads as 9.50
  // Mbit.
  auto Item = std::make_unique<TSpeedItem>();
  *Item = {Moment, AvgIn, AvgOut, MaxIn, MaxOut};
  Data.AddSpeed(std::move(Item));
}

void AddDown(TPeriodData &Data, QDateTime Moment, int Duration) {
  // The moment is split because a downtime item keeps its date and time in separate fields.
  // Duration is in seconds.
  auto Item = std::make_unique<TDownItem>();
  *Item = {Moment.date(), Moment.time(), Duration};
  Data.AddDown(std::move(Item));
}

// Moment replaces whatever time stamp Values carries, so callers fill in the measurements and
// leave the stamp alone.
void AddLatency(TPeriodData &Data, QDateTime Moment, TLatencyItem Values) {
  auto Item = std::make_unique<TLatencyItem>(std::move(Values));
  Item->TimeStamp = Moment;
  Data.AddLatency(std::move(Item));
}

// Items arrive out of order, as from the agent; the exports must sort them.
TPeriodData KnownData() {
  TPeriodData Data;
  // The totals are chosen to land on ties: 125 / 10 = 12.5 gives 12 and 405 / 30 = 13.5 gives 14,
  // which holds for rounding half to even but not for rounding half up.
  AddPing(Data, {2026, 3, 5}, 14, 11, 125, 10, 27, 0);             // 12.5 -> 12, loss 0
  AddPing(Data, {2026, 3, 5}, 9, 20, 405, 30, 58, 10);             // 13.5 -> 14, 25 %
  // With a Count of 0 there is no mean to divide out; the export must give 0 for ping and jitter,
  // and a loss of 360 / 360 = 100 %. The best ping stays at the largest int, since no answer ever
  // lowered it.
  AddPing(Data, {2026, 3, 4}, 23, 2147483647, 0, 0, 0, 360);       // only lost cycles
  AddPing(Data, {2026, 3, 5}, 10, 15, 160, 10, 45, 1);             // 1 of 11 lost
  AddSpeed(Data, At(3, 5, 10, 30, 15), 1187500, 125, 18837500, 0); // MaxOut 0: blank
  AddSpeed(Data, At(3, 4, 8), 6912500, 100, 125000000, 1250000);
  AddDown(Data, At(3, 5, 14, 7), 300);
  AddDown(Data, At(3, 3, 2, 15, 30), 3900);
  AddDown(Data, At(3, 5, 1), 45);
  // UpP50 and UpP90 stay unset here, so the upload columns have to fall back to the UpTcp values,
  // 250 and 410.
  TLatencyItem Bloated; // upload from the connection's own round trips, 12.5 ties to 12
  Bloated.Idle = 12.5;
  Bloated.DownP50 = 180.4;
  Bloated.DownP90 = 305.6;
  Bloated.UpTcpP50 = 250;
  Bloated.UpTcpP90 = 410;
  Bloated.Rpm = 190;
  Bloated.Grade = "D";
  AddLatency(Data, At(3, 5, 10, 30, 15), Bloated);
  // Idle and Grade stay unset and must come out as empty cells, not as 0. UpP90 is another tie,
  // 13.5, which rounds to 14.
  TLatencyItem NoIdle; // no target answered before the test: neither idle nor grade
  NoIdle.DownP50 = 9;
  NoIdle.DownP90 = 11;
  NoIdle.UpP50 = 10;
  NoIdle.UpP90 = 13.5;
  NoIdle.Rpm = 5100;
  AddLatency(Data, At(3, 4, 8), NoIdle);
  return Data;
}

// Expected rows in ascending order of their moment: moment, CSV cells, formatted cells.
struct TExpectedRow {
  // Kept as a date-time and turned into text inside the tests, because the written form has to
  // match the locale set at that moment.
  QDateTime Moment;
  // Both lists leave out the date-time cell, which the tests put in front. Numbers use a decimal
  // point; the CSV test swaps it for a comma where the locale needs that.
  QStringList Csv;
  QStringList Formatted;
};

const std::vector<TExpectedRow> PingRows = {
    {At(3, 4, 23), {"2147483647", "0", "0", "100.00"}, {"2147483647ms", "0ms", "0ms", "100.00%"}},
    {At(3, 5, 9), {"20", "14", "2", "25.00"}, {"20ms", "14ms", "2ms", "25.00%"}},
    {At(3, 5, 10), {"15", "16", "5", "9.09"}, {"15ms", "16ms", "5ms", "9.09%"}},
    {At(3, 5, 14), {"11", "12", "3", "0.00"}, {"11ms", "12ms", "3ms", "0.00%"}},
};
// Formatted speeds keep about three digits: 6912500 * 8 = 55.3 Mbit and 18837500 * 8 = 150.7,
// shown as 151 Mbit. A speed of 0 stays "0" in the CSV but is blank when formatted.
const std::vector<TExpectedRow> SpeedRows = {
    {At(3, 4, 8),
     {"6912500", "100", "125000000", "1250000"},
     {"55.3 Mbit", "800 b", "1 Gbit", "10 Mbit"}},
    {At(3, 5, 10, 30, 15),
     {"1187500", "125", "18837500", "0"},
     {"9.50 Mbit", "1 Kbit", "151 Mbit", ""}},
};
// CSV keeps the bare seconds for further calculation, while the formatted form spells them out:
// 3900 s = 3600 + 300, so 1 hr 5 min.
const std::vector<TExpectedRow> DownRows = {
    {At(3, 3, 2, 15, 30), {"3900"}, {"1 hr 5 min"}},
    {At(3, 5, 1), {"45"}, {"45 sec"}},
    {At(3, 5, 14, 7), {"300"}, {"5 min"}},
};

// The cells are idle, download median and 90th percentile, the same two for upload, RPM and grade.
// RPM has no unit in either form, so its two texts are equal.
const std::vector<TExpectedRow> LatencyRows = {
    {At(3, 4, 8),
     {"", "9", "11", "10", "14", "5100", ""},
     {"", "9ms", "11ms", "10ms", "14ms", "5100", ""}},
    {At(3, 5, 10, 30, 15),
     {"12", "180", "306", "250", "410", "190", "D"},
     {"12ms", "180ms", "306ms", "250ms", "410ms", "190", "D"}},
};

// RowWriter is a plain function pointer, so the lambdas in the table must not capture; the data
// comes in as an argument. Its bool asks for formatted cells (HTML and text) instead of raw
// numbers (CSV).
struct TExport {
  const char *Title;
  QStringList Headings;
  void (*RowWriter)(IReportWriter &, bool, const TPeriodData &);
  const std::vector<TExpectedRow> *Rows;
};

// The order is relied on elsewhere: tests pick ping as Exports[0] and downtime as Exports[2], and
// the month test lists its counts in the same sequence. A new report belongs at the end, with a
// count added there.
const TExport Exports[] = {
    {"Ping Data", PingHeadings,
     [](IReportWriter &W, bool F, const TPeriodData &D) { ExportPingData(W, F, D.PingDict()); },
     &PingRows},
    {"Speed Data", SpeedHeadings,
     [](IReportWriter &W, bool F, const TPeriodData &D) { ExportSpeedData(W, F, D.SpeedDict()); },
     &SpeedRows},
    {"Downtime Data", DownHeadings,
     [](IReportWriter &W, bool F, const TPeriodData &D) { ExportDowntime(W, F, D.DownDict()); },
     &DownRows},
    {"Latency Under Load", LatencyHeadings(),
     [](IReportWriter &W, bool F, const TPeriodData &D) {
       ExportLatencyData(W, F, D.LatencyDict());
     },
     &LatencyRows},
};

// Binds Data into the row callback, since WriteReportFile passes on just the writer and the
// formatting flag. Exceptions are not caught here, which the write error test needs.
void WriteExport(const QString &Path, TExportFormat Format, const TExport &E,
                 const TPeriodData &Data) {
  WriteReportFile(Path, Format, E.Title, E.Headings,
                  [&](IReportWriter &W, bool F) { E.RowWriter(W, F, Data); });
}

// Sets the locale for one test and puts the C locale back.
class TLocaleGuard {
public:
  // The default locale is global to the process, so a test that left it changed would alter the
  // separators and dates of the tests after it. The destructor also runs when an ASSERT returns
  // early.
  explicit TLocaleGuard(const QLocale &Locale) { QLocale::setDefault(Locale); }
  ~TLocaleGuard() { QLocale::setDefault(QLocale::c()); }
};

TEST(Export, CsvReadBackWithPythonGivesTheSameNumbersInAscendingOrder) {
  struct TLocaleCase {
    QLocale Locale;
    const char *Delimiter;
  };
  // Where the comma is the decimal sign it can't also separate cells, so the German file is
  // expected to use a semicolon.
  const TLocaleCase Locales[] = {{QLocale(QLocale::English, QLocale::UnitedStates), ","},
                                 {QLocale(QLocale::German, QLocale::Germany), ";"}};
  const TPeriodData Data = KnownData();
  QTemporaryDir Dir;
  for (const TLocaleCase &L : Locales) {
    // The guard must live until the comparisons are done, because the expected dates are formatted
    // under the same locale as the file.
    TLocaleGuard Guard(L.Locale);
    const bool DecimalComma = L.Locale.decimalPoint() == ",";
    for (const TExport &E : Exports) {
      const QString Path = Dir.filePath(QString(E.Title) + ".csv");
      WriteExport(Path, efCSV, E, Data);
      const QJsonArray Rows = ReadBack({"csv", Path, L.Delimiter})["rows"].toArray();
      const std::string Where = L.Locale.name().toStdString() + " " + E.Title;
      // Two rows come before the data: the title alone, then the headings. ASSERT stops here on a
      // mismatch, as the loop below indexes Rows by the expected count.
      ASSERT_EQ(Rows.size(), qsizetype(E.Rows->size() + 2)) << Where;
      EXPECT_EQ(Cells(Rows[0]), QStringList{E.Title}) << Where;
      EXPECT_EQ(Cells(Rows[1]), E.Headings) << Where;
      for (size_t K = 0; K < E.Rows->size(); ++K) {
        const TExpectedRow &Row = (*E.Rows)[K];
        QStringList Expected = Row.Csv;
        if (DecimalComma)
          Expected.replaceInStrings(".", ",");
        EXPECT_EQ(Cells(Rows[K + 2]), QStringList{ShortDateTime(Row.Moment)} + Expected)
            << Where << " row " << K;
      }
      // The date-time holds a space, so it is quoted; no byte-order mark by default.
      QFile File(Path);
      ASSERT_TRUE(File.open(QIODevice::ReadOnly));
      // Splitting at the line feed leaves the carriage return on each line, which is how the first
      // check proves the CRLF ending. Lines[2] is the first data row.
      const QList<QByteArray> Lines = File.readAll().split('\n');
      EXPECT_EQ(Lines[0], QByteArray(E.Title) + "\r") << Where;
      EXPECT_TRUE(Lines[2].startsWith('"')) << Where;
    }
  }
}

TEST(Export, HtmlParsesCleanlyWithTitleCaptionAndFormattedValues) {
  TLocaleGuard Guard(QLocale(QLocale::English, QLocale::UnitedStates));
  const TPeriodData Data = KnownData();
  QTemporaryDir Dir;
  for (const TExport &E : Exports) {
    const QString Path = Dir.filePath(QString(E.Title) + ".htm");
    WriteExport(Path, efHTML, E, Data);
    const QJsonObject Page = ReadBack({"html", Path});
    EXPECT_EQ(Page["title"].toString(), E.Title);
    EXPECT_EQ(Page["caption"].toString(), E.Title);
    const QJsonArray Rows = Page["rows"].toArray();
    // One row fewer than in the CSV: the title is in the caption element, so just the heading row
    // comes before the data.
    ASSERT_EQ(Rows.size(), qsizetype(E.Rows->size() + 1)) << E.Title;
    EXPECT_EQ(Cells(Rows[0]), E.Headings);
    for (size_t K = 0; K < E.Rows->size(); ++K) {
      const TExpectedRow &Row = (*E.Rows)[K];
      QStringList Expected = Row.Formatted;
      // An empty cell is written as a no-break space.
      Expected.replaceInStrings(QRegularExpression("^$"), QString(QChar(0xA0)));
      EXPECT_EQ(Cells(Rows[K + 1]), QStringList{ShortDateTime(Row.Moment)} + Expected)
          << E.Title << " row " << K;
    }
  }
}

// Compares the whole file byte by byte, so the byte-order mark, the CRLF endings and the padding
// all count. Each column is as wide as its longest cell, here 16 for the date and 10 for "1 hr 5
// min", and cells are aligned right.
TEST(Export, TextDowntimeWritesCaptionAlignedTableAndUnderline) {
  TLocaleGuard Guard(QLocale::c());
  QTemporaryDir Dir;
  const QString Path = Dir.filePath("down.txt");
  WriteExport(Path, efText, Exports[2], KnownData());
  QFile File(Path);
  ASSERT_TRUE(File.open(QIODevice::ReadOnly));
  EXPECT_EQ(File.readAll(), QByteArray("\xEF\xBB\xBF"
                                       "Downtime Data\r\n"
                                       "       Date/Time   Duration\r\n"
                                       "================ ==========\r\n"
                                       "3 Mar 2026 02:15 1 hr 5 min\r\n"
                                       "5 Mar 2026 01:00     45 sec\r\n"
                                       "5 Mar 2026 14:07      5 min\r\n"));
}

TEST(Export, FileThatCannotBeCreatedShowsTheErrorAndWritesNothing) {
  QTemporaryDir Dir;
  const QString Path = Dir.filePath("missing/folder/report.csv");
  QString Shown;
  // Queued before the export because ExportToFile blocks in the message box; the timer fires in
  // the box's own event loop and closes it. An ASSERT in the lambda leaves the lambda, not the
  // test.
  QTimer::singleShot(0, [&] {
    auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    ASSERT_NE(Box, nullptr);
    Shown = Box->text();
    Box->accept();
  });
  const TPeriodData Data = KnownData();
  ExportToFile(Path, efCSV, "Ping Data", PingHeadings,
               [&](IReportWriter &W, bool F) { ExportPingData(W, F, Data.PingDict()); });
  EXPECT_TRUE(Shown.startsWith("Cannot create file \"" + Path + "\".")) << Shown.toStdString();
  EXPECT_FALSE(QFile::exists(Path));
}

TEST(Export, WriteErrorEndsTheDocumentAndIsRaised) {
  // On Linux this device opens normally but fails writes with "no space left", so the error arises
  // after creation, unlike in the test above. Other systems lack it, hence the skip.
  if (!QFile::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full";
  const TPeriodData Data = KnownData();
  EXPECT_THROW(WriteExport("/dev/full", efHTML, Exports[0], Data), EReportWriteError);
}

// The window's side: its three actions in an export menu, and the commands behind them.
struct TExportWindow {
  explicit TExportWindow(const TPeriodData &Data)
      : Menu(&Window), acPing(Menu.addAction("Ping Data")), acSpeed(Menu.addAction("Speed Data")),
        acDown(Menu.addAction("Downtime Data")),
        Commands(new TExportCommands(&Window, Data, acPing, acSpeed, acDown, &Menu)) {}
  // Members are built in this order, not in that of the initialiser list: Window must exist before
  // Menu takes it as parent, and the actions before Commands receives them. On destruction Menu
  // goes first and leaves its parent, so Window does not delete it a second time.
  QWidget Window;
  QMenu Menu;
  QAction *acPing, *acSpeed, *acDown;
  TExportCommands *Commands;
};

TEST(ExportCommands, ActionsAreEnabledOnlyWhileTheirDataIsLoaded) {
  TPeriodData Data;
  TExportWindow W(Data);
  // The enabled state is refreshed when the menu is about to show, so the signal has to be sent
  // before the actions are read; after a change in Data alone they would still hold the old state.
  auto Enabled = [&] {
    emit W.Menu.aboutToShow(); // as when the user opens the Export button's menu
    return std::vector<bool>{W.acPing->isEnabled(), W.acSpeed->isEnabled(), W.acDown->isEnabled()};
  };
  EXPECT_EQ(Enabled(), (std::vector<bool>{false, false, false}));
  // Data changes after the window was built, so this also shows that the commands look at the
  // caller's object and not at a copy.
  AddDown(Data, At(3, 5, 14, 7), 300);
  EXPECT_EQ(Enabled(), (std::vector<bool>{false, false, true}));
  AddPing(Data, {2026, 3, 5}, 14, 11, 125, 10, 27, 0);
  AddSpeed(Data, At(3, 4, 8), 1, 2, 3, 4);
  EXPECT_EQ(Enabled(), (std::vector<bool>{true, true, true}));
  Data.Clear();
  EXPECT_EQ(Enabled(), (std::vector<bool>{false, false, false}));
}

TEST(ExportCommands, SaveDialogChoosesFormatExtensionAndConfirmsOverwrite) {
  TLocaleGuard Guard(QLocale(QLocale::English, QLocale::UnitedStates));
  const TPeriodData Data = KnownData();
  TExportWindow W(Data);
  QTemporaryDir Dir;

  // HTML chosen, name typed without an extension: the HTML extension is added.
  TDialogScript Html{"HTML files (*.htm)", Dir.filePath("ping")};
  // Has to come before trigger(), which does not return until the dialog is closed.
  RunDialogScript(Html);
  W.acPing->trigger();
  EXPECT_EQ(Html.DialogTitle, "Ping Data");
  EXPECT_FALSE(Html.Asked);
  EXPECT_EQ(ReadBack({"html", Dir.filePath("ping.htm")})["title"].toString(), "Ping Data");

  // An existing file: declining the question leaves it alone, accepting replaces it.
  const QString Existing = Dir.filePath("down.csv");
  QFile Old(Existing);
  ASSERT_TRUE(Old.open(QIODevice::WriteOnly));
  Old.write("old");
  // Closing flushes the text to disk; the later check for "old" depends on it being there.
  Old.close();
  TDialogScript Decline{"CSV files (*.csv)", Existing, QMessageBox::No};
  RunDialogScript(Decline);
  W.acDown->trigger();
  EXPECT_TRUE(Decline.Asked);
  QFile Check(Existing);
  ASSERT_TRUE(Check.open(QIODevice::ReadOnly));
  EXPECT_EQ(Check.readAll(), "old");
  Check.close();

  TDialogScript Accept{"CSV files (*.csv)", Existing, QMessageBox::Yes};
  RunDialogScript(Accept);
  W.acDown->trigger();
  EXPECT_TRUE(Accept.Asked);
  const QJsonArray Rows = ReadBack({"csv", Existing, ","})["rows"].toArray();
  // Title, headings and the three outages of KnownData. Rows[2] is the earliest one, though it was
  // added second.
  ASSERT_EQ(Rows.size(), 5);
  EXPECT_EQ(Cells(Rows[2]), (QStringList{ShortDateTime(At(3, 3, 2, 15, 30)), "3900"}));
}

} // namespace

namespace {

// A month of one device's data: every hour's ping counters (10-second cycles), a speed
// test every two hours and a few outages, some hours lost entirely.
TPeriodData MonthOfData() {
  // The fixed seed gives the same sequence of numbers on each run. The draws share one generator,
  // so adding or removing one shifts the values of all later samples.
  std::mt19937 Rng(20260301);
  // Both ends are included: Draw(0, 5) gives 0 to 5, so a test for 0 hits about once in six. Hi
  // must not be below Lo.
  auto Draw = [&](int Lo, int Hi) { return Lo + static_cast<int>(Rng() % (Hi - Lo + 1)); };
  TPeriodData Data;
  const QDate First(2026, 3, 1);
  for (QDate Day = First; Day.month() == 3; Day = Day.addDays(1)) {
    for (int Hour = 0; Hour < 24; ++Hour) {
      const bool Outage = Draw(0, 250) == 0;
      const int Lost = Outage ? 360 : (Draw(0, 5) == 0 ? Draw(1, 12) : 0);
      // An hour has 3600 / 10 = 360 cycles, and answered and lost ones add up to that. Count is
      // therefore 0 in an outage and at least 348 otherwise.
      const int Count = 360 - Lost;
      const int Best = Count ? Draw(7, 14) : 2147483647;
      // The random part is added on top of Count * Best so that the mean can't fall below the best
      // ping: with 360 answers and a best of 10 the total lies between 3600 and 6840, a mean of 10
      // to 19.
      AddPing(Data, Day, Hour, Best, Count ? Count * Best + Draw(0, Count * 9) : 0, Count,
              Count > 1 ? Draw(Count, Count * 4) : 0, Lost);
      // A fully lost hour gets a downtime of nearly its whole length, so the two reports agree.
      // Other hours get a short one about once in 41.
      if (Outage)
        AddDown(Data, QDateTime(Day, QTime(Hour, 0, 5)), 3600 - Draw(0, 20));
      else if (Draw(0, 40) == 0)
        AddDown(Data, QDateTime(Day, QTime(Hour, Draw(0, 59), Draw(0, 59))), Draw(10, 900));
      if (Hour % 2 == 0 && !Outage) {
        const int64_t Down = Draw(9000000, 12500000), Up = Draw(1900000, 2600000);
        // The maxima are the averages plus a positive amount, so no sample has a peak below its
        // average.
        AddSpeed(Data, QDateTime(Day, QTime(Hour, Draw(0, 4), Draw(0, 59))), Down, Up,
                 Down + Draw(100000, 900000), Up + Draw(50000, 200000));
      }
    }
  }
  return Data;
}

// Latency under load of a test every two hours, from a generator of its own so that the
// other samples stay as they were.
void AddMonthOfLatency(TPeriodData &Data) {
  std::mt19937 Rng(20260317);
  auto Draw = [&](int Lo, int Hi) { return Lo + static_cast<int>(Rng() % (Hi - Lo + 1)); };
  for (QDate Day(2026, 3, 1); Day.month() == 3; Day = Day.addDays(1))
    for (int Hour = 0; Hour < 24; Hour += 2) {
      TLatencyItem Item;
      Item.Idle = Draw(80, 140) / 10.0;
      // Evening tests, from 18:00, get a longer queue, which spreads the samples over the better
      // and the worse grades.
      const int Queue = Hour >= 18 ? Draw(150, 420) : Draw(20, 120);
      Item.DownP50 = *Item.Idle + Queue * 0.4;
      Item.DownP90 = *Item.Idle + Queue * 0.6;
      Item.UpP50 = *Item.Idle + Queue * 0.7;
      Item.UpP90 = *Item.Idle + Queue;
      // RPM is round trips per minute: 60000 ms divided by the loaded download delay. With an idle
      // of 10 and a queue of 100 that is 60000 / 70 = 857.
      Item.Rpm = static_cast<int>(60000 / (*Item.Idle + Queue * 0.6));
      // UpP90 is idle plus the full queue, the largest delay of the four, so the queue itself is
      // the added delay that is graded: 100 gives a C.
      const double Added = Queue;
      Item.Grade = Added < 60 ? "B" : Added < 200 ? "C" : Added < 400 ? "D" : "F";
      AddLatency(Data, QDateTime(Day, QTime(Hour, Draw(0, 4), Draw(0, 59))), Item);
    }
}

// Writes the exports of a month in every format and reads each back; with
// VTR_SAMPLES_DIR set the files are kept there (docs/samples is made this way).
TEST(ExportSamples, MonthOfDataInEveryFormatReadsBackCompletely) {
  TLocaleGuard Guard(QLocale(QLocale::English, QLocale::UnitedStates));
  TPeriodData Data = MonthOfData();
  AddMonthOfLatency(Data);
  QTemporaryDir Temp;
  // Temp removes its own folder at the end of the test; a folder named by the variable is outside
  // it, so files written there stay.
  const QString Dir = qEnvironmentVariable("VTR_SAMPLES_DIR", Temp.path());
  // The order must match Exports, since both are read with the same index.
  const size_t Counts[] = {Data.PingDict().size(), Data.SpeedDict().size(), Data.DownDict().size(),
                           Data.LatencyDict().size()};
  ASSERT_EQ(Counts[0], 31u * 24);
  for (size_t K = 0; K < std::size(Exports); ++K) {
    const TExport &E = Exports[K];
    const QString Base = Dir + "/" + QString(E.Title).replace(' ', '-').toLower();
    WriteExport(Base + ".csv", efCSV, E, Data);
    WriteExport(Base + ".htm", efHTML, E, Data);
    WriteExport(Base + ".txt", efText, E, Data);
    EXPECT_EQ(ReadBack({"csv", Base + ".csv", ","})["rows"].toArray().size(),
              qsizetype(Counts[K] + 2))
        << E.Title;
    EXPECT_EQ(ReadBack({"html", Base + ".htm"})["rows"].toArray().size(), qsizetype(Counts[K] + 1))
        << E.Title;
    QFile Text(Base + ".txt");
    ASSERT_TRUE(Text.open(QIODevice::ReadOnly));
    // Three lines come on top of the data: title, headings and underline. The last row ends with
    // CRLF too, otherwise the count would be one short.
    EXPECT_EQ(Text.readAll().count("\r\n"), qsizetype(Counts[K] + 3)) << E.Title;
  }
}

// The last extension decides, in either case of letters, so archive.csv.txt is text. With an
// unknown extension or none the chosen format stays, and a dot in a folder name, as in
// /tmp/dir.txt/lul, does not count.
TEST(ExportFileNames, TheTypedExtensionChoosesTheFormat) {
  struct TCase {
    const char *Path;
    TExportFormat Chosen, Expected;
  } Cases[] = {{"/tmp/lul.txt", efCSV, efText},   {"/tmp/a b/lul.TXT", efCSV, efText},
               {"lul.htm", efText, efHTML},       {"lul.html", efCSV, efHTML},
               {"lul.csv", efHTML, efCSV},        {"lul.log", efHTML, efHTML},
               {"lul", efText, efText},           {"/tmp/dir.txt/lul", efCSV, efCSV},
               {"archive.csv.txt", efCSV, efText}};
  for (const TCase &C : Cases)
    EXPECT_EQ(FormatForFileName(C.Path, C.Chosen), C.Expected) << C.Path;
}

// Letters become lower case and a run of other characters becomes one hyphen, so "Home / Büro"
// gives home-büro, while dots stay. A range within one day is written as a single date, a missing
// range is left out, and if nothing remains the name is "export".
TEST(ExportFileNames, TheProposedNameCarriesDeviceTitleAndPeriod) {
  const TPeriodRange Month{QDateTime(QDate(2026, 11, 1), QTime(0, 0)),
                           QDateTime(QDate(2026, 11, 30), QTime(23, 59, 59, 999))};
  const TPeriodRange Day{QDateTime(QDate(2026, 11, 30), QTime(0, 0)),
                         QDateTime(QDate(2026, 11, 30), QTime(0, 0))};
  struct TCase {
    const char *Device, *Title;
    std::optional<TPeriodRange> Range;
    const char *Expected;
  } Cases[] = {
      {"Office", "Ping Data", Month, "office-ping-data-2026-11-01-to-2026-11-30"},
      {"Office", "Speed Data", Day, "office-speed-data-2026-11-30"},
      {"127.0.0.1:7000", "Downtime Data", Day, "127.0.0.1-7000-downtime-data-2026-11-30"},
      {"Home / Büro", "Latency (IPv6)", std::nullopt, "home-büro-latency-ipv6"},
      {"", "Ping Data", Day, "ping-data-2026-11-30"},
      {"", "", std::nullopt, "export"},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(ProposedExportName(QString::fromUtf8(C.Device), C.Title, C.Range),
              QString::fromUtf8(C.Expected))
        << C.Device << " " << C.Title;
}

TEST(ExportCommands, TheDialogProposesTheNameAndFollowsTheFileType) {
  const TPeriodData Data = KnownData();
  TExportWindow W(Data);
  W.Commands->ProposeNames([](const QString &Title) { return "office-" + Title.toLower(); });
  QTemporaryDir Dir;
  QString Proposed, AfterTextType;
  QTimer::singleShot(0, [&] {
    auto *Dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    ASSERT_NE(Dialog, nullptr);
    // Moves the dialog into the temporary folder, so that accepting it writes there and not into
    // the current one.
    Dialog->setDirectory(Dir.path());
    Proposed = QFileInfo(Dialog->selectedFiles().value(0)).fileName();
    // As when the user picks "Text files" in the file type box.
    auto *Types = Dialog->findChild<QComboBox *>("fileTypeCombo");
    ASSERT_NE(Types, nullptr);
    // Setting the index from code does not send the activated signals, which Qt reserves for a
    // choice by the user, so they are sent by hand below. Index 2 is the third file type, text.
    Types->setCurrentIndex(2);
    emit Types->activated(2);
    emit Types->textActivated(Types->currentText());
    AfterTextType = QFileInfo(Dialog->selectedFiles().value(0)).fileName();
    // accept() is protected in QFileDialog but public in QDialog; the cast gets past that, and the
    // virtual call still runs the file dialog's version.
    static_cast<QDialog *>(Dialog)->accept();
  });
  W.acPing->trigger();
  EXPECT_EQ(Proposed, "office-ping data.csv");
  EXPECT_EQ(AfterTextType, "office-ping data.txt");
  QFile Written(Dir.filePath("office-ping data.txt"));
  ASSERT_TRUE(Written.open(QIODevice::ReadOnly));
  EXPECT_TRUE(Written.readAll().startsWith("\xEF\xBB\xBF"
                                           "Ping Data\r\n"));
}

} // namespace
