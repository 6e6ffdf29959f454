#pragma once

#include "GUI.Main.Latency.h"
#include "GUI.Main.Period.h"
#include "Reporting.Base.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QIODevice;
class QMenu;
class QWidget;

// File formats in the order of the save dialog's filter list.
enum TExportFormat { efCSV = 1, efHTML = 2, efText = 3 };

// Writes the rows of one report; Formatted is false for CSV, true for HTML and text.
using TRowWriter = std::function<void(IReportWriter &Writer, bool Formatted)>;

// The row writers: each item in ascending order of its moment, one row per item, the
// moment first as the downtime list shows it (ShortDateTime).
void ExportPingData(IReportWriter &Writer, bool Formatted, const TPingDict &Items);
void ExportSpeedData(IReportWriter &Writer, bool Formatted, const TSpeedDict &Items);
void ExportDowntime(IReportWriter &Writer, bool Formatted, const TDownDict &Items);
// Latency under load of each speed test: idle, loaded download and upload (p50, p90) in
// whole milliseconds, RPM and grade; a value not measured is an empty cell.
void ExportLatencyData(IReportWriter &Writer, bool Formatted, const TLatencyDict &Items);
const QStringList &LatencyHeadings();
// One row per hour: median, p95 and p99 of the round trips and the loss of the echoes.
void ExportPercentileData(IReportWriter &Writer, bool Formatted,
                          const std::vector<TPercentileHour> &Items);
extern const QStringList PercentileHeadings;

std::unique_ptr<IReportWriter> CreateReportWriter(TExportFormat Format, QIODevice &Device);

// Header, one group titled Title with Headings and the rows, footer; the group and the
// document are ended also when a row fails.
void WriteReport(IReportWriter &Writer, const QString &Title, const QStringList &Headings,
                 const TRowWriter &RowWriter, bool Formatted);

// Creates (or replaces) Path and writes the report into it. A file that cannot be
// created throws before anything is written; a failing write throws after the writer
// has ended the row, the group and the document.
void WriteReportFile(const QString &Path, TExportFormat Format, const QString &Title,
                     const QStringList &Headings, const TRowWriter &RowWriter);

// WriteReportFile, with a failure shown in the application's error box.
void ExportToFile(const QString &Path, TExportFormat Format, const QString &Title,
                  const QStringList &Headings, const TRowWriter &RowWriter);

// The format a file name asks for by its extension (.csv; .htm or .html; .txt, in any
// case); Chosen (the dialog's file type) when the extension names none of them.
TExportFormat FormatForFileName(const QString &Path, TExportFormat Chosen);

// A file name without extension for an export of Title about Device over Range, as in
// "office-ping-data-2026-11-01-to-2026-11-30" (one date for a single day); characters a
// file name had better avoid become '-'.
QString ProposedExportName(const QString &Device, const QString &Title,
                           const std::optional<TPeriodRange> &Range);

// Asks for the file (CSV, HTML or text; the overwrite of an existing file confirmed),
// proposing ProposedName with the extension of the file type, then exports to it in the
// format the typed extension names. Nothing happens when the user cancels.
void ExportReport(QWidget *Parent, const QString &Title, const QStringList &Headings,
                  const TRowWriter &RowWriter, const QString &ProposedName = {});

// The export commands behind the main window's actions "Ping Data", "Speed Data",
// "Downtime Data" and, when given, "Latency Under Load" (the window creates and places
// them; a child of the window).
class TExportCommands : public QObject {
public:
  TExportCommands(QWidget *Window, const TPeriodData &Data, QAction *PingData, QAction *SpeedData,
                  QAction *DowntimeData, QMenu *ExportMenu, QAction *LatencyData = nullptr);

  // Enables each action while its data is loaded; runs whenever the export menu opens
  // and may be called whenever the period data changed.
  void UpdateActions();
  void acExportPingDataUpdate();
  void acExportSpeedDataUpdate();
  void acExportDowntimeDataUpdate();
  void acExportPingDataExecute();
  void acExportSpeedDataExecute();
  void acExportDowntimeDataExecute();
  void acExportLatencyDataExecute();
  // The percentile export of the banded chart's hours; Title names the report (the
  // action's caption with the chosen scope).
  void AddPercentileExport(QAction *Action, const TPercentileData &Data,
                           std::function<QString()> Title);
  // The file name the save dialog proposes for a report title (without extension).
  void ProposeNames(std::function<QString(const QString &Title)> Name) { FName = std::move(Name); }

private:
  void Export(const QString &Title, const QStringList &Headings, const TRowWriter &RowWriter);

  QWidget *FWindow;
  const TPeriodData &FData;
  QAction *acExportPingData;
  QAction *acExportSpeedData;
  QAction *acExportDowntimeData;
  QAction *acExportLatencyData;
  QAction *acExportPercentileData = nullptr;
  const TPercentileData *FPercentiles = nullptr;
  std::function<QString()> FPercentileTitle;
  std::function<QString(const QString &Title)> FName;
};
