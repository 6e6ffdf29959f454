#pragma once

#include "GUI.Main.Actions.h"
#include "GUI.Main.Charts.h"
#include "GUI.Main.Latency.Chart.h"
#include "GUI.Main.Latency.h"
#include "GUI.Main.Period.h"
#include "GUI.Main.Row.h"
#include "GUI.Main.Table.h"
#include "GUI.Preferences.h"
#include "GUI.Store.h"
#include "GUI.TreeData.h"

#include <QMainWindow>
#include <functional>
#include <memory>
#include <vector>

class QComboBox;
class QLineEdit;
class QStackedWidget;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QTreeView;
class QUrl;
class TAgentPoller;
struct TAlertFeatures;
class TColumnLayout;
class TExportCommands;
class TPeriodView;
class TProviderReportCommands;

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

// The console's main window: the device table, the period selector and the charts. It
// shows what its poller (TAgentPoller) reads from the agents and owns the device rows.
class TfmVantor : public QMainWindow, public TMainActions {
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
  const TPeriodData &PeriodData() const;
  // The device whose period data is shown, or null.
  TNodeDevice *PeriodDevice() const;
  // Asks the shown device for the round-trip spread of the period in the chosen scope; an
  // agent without it keeps the plain ping chart.
  void ReloadLatency();
  const TPercentileData &LatencyData() const;
  // True while the Ping page shows the banded chart (the agent answered with percentiles).
  bool LatencyShown() const;

  // Persistence and colours.
  void LoadSettings();
  void SaveSettings();
  void ApplyChartColors();
  void ApplyStyleColors();
  int ColorScheme() const { return FColorScheme; }
  const TChartColors &Colors() const { return FColors; }
  void UpdateActions();

  // Widgets, named as the design names them (the actions and menus are TMainActions'). The
  // lower half is TPeriodView's: these name its widgets.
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
  TAgentPoller *FPoller;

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
  void ConnectActions();
  void CreateCommands();
  void CreateCentral();
  void ConnectPoller();
  void RepaintTable(TNodeDevice *Device);
  TDeviceRow *RowOfDevice(const TNodeDevice *Device) const;
  bool Busy();
  bool AllSelected(const std::function<bool(const TNodeDevice &)> &Test) const;
  std::string SelectionText() const;
  bool AskConfirm(const QString &Text);

  void SessionReady(TNodeDevice *Device);
  void ShowAlertList(TNodeDevice *Device, const std::vector<TNodeDevice *> &Targets,
                     const TAlertFeatures &Features, std::string Json);

  TConsoleOptions FOptions;
  TPeriodView *FView;
  TColumnLayout *FColumns = nullptr;
  int FTimerCount = 0;
  int FColorScheme = 0;
  TChartColors FColors;
  bool FUpdatePending = false;
  TConsoleStore FStore;
};
