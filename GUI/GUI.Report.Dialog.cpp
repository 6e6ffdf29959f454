/*
 * Lets the user edit a device's contract and order its provider report. TProviderReportCommands
 * opens the dialogs for the selected device, stores a changed contract and passes the chosen days
 * and file to RequestProviderReport. That function queues the commands on the device, whose
 * callbacks fill one shared job; the period data are asked for last because their answer computes
 * and writes the report. Both dialogs read their edits through the same checks when validating and
 * when storing.
 */
#include "GUI.Report.Dialog.h"

#include "GUI.Report.Writer.h"
#include "GUI.TreeData.h"
#include "GUI.Types.h"

#include <QAction>
#include <QDateEdit>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QVBoxLayout>
#include <memory>

namespace {

// Indexed like SpeedParts and the arrays of edits: the same K means the same speed in all of them.
const char *const SpeedNames[3] = {"maximum", "normally available", "minimum"};

std::optional<double> TContractSpeeds::*const SpeedParts[3] = {
    &TContractSpeeds::Max, &TContractSpeeds::Normal, &TContractSpeeds::Min};

QLineEdit *NewSpeedEdit(QWidget *Parent, const QString &Name) {
  auto *Edit = new QLineEdit(Parent);
  Edit->setObjectName(Name);
  Edit->setAlignment(Qt::AlignRight);
  Edit->setPlaceholderText(QStringLiteral("Mbit/s"));
  Edit->setMaximumWidth(90);
  return Edit;
}

// Reads the three boxes of one direction. An empty box leaves its speed unknown, and a fault is
// raised on an edit so that the dialog can point at it.
TContractSpeeds ReadSpeeds(QLineEdit *const (&Edits)[3], const char *Direction) {
  TContractSpeeds Speeds;
  for (int K = 0; K < 3; ++K) {
    const QString Text = Edits[K]->text().trimmed();
    if (Text.isEmpty())
      continue;
    try {
      // One number per box: a slash would be read as further speeds.
      if (Text.contains('/'))
        throw std::invalid_argument("");
      // A text with a single number parses as the maximum, whichever box it came from. The value
      // is therefore taken from Max and put into the part that belongs to box K.
      Speeds.*SpeedParts[K] = ParseContractSpeeds(Text.toStdString()).Max;
    } catch (const std::invalid_argument &) {
      // Replaces the parser's message, which would call each box "maximum". That is also why the
      // exception thrown for a slash can carry an empty text.
      RaiseInputError(Edits[K], Format("the %s %s speed must be a number of Mbit/s above 0",
                                       Direction, SpeedNames[K]));
    }
  }
  try {
    // The order can be checked only now, because each box was parsed alone and without knowledge
    // of the other two.
    CheckContractSpeeds(Speeds);
  } catch (const std::invalid_argument &E) {
    // The order concerns several boxes but the error needs one edit, so the minimum's box is used
    // even when the normal speed is above the maximum.
    RaiseInputError(Edits[2], std::string(Direction) + ": " + E.what());
  }
  return Speeds;
}

// Collects the two answers of one report; the device runs its commands in order.
struct TReportJob {
  TReportRequest Request;
  QString Path;
  std::function<void(const QString &)> Done;
  // Filled piece by piece, one answer at a time, and complete when the period data have been read.
  TReportSource Source;
  std::vector<std::unique_ptr<TLatencyItem>> Latencies; // until the period data arrive
};

} // namespace

TfmContract::TfmContract(QWidget *Owner) : TfmBaseDialogInput(Owner) {
  setObjectName(QStringLiteral("fmContract"));
  setWindowTitle(QStringLiteral("Contract"));
  gbContract = new QGroupBox(QStringLiteral("What the provider sold (Mbit/s)"), ClientArea());
  leProvider = new QLineEdit(gbContract);
  leProvider->setObjectName(QStringLiteral("leProvider"));
  auto *Grid = new QGridLayout(gbContract);
  Grid->addWidget(new QLabel(QStringLiteral("Provider"), gbContract), 0, 0);
  Grid->addWidget(leProvider, 0, 1, 1, 3);
  const QString Headings[3] = {"Maximum", "Normally available", "Minimum"};
  // Column 0 holds the row labels, so speed K sits in column K + 1, with download in row 2 and
  // upload in row 3.
  for (int K = 0; K < 3; ++K) {
    Grid->addWidget(new QLabel(Headings[K], gbContract), 1, K + 1, Qt::AlignRight);
    leDown[K] = NewSpeedEdit(gbContract, QString("leDown%1").arg(K));
    leUp[K] = NewSpeedEdit(gbContract, QString("leUp%1").arg(K));
    Grid->addWidget(leDown[K], 2, K + 1);
    Grid->addWidget(leUp[K], 3, K + 1);
  }
  Grid->addWidget(new QLabel(QStringLiteral("Download"), gbContract), 2, 0);
  Grid->addWidget(new QLabel(QStringLiteral("Upload"), gbContract), 3, 0);
  // TfmProviderReport casts this layout to QVBoxLayout to insert its own group, so the type must
  // stay the same.
  auto *Client = new QVBoxLayout(ClientArea());
  Client->setContentsMargins(0, 0, 0, 0);
  Client->addWidget(gbContract);
}

void TfmContract::LoadContract(const TProviderContract &Contract) {
  leProvider->setText(QString::fromStdString(Contract.Provider));
  for (int K = 0; K < 3; ++K) {
    auto Text = [&](const TContractSpeeds &S) {
      // An unknown speed shows as an empty box, which ReadSpeeds turns back into an unknown speed.
      const std::optional<double> &V = S.*SpeedParts[K];
      return V ? QString::fromStdString(ContractSpeedText(*V)) : QString();
    };
    leDown[K]->setText(Text(Contract.Down));
    leUp[K]->setText(Text(Contract.Up));
  }
}

TProviderContract TfmContract::StoreContract() const {
  // The parts of a braced list are evaluated from left to right, so a fault in the download speeds
  // is raised before one in the upload speeds.
  return {leProvider->text().trimmed().toStdString(), ReadSpeeds(leDown, "download"),
          ReadSpeeds(leUp, "upload")};
}

void TfmContract::ValidateInput() {
  // Only the exceptions matter here; the values are dropped and read again once the dialog is
  // accepted.
  StoreContract();
}

TfmProviderReport::TfmProviderReport(QWidget *Owner) : TfmContract(Owner) {
  setObjectName(QStringLiteral("fmProviderReport"));
  setWindowTitle(QStringLiteral("Provider report"));
  gbPeriod = new QGroupBox(QStringLiteral("Days"), ClientArea());
  deFrom = new QDateEdit(gbPeriod);
  deTo = new QDateEdit(gbPeriod);
  for (QDateEdit *Edit : {deFrom, deTo}) {
    Edit->setCalendarPopup(true);
    Edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  }
  auto *Row = new QHBoxLayout(gbPeriod);
  Row->addWidget(new QLabel(QStringLiteral("From"), gbPeriod));
  Row->addWidget(deFrom);
  Row->addWidget(new QLabel(QStringLiteral("to"), gbPeriod));
  Row->addWidget(deTo);
  Row->addStretch();
  // Position 0 puts the days above the contract group, which the base constructor has already
  // added.
  static_cast<QVBoxLayout *>(ClientArea()->layout())->insertWidget(0, gbPeriod);
}

void TfmProviderReport::ValidateInput() {
  // The contract is checked first, so its fault is shown before one in the days. Equal days are
  // allowed.
  TfmContract::ValidateInput();
  if (deTo->date() < deFrom->date())
    RaiseInputError(deTo, "the last day is before the first day");
}

void RequestProviderReport(TNodeDevice *Device, const TReportRequest &Request, const QString &Path,
                           std::function<void(const QString &)> Done) {
  // Each callback holds the job, which keeps it alive after this function has returned. Request
  // and path are copied into it, so the caller's variables may go out of scope meanwhile.
  auto Job = std::make_shared<TReportJob>(TReportJob{Request, Path, std::move(Done), {}, {}});
  Device->PostCommand(XmlSessionSetup, {}, TCommandTag(),
                      [Job](TNodeDevice *D, TCommandReader &Reader, const TCommandTag &) {
                        Job->Source.Agent = ReadAgentFacts(Reader);
                        // Set after ReadAgentFacts, whose result replaces the whole of Agent and
                        // would wipe a host stored earlier.
                        Job->Source.Agent.Host = D->Host();
                      },
                      {});
  // Both days go out as local midnight, the upper bound being the last day itself.
  const TCommandValues Days = {
      TCommandValue::Date(FromQDateTime(QDateTime(Request.From, QTime(0, 0)))),
      TCommandValue::Date(FromQDateTime(QDateTime(Request.To, QTime(0, 0))))};
  // Before the period data, whose answer writes the report: an agent without one of these
  // commands answers nothing there, and the report is written all the same.
  if (Device->Supports(XmlGetResponsiveness))
    Device->PostCommand(
        XmlGetResponsiveness, {"date-lo", "date-hi"}, TCommandTag(),
        [Job](TNodeDevice *, TCommandReader &Reader, const TCommandTag &) {
          // Kept aside because the period answer, which comes later, assigns Items as a whole and
          // would discard latencies stored there.
          Job->Latencies = ReadLatencyItems(Reader);
        },
        Days);
  if (Device->Supports(XmlGetPingSchedule))
    Device->PostCommand(
        XmlGetPingSchedule, {"date-lo", "date-hi"}, TCommandTag(),
        [Job](TNodeDevice *, TCommandReader &Reader, const TCommandTag &) {
          Job->Source.Schedule = ReadPingSchedule(Reader);
        },
        Days);
  if (Device->Supports(XmlGetOutages))
    Device->PostCommand(
        XmlGetOutages, {"date-lo", "date-hi"}, TCommandTag(),
        [Job](TNodeDevice *, TCommandReader &Reader, const TCommandTag &) {
          TOutageData Data = ReadOutageData(Reader);
          Job->Source.Outages = std::move(Data.Outages);
          Job->Source.LossHours = std::move(Data.Hours);
        },
        Days);
  Device->PostCommand(
      XmlGetPeriodData, {"date-lo", "date-hi"}, TCommandTag(),
      [Job](TNodeDevice *, TCommandReader &Reader, const TCommandTag &) {
        Job->Source.Items = ReadPeriodItems(Reader);
        // Completes Items before the figures are computed; without this step the report would lack
        // the grade drawn from the latency tests.
        Job->Source.Items.Latencies = std::move(Job->Latencies);
        // A failing file is the user's problem to solve, not the connection's.
        try {
          WriteProviderReportFile(Job->Path, ComputeProviderFigures(Job->Request, Job->Source),
                                  QDateTime::currentDateTime());
        } catch (const std::exception &E) {
          // Leaves right after reporting the error, so that Done runs once and not a second time
          // as a success.
          Job->Done(QString::fromStdString(E.what()));
          return;
        }
        Job->Done({});
      },
      Days);
}

TProviderReportCommands::TProviderReportCommands(QWidget *Window, TProviderReportHooks Hooks,
                                                 QAction *ProviderReport, QAction *Contract,
                                                 QMenu *ExportMenu, QMenu *DeviceMenu)
    : QObject(Window), FWindow(Window), FHooks(std::move(Hooks)), acProviderReport(ProviderReport),
      acContract(Contract) {
  // Passing this as the context drops the connections when the object is destroyed, so the lambdas
  // cannot run on a dead object.
  connect(acProviderReport, &QAction::triggered, this, [this] { acProviderReportExecute(); });
  connect(acContract, &QAction::triggered, this, [this] { acContractExecute(); });
  for (QMenu *Menu : {ExportMenu, DeviceMenu})
    if (Menu)
      connect(Menu, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
  // The window's table does not exist yet: the menus update the actions when they open.
  acProviderReport->setEnabled(false);
  acContract->setEnabled(false);
}

void TProviderReportCommands::UpdateActions() {
  TNodeDevice *Device = SelectedDevice();
  // The report needs a device that can answer commands. The contract is kept by the console, so it
  // can be edited in whatever state the device is.
  acProviderReport->setEnabled(Device && Device->State() == dsReady);
  acContract->setEnabled(Device != nullptr);
}

void TProviderReportCommands::acContractExecute() {
  TNodeDevice *Device = SelectedDevice();
  // The action was enabled when a menu last opened and the selection may have changed since, so it
  // is checked again.
  if (!Device)
    return;
  TfmContract Dialog(FWindow);
  Dialog.setWindowTitle(QString::fromStdString(Device->ToString()) + " Contract");
  Dialog.LoadContract(Device->Contract());
  if (Dialog.exec() != QDialog::Accepted)
    return;
  // Set on the device first, then saved, so that the settings are written with the new contract.
  Device->SetContract(Dialog.StoreContract());
  FHooks.SaveSettings();
}

void TProviderReportCommands::acProviderReportExecute() {
  TNodeDevice *Device = SelectedDevice();
  if (!Device || Device->State() != dsReady)
    return;
  TfmProviderReport Dialog(FWindow);
  Dialog.setWindowTitle(QString::fromStdString(Device->ToString()) + " Provider report");
  Dialog.LoadContract(Device->Contract());
  const QDate Today = QDate::currentDate();
  const std::optional<TPeriodRange> Range = FHooks.PeriodRange();
  // Without a period chosen in the window the report covers thirty days: today and the 29 days
  // before it.
  Dialog.deFrom->setDate(Range ? Range->DateLo.date() : Today.addDays(-29));
  // A chosen period may reach into the future, so its end is cut to today.
  Dialog.deTo->setDate(Range ? std::min(Range->DateHi.date(), Today) : Today);
  if (Dialog.exec() != QDialog::Accepted)
    return;
  TReportRequest Request{Dialog.deFrom->date(), Dialog.deTo->date(), Dialog.StoreContract()};
  // The settings are written only when the contract was really changed. This happens before the
  // file is chosen, so cancelling the file dialog still keeps the edited contract.
  if (!(Request.Contract == Device->Contract())) {
    Device->SetContract(Request.Contract);
    FHooks.SaveSettings();
  }
  QString Filter;
  QString Path = QFileDialog::getSaveFileName(
      FWindow, QStringLiteral("Provider report"),
      QString("provider-report-%1.html").arg(Request.To.toString(Qt::ISODate)),
      QStringLiteral("HTML files (*.html);;PDF files (*.pdf)"), &Filter);
  if (Path.isEmpty())
    return;
  // The chosen filter decides only for a name without a suffix: "report" becomes "report.pdf"
  // under the PDF filter, while "report.html" stays HTML even there.
  if (QFileInfo(Path).suffix().isEmpty())
    Path += Filter.startsWith(QStringLiteral("PDF")) ? ".pdf" : ".html";
  // The answer arrives after this method has returned, so the callback captures nothing: neither
  // the dialog nor this object has to exist by then.
  RequestProviderReport(Device, Request, Path, [](const QString &Error) {
    if (!Error.isEmpty())
      TDialogMessage::Error(Error);
  });
}
