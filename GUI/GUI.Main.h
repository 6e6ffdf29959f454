#pragma once

#include "GUI.Main.Charts.h"
#include "GUI.Main.Latency.Chart.h"
#include "GUI.Main.Latency.h"
#include "GUI.Main.Period.h"
#include "GUI.Main.Table.h"
#include "GUI.Preferences.h"
#include "GUI.Store.h"
#include "GUI.TreeData.h"

#include <QMainWindow>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QComboBox;
class QLineEdit;
class QMenu;
class QStackedWidget;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QTreeView;
class QUrl;
class TExportCommands;
class TProviderReportCommands;

// One row of the device table; owns its device, so freeing the row stops the worker.
class TDeviceRow : public ITableDevice {
public:
  explicit TDeviceRow(std::unique_ptr<TNodeDevice> Device) : FDevice(std::move(Device)) {}
  TNodeDevice *Device() const { return FDevice.get(); }
  std::string DisplayText() const override { return FDevice->ToString(); }
  TRowState State() const override;
  TTestState TestState() const override { return FDevice->TestState(); }
  int NextTest() const override { return FDevice->NextTest(); }
  TPeriodValues Period() const override;
  std::string ReachNote() const override { return ::ReachNote(FDevice->Targets()); }
  int64_t DataUsed() const override { return FDevice->DataUsed(); }
  std::string BudgetNote() const override { return FDevice->BudgetNote(); }
  TLoadedValues Loaded() const override;

private:
  std::unique_ptr<TNodeDevice> FDevice;
};

// How the window is set up; tests and benchmarks change what the desktop would decide.
struct TConsoleOptions {
  // The settings file; empty for the user's ~/.config/Quillon/Vantor.ini.
  QString SettingsFile;
  // Device passwords go to the desktop keyring when one answers.
  bool UseKeyring = true;
  // The local date the period choices are computed from.
  std::function<QDate()> Today = [] { return QDate::currentDate(); };
  // The one-second main timer; tests drive tmMainTimer themselves.
  bool StartTimer = true;
  bool Dark = false;
  // The folder of the installed README.md and docs/, opened by Help > Online Manual.
  QString DocDir = VTR_DOC_DIR;
  // The page of Help > Web-site and Contact us; empty: the documentation as well.
  QString ProjectPage = VTR_PROJECT_PAGE;
  // Opens a link on the desktop; tests see the link themselves.
  std::function<bool(const QUrl &)> OpenUrl;
  // Asks the user; tests answer themselves.
  std::function<bool(const QString &)> Confirm;
};

// The console's main window: the device table, the period selector and the charts.
class TfmVantor : public QMainWindow {
  Q_OBJECT
public:
  explicit TfmVantor(TConsoleOptions Options = {}, QWidget *Parent = nullptr);
  ~TfmVantor() override;

  // Rows and devices.
  TDeviceRow *AddDevice(const std::string &Host, const std::string &Nick,
                        const std::string &Password);
  TDeviceRow *AddDevice(const TSavedDevice &Saved);
  void ConnectDevice(TDeviceRow *Row);
  int RowCount() const;
  TDeviceRow *Row(int Index) const; // in table (model) order
  std::vector<TDeviceRow *> SelectedRows() const;
  void SelectRows(const std::vector<TDeviceRow *> &Rows);
  std::vector<TDeviceRow *> ReadyDevices(TDeviceState State) const;
  void RemoveRows(const std::vector<TDeviceRow *> &Rows);

  // Polling and period data.
  void tmMainTimer();
  int TimerCount() const { return FTimerCount; }
  bool UpdatePending() const { return FUpdatePending; }
  void QueryStatus();
  void RefreshPeriodInfo();
  // One device's status and period summary, under the current period choice.
  void QueryStatus(TDeviceRow *Row);
  void QueryPeriodInfo(TDeviceRow *Row);
  void ReloadPeriodData();
  std::optional<TPeriodRange> GetPeriodRange() const;
  const TPeriodData &PeriodData() const { return FPeriodData; }
  // The device whose period data is shown, or null.
  TNodeDevice *PeriodDevice() const { return FPeriodDevice; }
  // Asks the shown device for the round-trip spread of the period in the chosen scope; an
  // agent without it keeps the plain ping chart.
  void ReloadLatency();
  const TPercentileData &LatencyData() const { return FLatency; }
  // True while the Ping page shows the banded chart (the agent answered with percentiles).
  bool LatencyShown() const { return FLatencyShown; }

  // Persistence and colours.
  void LoadSettings();
  void SaveSettings();
  void ApplyChartColors();
  void ApplyStyleColors();
  int ColorScheme() const { return FColorScheme; }
  const TChartColors &Colors() const { return FColors; }
  void UpdateActions();

  // Widgets and actions, named as the design names them.
  QAction *acConnect, *acDeviceSettings, *acAlerts, *acRunNow, *acReset, *acDeviceReconnect,
      *acDeviceRename, *acDeviceRemove, *acPreferences, *acAbout, *acUserManual, *acWebSite,
      *acContactUs, *acExit, *acExportPingData, *acExportSpeedData, *acExportDowntimeData,
      *acExportLatencyData, *acExportPercentileData;
  QAction *acProviderReport, *acContract;
  QMenu *mmiColumns;
  QMenu *pmDevice;
  QMenu *pmExport;
  QLineEdit *edFind;
  QComboBox *cmbPeriod;
  QTreeView *stMainView;
  TDeviceTableModel *FModel;
  TDeviceTableProxy *FProxy;
  QTabWidget *pcCharts;
  TPeriodChart *ctSpeed;
  TPeriodChart *ctPing;
  TPeriodChart *ctLoaded; // latency under load, on the Speed page below the speeds
  TLatencyChart *ctLatency;
  QWidget *pnLatencyScope;    // the selector above the banded chart
  QComboBox *cmbLatencyScope; // All, IPv4, IPv6, each target
  QStackedWidget *FPingStack; // the plain or the banded chart
  QTreeView *stTargets;
  TTargetsModel *FTargetsModel;
  QTreeView *stDowntime;
  TDowntimeModel *FDownModel;
  QTimer *tmMain;
  QSystemTrayIcon *FTray = nullptr;
  TExportCommands *FExport;
  TProviderReportCommands *FProviderReport;

  // Action handlers.
  void acConnectExecute();
  void acDeviceSettingsExecute();
  void acAlertsExecute();
  void acRunNowExecute();
  void acResetExecute();
  void acDeviceReconnectExecute();
  void acDeviceRenameExecute();
  void acDeviceRemoveExecute();
  void acPreferencesExecute();
  void acAboutExecute();
  void cmbPeriodChange();

private:
  void CreateActions();
  void CreateMenus();
  void CreateToolBar();
  void CreateCentral();
  QWidget *CreatePingPage();
  void CreateTray();
  void ApplyColumnVisibility();
  void RepaintTable(TNodeDevice *Device);
  TDeviceRow *RowOfDevice(const TNodeDevice *Device) const;
  bool Busy();
  bool AllSelected(const std::function<bool(const TNodeDevice &)> &Test) const;
  std::string SelectionText() const;
  bool AskConfirm(const QString &Text);
  void OpenLink(const QUrl &Url);
  void OpenManual();
  void OpenProjectPage();

  void HandleSessionAnswer(TNodeDevice *Device, TCommandReader &Reader);
  void HandleStatusAnswer(TNodeDevice *Device, TCommandReader &Reader);
  void HandleTargetsAnswer(TNodeDevice *Device, TCommandReader &Reader);
  void HandleDataBudgetAnswer(TNodeDevice *Device, TCommandReader &Reader);
  void HandlePeriodInfoAnswer(TNodeDevice *Device, TCommandReader &Reader, const TCommandTag &Tag);
  void HandleLoadedInfoAnswer(TNodeDevice *Device, TCommandReader &Reader, const TCommandTag &Tag);
  void HandleLatencyDataAnswer(TNodeDevice *Device, TCommandReader &Reader, const TCommandTag &Tag);
  // Posts Command for the period to Device; the answer reaches Handler with the serial.
  void PostPeriodCommand(TNodeDevice *Device, TXMLCommand Command, const TPeriodRange &Range,
                         uint64_t Serial,
                         void (TfmVantor::*Handler)(TNodeDevice *, TCommandReader &,
                                                    const TCommandTag &));
  void HandlePeriodDataAnswer(TNodeDevice *Device, TCommandReader &Reader, const TCommandTag &Tag);
  void HandleLatencyAnswer(TNodeDevice *Device, TCommandReader &Reader, const TCommandTag &Tag);
  // Replaces the banded chart, the selector's choices and the Targets page; Shown chooses
  // the banded chart over the plain one.
  void ShowLatency(TPercentileData Data, bool Shown);
  void UpdateTargetsPage();
  TLatencyScope CurrentScope() const;
  // Replaces the charts, the downtime list and the export data.
  void ShowPeriodData(TPeriodItems Items);
  // Replaces the latency chart and its export data; the rest stays.
  void ShowLatencyData(std::vector<std::unique_ptr<TLatencyItem>> Items);

  TConsoleOptions FOptions;
  TPeriodData FPeriodData;
  TNodeDevice *FPeriodDevice = nullptr;
  std::optional<TPeriodRange> FPeriodRange;
  uint64_t FDataSerial = 0;
  uint64_t FInfoSerial = 0;
  uint64_t FLatencySerial = 0;
  TPercentileData FLatency;
  bool FLatencyShown = false;
  std::vector<TLatencyScope> FScopes;
  int FTimerCount = 0;
  int FColorScheme = 0;
  TChartColors FColors;
  bool FUpdatePending = false;
  TConsoleStore FStore;
  std::vector<int> FColumnWidths;
};

// The console after its application object exists: marks itself running for installation
// tools, chooses the dark appearance from the desktop's palette, creates the main window
// (hidden when StartHidden, the "auto" switch) and runs until the window closes.
int RunConsole(bool StartHidden);
