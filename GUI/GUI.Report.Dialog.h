#pragma once

// The provider report in the console: the contract of a device (a dialog of its own, kept
// with the device in the console's settings) and Export > "Provider report..." for the
// selected device and a period of whole days.

#include "GUI.Base.Input.Dialog.h"
#include "GUI.Report.Provider.h"

#include <QObject>
#include <functional>
#include <optional>

class QAction;
class QDateEdit;
class QGroupBox;
class QLineEdit;
class QMenu;
class TNodeDevice;

// The provider's name and the contracted download and upload speeds (Mbit/s: maximum,
// normally available, minimum; any may stay empty).
class TfmContract : public TfmBaseDialogInput {
  Q_OBJECT
public:
  explicit TfmContract(QWidget *Owner = nullptr);

  void LoadContract(const TProviderContract &Contract);
  // The dialog's values; raises EInputError on the edit of a value that does not fit.
  TProviderContract StoreContract() const;

  QGroupBox *gbContract;
  QLineEdit *leProvider;
  QLineEdit *leDown[3]; // maximum, normally available, minimum
  QLineEdit *leUp[3];

protected:
  void ValidateInput() override;
};

// The contract and the days the report covers.
class TfmProviderReport : public TfmContract {
  Q_OBJECT
public:
  explicit TfmProviderReport(QWidget *Owner = nullptr);

  QGroupBox *gbPeriod;
  QDateEdit *deFrom;
  QDateEdit *deTo;

protected:
  void ValidateInput() override;
};

// Asks Device (through its command queue) for its facts and its data of the request's
// days, computes the figures and writes Path (PDF for ".pdf", else HTML). Done runs on the
// GUI thread with an empty text when the file is written, else with the error; it does
// not run when the device's connection fails (the device shows that error itself).
void RequestProviderReport(TNodeDevice *Device, const TReportRequest &Request, const QString &Path,
                           std::function<void(const QString &)> Done);

// What the report commands ask of the window they belong to.
struct TProviderReportHooks {
  // The one selected device, or null.
  std::function<TNodeDevice *()> SelectedDevice;
  // The period chosen in the window, which the report's days start from.
  std::function<std::optional<TPeriodRange>()> PeriodRange;
  // Keeps a changed contract in the console's settings.
  std::function<void()> SaveSettings;
};

// The actions "Provider report..." (export menu) and "Contract..." (device menu); a child
// of Window, which owns the dialogs.
class TProviderReportCommands : public QObject {
public:
  TProviderReportCommands(QWidget *Window, TProviderReportHooks Hooks, QAction *ProviderReport,
                          QAction *Contract, QMenu *ExportMenu, QMenu *DeviceMenu);

  // Provider report: one ready device selected; Contract: one device selected. Runs
  // whenever one of the two menus opens.
  void UpdateActions();
  void acProviderReportExecute();
  void acContractExecute();

private:
  TNodeDevice *SelectedDevice() const { return FHooks.SelectedDevice(); }

  QWidget *FWindow;
  TProviderReportHooks FHooks;
  QAction *acProviderReport;
  QAction *acContract;
};
