#pragma once

// The lower half of the main window: the pages Speed (with the latency under load), Ping
// (the plain or the banded chart with its scope selector), Downtime, Targets and Path, and the
// period data they show, as the poller's answers for the shown device bring them.

#include "GUI.Main.Charts.h"
#include "GUI.Main.Latency.Chart.h"
#include "GUI.Main.Latency.h"
#include "GUI.Main.Path.h"
#include "GUI.Main.Period.h"
#include "GUI.Main.Table.h"

class TAgentPoller;
class TNodeDevice;

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

class QComboBox;
class QPalette;
class QStackedWidget;
class QTabWidget;
class QTreeView;

class TPeriodView : public QObject {
public:
  // The data exist from now on; the widgets once CreateTabs made them.
  TPeriodView(bool Dark, QObject *Parent);

  // The tab widget with its four pages; ScopeChanged runs when the user chooses another
  // scope of the banded chart.
  QTabWidget *CreateTabs(std::function<void()> ScopeChanged);
  // Shows what Poller reads for its shown device; Changed runs after the data changed.
  void Follow(TAgentPoller *Poller, std::function<void()> Changed);

  const TPeriodData &PeriodData() const { return FPeriodData; }
  const TPercentileData &LatencyData() const { return FLatency; }
  bool LatencyShown() const { return FLatencyShown; }
  TLatencyScope CurrentScope() const;

  // Replaces the charts and the downtime list.
  void ShowPeriodData(TPeriodItems Items);
  // Replaces the latency chart; the rest stays.
  void ShowLatencyData(std::vector<std::unique_ptr<TLatencyItem>> Items);
  // Replaces the banded chart, the selector's choices (after the targets of the shown
  // device) and the Targets page; Shown chooses the banded chart over the plain one.
  void ShowLatency(TPercentileData Data, bool Shown);
  void UpdateTargetsPage();
  // A device changed: the Path page says so when the shown one turns out to lack the
  // path's commands.
  void DeviceChanged(const TNodeDevice *Device);

  void ApplyColors(const TChartColors &Colors);
  void ApplyStyleColors(const QPalette &Palette);

  // Widgets, named as the design names them.
  QTabWidget *pcCharts = nullptr;
  TPeriodChart *ctSpeed = nullptr;
  TPeriodChart *ctPing = nullptr;
  TPeriodChart *ctLoaded = nullptr; // latency under load, on the Speed page below the speeds
  TLatencyChart *ctLatency = nullptr;
  QWidget *pnLatencyScope = nullptr;    // the selector above the banded chart
  QComboBox *cmbLatencyScope = nullptr; // All, IPv4, IPv6, each target
  QStackedWidget *FPingStack = nullptr; // the plain or the banded chart
  QTreeView *stTargets = nullptr;
  TTargetsModel *FTargetsModel = nullptr;
  QTreeView *stDowntime = nullptr;
  TDowntimeModel *FDownModel = nullptr;
  TPathView *FPathView = nullptr;

private:
  // True when the shown device knows neither XmlGetPathStats nor XmlGetDnsStats.
  bool ShownLacksPath() const;
  QWidget *CreatePingPage(std::function<void()> ScopeChanged);

  // The targets the agent of the shown device named, for the scopes and the Targets page.
  std::vector<TTargetReach> ShownTargets() const;

  bool FDark;
  TAgentPoller *FPoller = nullptr;
  std::function<void()> FChanged = [] {};
  TPeriodData FPeriodData;
  TPercentileData FLatency;
  bool FLatencyShown = false;
  std::vector<TLatencyScope> FScopes;
};
