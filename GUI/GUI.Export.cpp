/*
 * Turns ping, speed, downtime, latency and percentile records into CSV, HTML or text reports and
 * runs the menu commands that save them. A command passes a title, headings and a row-writing
 * callback to ExportReport, which asks for a path and settles the format; ExportToFile then opens
 * the file, picks the writer and lets WriteReport frame the callback's rows. The callback runs
 * after the dialog is accepted, so it reads the data as it stands at that moment. The filter list,
 * the suffix list and TExportFormat must keep the same order, because positions are converted into
 * one another by adding or subtracting 1.
 */
#include "GUI.Export.h"

#include "Common.Formatter.h"
#include "Common.Types.h"
#include "GUI.Main.Charts.h"
#include "GUI.Types.h"
#include "Reporting.CSV.h"
#include "Reporting.HTML.h"
#include "Reporting.TXT.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLocale>
#include <QMenu>
#include <QWidget>
#include <algorithm>
#include <cassert>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace {

const QStringList ExportFilters = {QStringLiteral("CSV files (*.csv)"),
                                   QStringLiteral("HTML files (*.htm)"),
                                   QStringLiteral("Text files (*.txt)")};
// Parallel to ExportFilters and indexed with the format minus 1: efHTML (2) gives entry 1, "htm".
// The entries carry no dot, which is the form QFileInfo::suffix returns and FollowFilter compares
// with.
const QStringList ExportSuffixes = {QStringLiteral("csv"), QStringLiteral("htm"),
                                    QStringLiteral("txt")};

// The items of a dictionary in ascending order of their moment.
template <typename TItem, typename TMoment>
std::vector<const TItem *> SortedItems(const std::map<int, std::unique_ptr<TItem>> &Dict,
                                       TMoment Moment) {
  // Holds pointers into the dictionary, so the result is usable only while the dictionary lives
  // and none of its items is removed.
  std::vector<const TItem *> Items;
  for (const auto &[Key, Item] : Dict)
    Items.push_back(Item.get());
  // The map is walked in ascending key order and the sort is stable, so items with the same moment
  // stay in key order and repeated exports give the same rows.
  std::stable_sort(Items.begin(), Items.end(),
                   [&](const TItem *A, const TItem *B) { return Moment(*A) < Moment(*B); });
  return Items;
}

// One row: the moment first, then the values; the row is ended also when a value fails.
template <typename TValues>
void WriteRow(IReportWriter &Writer, const QDateTime &Moment, TValues &&Values) {
  // Stands outside RunThen: if the row cannot be started, EndRow is not called for it.
  Writer.NewRow();
  RunThen(
      [&] {
        Writer.AddValue(ShortDateTime(Moment));
        Values();
      },
      [&] { Writer.EndRow(); });
}

QString Milliseconds(int64_t Value) {
  return QString::number(Value) + QStringLiteral("ms");
}

// Whole milliseconds, ties to even (the default rounding mode).
int64_t RoundTiesToEven(double Value) {
  // 2.5 becomes 2 and 3.5 becomes 4, so halves do not push a column of averages upwards.
  return static_cast<int64_t>(std::nearbyint(Value));
}

// "%.2f" with the locale's decimal point; a percentage never needs a group separator.
QString TwoDecimals(double Value) {
  // A default-constructed QLocale is the application's default locale; where that uses a decimal
  // comma, 1.5 becomes "1,50".
  QLocale Locale;
  Locale.setNumberOptions(QLocale::OmitGroupSeparator);
  return Locale.toString(Value, 'f', 2);
}

// Bit rate text, empty for 0. A negative rate (never stored by the agent) is shown as
// missing rather than as a huge unsigned number.
QString RateText(int64_t BytesPerSecond) {
  return QString::fromStdString(
      Formatter->FormatRate(static_cast<uint64_t>(std::max<int64_t>(BytesPerSecond, 0)), 0));
}

// A save dialog whose default extension follows the chosen file type, so that a name
// typed without one gets the extension of the format that is written.
class TExportFileDialog : public QFileDialog {
public:
  // Filter and default suffix both start at position 0, CSV, which is also the extension
  // ExportReport appends to the proposed name.
  TExportFileDialog(QWidget *Parent, const QString &Title) : QFileDialog(Parent, Title) {
    setAcceptMode(QFileDialog::AcceptSave);
    setFileMode(QFileDialog::AnyFile);
    setNameFilters(ExportFilters);
    selectNameFilter(ExportFilters.front());
    setDefaultSuffix(ExportSuffixes.front());
    connect(this, &QFileDialog::filterSelected, this, [this](const QString &) { FollowFilter(); });
  }

  // The position of the selected filter plus 1 is the format: the text filter at index 2 gives 3,
  // efText. A filter that is not in the list (-1) counts as 1, efCSV, so the result minus 1 is a
  // valid index into ExportSuffixes.
  TExportFormat Format() const {
    const qsizetype Index = ExportFilters.indexOf(selectedNameFilter());
    return static_cast<TExportFormat>(Index < 0 ? 1 : static_cast<int>(Index) + 1);
  }

  // Sets the suffix from the current filter once more before the base class takes the name, so the
  // extension is right even if no filterSelected signal came before.
  void accept() override {
    setDefaultSuffix(ExportSuffixes[Format() - 1]);
    QFileDialog::accept();
  }

private:
  // A name that carries one of the export extensions takes that of the new file type, so
  // that the proposed name and the file type agree until the user types another extension.
  void FollowFilter() {
    const QString Suffix = ExportSuffixes[Format() - 1];
    setDefaultSuffix(Suffix);
    const QStringList Files = selectedFiles();
    if (Files.isEmpty())
      return;
    const QFileInfo Info(Files.front());
    // 0 is no real format; passed as the fallback, it comes back exactly when the extension is
    // none of the export ones. Such a name, say "ping.data", is left as typed, while "ping.csv"
    // becomes "ping.htm" when the HTML filter is chosen.
    if (Info.fileName().isEmpty() || FormatForFileName(Info.fileName(), TExportFormat(0)) == 0 ||
        Info.suffix() == Suffix)
      return;
    selectFile(Info.completeBaseName() + "." + Suffix);
  }
};

} // namespace

// The four values after the moment must stay in the order of the headings in
// acExportPingDataExecute. A mean of 12.5 is written as "12ms" when formatted and as the number 12
// otherwise.
void ExportPingData(IReportWriter &Writer, bool Formatted, const TPingDict &Items) {
  for (const TPingItem *Item :
       SortedItems(Items, [](const TPingItem &I) { return I.GetTimeStamp(); })) {
    WriteRow(Writer, Item->GetTimeStamp(), [&] {
      const int64_t MeanPing = RoundTiesToEven(Item->GetMeanPing());
      const int64_t MeanDiff = RoundTiesToEven(Item->GetMeanDiff());
      if (Formatted) {
        Writer.AddValue(Milliseconds(Item->PingBest));
        Writer.AddValue(Milliseconds(MeanPing));
        Writer.AddValue(Milliseconds(MeanDiff));
        Writer.AddValue(TwoDecimals(Item->GetLoss()) + u'%');
        return;
      }
      Writer.AddValue(int32_t(Item->PingBest));
      Writer.AddValue(MeanPing);
      Writer.AddValue(MeanDiff);
      // The loss is passed as text in both branches, which keeps its two decimals; only the
      // percent sign depends on Formatted.
      Writer.AddValue(TwoDecimals(Item->GetLoss()));
    });
  }
}

void ExportSpeedData(IReportWriter &Writer, bool Formatted, const TSpeedDict &Items) {
  for (const TSpeedItem *Item :
       SortedItems(Items, [](const TSpeedItem &I) { return I.TimeStamp; })) {
    WriteRow(Writer, Item->TimeStamp, [&] {
      // Averages come before maxima and In before Out, matching the download and upload headings
      // in acExportSpeedDataExecute.
      for (int64_t Rate : {Item->AvgIn, Item->AvgOut, Item->MaxIn, Item->MaxOut}) {
        // A rate of 0 is an empty cell when formatted, but the number 0 in the raw form, which
        // also passes a negative rate through unchanged.
        if (Formatted)
          Writer.AddValue(RateText(Rate));
        else
          Writer.AddValue(Rate);
      }
    });
  }
}

// Moment() serves both as the sort key and as the first column, so the rows appear in the order of
// the dates they show. The raw form writes the stored duration as a number instead of a text.
void ExportDowntime(IReportWriter &Writer, bool Formatted, const TDownDict &Items) {
  for (const TDownItem *Item : SortedItems(Items, [](const TDownItem &I) { return I.Moment(); })) {
    WriteRow(Writer, Item->Moment(), [&] {
      if (Formatted)
        Writer.AddValue(QString::fromStdString(DurationText(Item->Duration)));
      else
        Writer.AddValue(int32_t(Item->Duration));
    });
  }
}

// Built on the first call and then shared, so callers may keep the reference. The eight headings
// match the moment, five latencies, RPM and grade of a row in ExportLatencyData.
const QStringList &LatencyHeadings() {
  static const QStringList Headings = {"Date/Time",
                                       "Idle",
                                       "Loaded Download p50",
                                       "Loaded Download p90",
                                       "Loaded Upload p50",
                                       "Loaded Upload p90",
                                       "RPM",
                                       "Grade"};
  return Headings;
}

void ExportLatencyData(IReportWriter &Writer, bool Formatted, const TLatencyDict &Items) {
  for (const TLatencyItem *Item :
       SortedItems(Items, [](const TLatencyItem &I) { return I.TimeStamp; })) {
    WriteRow(Writer, Item->TimeStamp, [&] {
      // An optional without a value still writes a cell, because skipping it would move the later
      // values under the wrong headings. A measured 0.0 is a value and is written as 0.
      for (const std::optional<double> &Ms :
           {Item->Idle, Item->LoadedDownP50(), Item->LoadedDownP90(), Item->LoadedUpP50(),
            Item->LoadedUpP90()}) {
        if (!Ms)
          Writer.AddValue(QString());
        else if (Formatted)
          Writer.AddValue(Milliseconds(RoundTiesToEven(*Ms)));
        else
          Writer.AddValue(RoundTiesToEven(*Ms));
      }
      // Here 0 or less stands for "not measured", since Rpm is tested as a plain number and not as
      // an optional.
      if (Item->Rpm > 0)
        Writer.AddValue(int32_t(Item->Rpm));
      else
        Writer.AddValue(QString());
      Writer.AddValue(QString::fromStdString(Item->Grade));
    });
  }
}

// The extern declaration in the header gives this list external linkage; a const at namespace
// scope would otherwise be visible in this file alone.
const QStringList PercentileHeadings = {"Date/Time", "Median", "p95", "p99", "Loss"};

void ExportPercentileData(IReportWriter &Writer, bool Formatted,
                          const std::vector<TPercentileHour> &Items) {
  // Sorts pointers and leaves the caller's vector as it is; they point at its elements, so the
  // vector must not change while the rows are written.
  std::vector<const TPercentileHour *> Sorted;
  for (const TPercentileHour &Item : Items)
    Sorted.push_back(&Item);
  std::stable_sort(Sorted.begin(), Sorted.end(),
                   [](const TPercentileHour *A, const TPercentileHour *B) {
                     // Compares the day first and the hour only for equal days: hour 23 of one day
                     // comes before hour 0 of the next.
                     return std::tie(A->Day, A->Hour) < std::tie(B->Day, B->Hour);
                   });
  for (const TPercentileHour *Item : Sorted) {
    WriteRow(Writer, Item->GetTimeStamp(), [&] {
      // An hour without answers has no round trips: its cells stay empty.
      const bool Answers = Item->Answered > 0;
      for (int Value : {Item->P50, Item->P95, Item->P99}) {
        if (!Answers)
          Writer.AddValue(QString());
        else if (Formatted)
          Writer.AddValue(Milliseconds(Value));
        else
          Writer.AddValue(int32_t(Value));
      }
      // Written also for an hour without answers, where the loss is the one figure that still says
      // something.
      Writer.AddValue(TwoDecimals(Item->GetLoss()) + (Formatted ? "%" : ""));
    });
  }
}

std::unique_ptr<IReportWriter> CreateReportWriter(TExportFormat Format, QIODevice &Device) {
  // Without a default label the compiler can warn when a format is added to the enum but not here.
  switch (Format) {
  case efCSV:
    return std::make_unique<TCSVReportWriter>(Device);
  case efHTML:
    return std::make_unique<THTMLReportWriter>(Device);
  case efText:
    return std::make_unique<TTextReportWriter>(Device);
  }
  assert(false && "GUI.Export: unknown export format");
  return nullptr;
}

void WriteReport(IReportWriter &Writer, const QString &Title, const QStringList &Headings,
                 const TRowWriter &RowWriter, bool Formatted) {
  Writer.WriteHeader();
  // Clean-up runs from the inside out: EndGroup, then WriteFooter. If NewGroup itself fails, the
  // footer is still written but EndGroup is not called, because no group was opened; if
  // WriteHeader fails, neither runs.
  RunThen(
      [&] {
        Writer.NewGroup(Title);
        RunThen(
            [&] {
              Writer.AddHeadings(Headings);
              RowWriter(Writer, Formatted);
            },
            [&] { Writer.EndGroup(); });
      },
      [&] { Writer.WriteFooter(); });
}

void WriteReportFile(const QString &Path, TExportFormat Format, const QString &Title,
                     const QStringList &Headings, const TRowWriter &RowWriter) {
  // Shared state outside this function: it is set before the writer is created and still holds
  // this title after the export.
  ReportTitle = Title;
  QFile File(Path);
  // Once the open succeeds, the old contents are gone. The message uses ::Format because the
  // parameter named Format hides the function.
  if (!File.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error(::Format("Cannot create file \"%s\". %s",
                                      qPrintable(QDir::toNativeSeparators(Path)),
                                      qPrintable(File.errorString())));
  {
    // The inner block makes the writer go before File, which it writes to, and before the flush
    // below, so that its last output is included in the error check.
    std::unique_ptr<IReportWriter> Writer = CreateReportWriter(Format, File);
    WriteReport(*Writer, Title, Headings, RowWriter, Format != efCSV);
  } // releasing the writer writes what is left (closing HTML tags)
  // QFile buffers its output, so a full disk may show only now. The check comes before close(),
  // which returns no result.
  if (!File.flush() || File.error() != QFileDevice::NoError)
    throw EReportWriteError(File.errorString().toStdString());
  File.close();
}

void ExportToFile(const QString &Path, TExportFormat Format, const QString &Title,
                  const QStringList &Headings, const TRowWriter &RowWriter) {
  // Exceptions derived from std::exception end here, so the caller is not told whether the file
  // was written.
  try {
    WriteReportFile(Path, Format, Title, Headings, RowWriter);
  } catch (const std::exception &E) {
    TDialogMessage::Error(QString::fromStdString(E.what()));
  }
}

// Looks only at what follows the last dot: "report.csv.txt" is text. Chosen is returned unchecked,
// which lets FollowFilter pass 0 to ask whether the extension is a known one.
TExportFormat FormatForFileName(const QString &Path, TExportFormat Chosen) {
  const QString Suffix = QFileInfo(Path).suffix().toLower();
  if (Suffix == "csv")
    return efCSV;
  if (Suffix == "htm" || Suffix == "html")
    return efHTML;
  if (Suffix == "txt")
    return efText;
  return Chosen;
}

// "Office PC:8080" with the title "Ping Data" and the single day 2026-11-01 gives
// "office-pc-8080-ping-data-2026-11-01".
QString ProposedExportName(const QString &Device, const QString &Title,
                           const std::optional<TPeriodRange> &Range) {
  QStringList Parts;
  // Blank parts are dropped before joining, so an empty device name leaves no separator at the
  // front.
  for (const QString &Part : {Device, Title})
    if (!Part.trimmed().isEmpty())
      Parts << Part.trimmed().toLower();
  if (Range) {
    const QDate Lo = Range->DateLo.date(), Hi = Range->DateHi.date();
    Parts << Lo.toString(Qt::ISODate);
    if (Hi != Lo)
      Parts << "to" << Hi.toString(Qt::ISODate);
  }
  // Letters, digits, '.' and '_' stay; runs of anything else (spaces, ':' of a port, '/')
  // become one '-'.
  QString Name;
  // A '-' in the text takes the same path as other replaced characters, so "a - b" becomes "a-b"
  // and the joining dashes do not double.
  for (QChar C : Parts.join('-')) {
    const bool Keep = C.isLetterOrNumber() || C == '.' || C == '_';
    if (Keep)
      Name += C;
    else if (!Name.endsWith('-'))
      Name += '-';
  }
  // Trailing dots go as well as dashes, because the caller appends "." and the extension. A name
  // made of nothing else ends up empty and becomes "export".
  while (Name.endsWith('-') || Name.endsWith('.'))
    Name.chop(1);
  return Name.isEmpty() ? QStringLiteral("export") : Name;
}

void ExportReport(QWidget *Parent, const QString &Title, const QStringList &Headings,
                  const TRowWriter &RowWriter, const QString &ProposedName) {
  TExportFileDialog Dialog(Parent, Title);
  if (!ProposedName.isEmpty())
    Dialog.selectFile(ProposedName + "." + ExportSuffixes.front());
  if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty())
    return;
  const QString Path = Dialog.selectedFiles().front();
  // The extension in the final name wins over the selected filter: "a.csv" saved under the text
  // filter is written as CSV.
  ExportToFile(Path, FormatForFileName(Path, Dialog.Format()), Title, Headings, RowWriter);
}

void TExportCommands::Export(const QString &Title, const QStringList &Headings,
                             const TRowWriter &RowWriter) {
  // Without a naming function from ProposeNames the proposal is empty, and the dialog opens with
  // no file name filled in.
  ExportReport(FWindow, Title, Headings, RowWriter, FName ? FName(Title) : QString());
}

// Window becomes the QObject parent and so deletes this object. Data is held by reference and must
// outlive it. LatencyData and ExportMenu may be null; the other three actions are used
// unconditionally and must exist.
TExportCommands::TExportCommands(QWidget *Window, const TPeriodData &Data, QAction *PingData,
                                 QAction *SpeedData, QAction *DowntimeData, QMenu *ExportMenu,
                                 QAction *LatencyData)
    : QObject(Window), FWindow(Window), FData(Data), acExportPingData(PingData),
      acExportSpeedData(SpeedData), acExportDowntimeData(DowntimeData),
      acExportLatencyData(LatencyData) {
  if (acExportLatencyData)
    connect(acExportLatencyData, &QAction::triggered, this,
            [this] { acExportLatencyDataExecute(); });
  connect(acExportPingData, &QAction::triggered, this, [this] { acExportPingDataExecute(); });
  connect(acExportSpeedData, &QAction::triggered, this, [this] { acExportSpeedDataExecute(); });
  connect(acExportDowntimeData, &QAction::triggered, this,
          [this] { acExportDowntimeDataExecute(); });
  if (ExportMenu)
    connect(ExportMenu, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
  // Sets the enabled states once now, since the menu signal comes only when the menu is about to
  // open and there may be no menu.
  UpdateActions();
}

void TExportCommands::UpdateActions() {
  acExportPingDataUpdate();
  acExportSpeedDataUpdate();
  acExportDowntimeDataUpdate();
  if (acExportLatencyData)
    acExportLatencyData->setEnabled(!FData.LatencyDict().empty());
  // AddPercentileExport sets the action and FPercentiles together, so testing the action also
  // covers the pointer.
  if (acExportPercentileData)
    acExportPercentileData->setEnabled(!FPercentiles->Hours.empty());
}

// Action must not be null, and Data is kept as a pointer, so it must live as long as the action
// can be triggered.
void TExportCommands::AddPercentileExport(QAction *Action, const TPercentileData &Data,
                                          std::function<QString()> Title) {
  acExportPercentileData = Action;
  FPercentiles = &Data;
  FPercentileTitle = std::move(Title);
  // Title and hours are read when the action is triggered, not now, so the report follows a scope
  // or data changed in the meantime.
  connect(Action, &QAction::triggered, this, [this] {
    Export(FPercentileTitle(), PercentileHeadings,
           [this](IReportWriter &W, bool F) { ExportPercentileData(W, F, FPercentiles->Hours); });
  });
  UpdateActions();
}

void TExportCommands::acExportPingDataUpdate() {
  acExportPingData->setEnabled(!FData.PingDict().empty());
}

void TExportCommands::acExportSpeedDataUpdate() {
  acExportSpeedData->setEnabled(!FData.SpeedDict().empty());
}

void TExportCommands::acExportDowntimeDataUpdate() {
  acExportDowntimeData->setEnabled(!FData.DownDict().empty());
}

void TExportCommands::acExportPingDataExecute() {
  // The caption becomes the report title, the dialog title and, through FName, part of the
  // proposed file name.
  Export(
      acExportPingData->text(), {"Date/Time", "Best Ping", "Avg Ping", "Avg Jitter", "Loss"},
      [this](IReportWriter &W, bool Formatted) { ExportPingData(W, Formatted, FData.PingDict()); });
}

void TExportCommands::acExportSpeedDataExecute() {
  Export(acExportSpeedData->text(),
         {"Date/Time", "Avg Download", "Avg Upload", "Max Download", "Max Upload"},
         [this](IReportWriter &W, bool Formatted) {
           ExportSpeedData(W, Formatted, FData.SpeedDict());
         });
}

void TExportCommands::acExportDowntimeDataExecute() {
  Export(
      acExportDowntimeData->text(), {"Date/Time", "Duration"},
      [this](IReportWriter &W, bool Formatted) { ExportDowntime(W, Formatted, FData.DownDict()); });
}

void TExportCommands::acExportLatencyDataExecute() {
  // Connected only when the window supplied a latency action, so the pointer is valid here.
  Export(acExportLatencyData->text(), LatencyHeadings(), [this](IReportWriter &W, bool Formatted) {
    ExportLatencyData(W, Formatted, FData.LatencyDict());
  });
}
