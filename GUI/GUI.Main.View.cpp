/*
 * Builds the chart and list pages and refills them as the poller delivers answers. CreateTabs must
 * run before Follow, whose handlers use the widgets and models it makes. An answer arrives as a
 * signal and goes through one of the Show methods or straight to a model or the Path page; the
 * Show methods end with FChanged, so the owner reacts to data already in place. The scope
 * selector's index points into FScopes, so the two have to be rebuilt together.
 */
#include "GUI.Main.View.h"

#include "GUI.Main.Poller.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// A list page: the list, or the first line of the empty-chart message while it has no rows.
QWidget *ListPage(QTreeView *View, QAbstractItemModel *Model) {
  auto *Page = new QWidget;
  auto *Layout = new QVBoxLayout(Page);
  Layout->setContentsMargins(0, 0, 0, 0);
  auto *Empty = new QLabel(QString(EmptyChartText).section("\r\n", 0, 0), Page);
  Empty->setAlignment(Qt::AlignCenter);
  Empty->setWordWrap(true);
  Layout->addWidget(View);
  Layout->addWidget(Empty);
  // Runs once now and then on each model reset; rows inserted or removed without a reset would not
  // switch the widgets. Page is the context object, so the connection ends with it.
  auto UpdateEmpty = [View, Model, Empty] {
    bool None = Model->rowCount() == 0;
    Empty->setVisible(None);
    View->setVisible(!None);
  };
  QObject::connect(Model, &QAbstractItemModel::modelReset, Page, UpdateEmpty);
  UpdateEmpty();
  return Page;
}

// A sortable list with the device table's row height.
void SetUpList(QTreeView *View, QAbstractItemModel *Model, int SortRole) {
  auto *Proxy = new QSortFilterProxyModel(View);
  Proxy->setSourceModel(Model);
  Proxy->setSortRole(SortRole);
  View->setModel(Proxy);
  View->setRootIsDecorated(false);
  View->setUniformRowHeights(true);
  View->setSortingEnabled(true);
  // Must follow setSortingEnabled, which sorts at once by the header's current column; -1 returns
  // to the model's own order until a header is clicked.
  View->header()->setSortIndicator(-1, Qt::AscendingOrder);
  View->setStyleSheet(QString("QTreeView::item { height: %1px; }").arg(TableRowHeight()));
}

} // namespace

TPeriodView::TPeriodView(bool Dark, QObject *Parent) : QObject(Parent), FDark(Dark) {}

QTabWidget *TPeriodView::CreateTabs(std::function<void()> ScopeChanged) {
  // Made without a parent: the caller has to place it, and the pages become its children as they
  // are added.
  pcCharts = new QTabWidget;
  ctSpeed = new TPeriodChart(TPeriodChart::ckSpeed);
  ctPing = new TPeriodChart(TPeriodChart::ckPing);
  ctLoaded = new TPeriodChart(TPeriodChart::ckLoaded);
  FDownModel = new TDowntimeModel(FPeriodData, this);
  stDowntime = new QTreeView;
  SetUpList(stDowntime, FDownModel, TDowntimeModel::SortRole);
  stDowntime->setColumnWidth(0, 250);
  stDowntime->setColumnWidth(1, 250);
  // A view does not own its delegates, so the parent given here is what deletes this one.
  stDowntime->setItemDelegateForColumn(TDowntimeModel::colDuration,
                                       new TDowntimeDelegate(FDark, stDowntime));
  // The speeds and, below them, the latency while those tests loaded the line.
  auto *SpeedPage = new QSplitter(Qt::Vertical);
  SpeedPage->addWidget(ctSpeed);
  SpeedPage->addWidget(ctLoaded);
  SpeedPage->setChildrenCollapsible(false);
  pcCharts->addTab(SpeedPage, "Speed");
  pcCharts->addTab(CreatePingPage(std::move(ScopeChanged)), "Ping");
  pcCharts->addTab(ListPage(stDowntime, FDownModel), "Downtime");
  FTargetsModel = new TTargetsModel(this);
  stTargets = new QTreeView;
  SetUpList(stTargets, FTargetsModel, TTargetsModel::SortRole);
  stTargets->header()->setStretchLastSection(false);
  for (int K = 0; K < TTargetsModel::ColumnCount; ++K)
    stTargets->setColumnWidth(K, K == TTargetsModel::colTarget ? 250 : 110);
  pcCharts->addTab(ListPage(stTargets, FTargetsModel), "Targets");
  FPathView = new TPathView;
  pcCharts->addTab(FPathView, "Path");
  return pcCharts;
}

QWidget *TPeriodView::CreatePingPage(std::function<void()> ScopeChanged) {
  ctLatency = new TLatencyChart;
  FPingStack = new QStackedWidget;
  FPingStack->addWidget(ctPing);
  FPingStack->addWidget(ctLatency);
  pnLatencyScope = new QWidget;
  auto *Bar = new QHBoxLayout(pnLatencyScope);
  Bar->setContentsMargins(0, 0, 0, 0);
  cmbLatencyScope = new QComboBox;
  cmbLatencyScope->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  auto *Label = new QLabel("Show");
  Label->setBuddy(cmbLatencyScope);
  Bar->addWidget(Label);
  Bar->addWidget(cmbLatencyScope);
  Bar->addStretch();
  pnLatencyScope->setVisible(false);
  auto *Page = new QWidget;
  auto *Layout = new QVBoxLayout(Page);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->addWidget(pnLatencyScope);
  Layout->addWidget(FPingStack, 1);
  // The signal also fires when code changes the index, so ShowLatency blocks it while refilling
  // the box.
  connect(cmbLatencyScope, &QComboBox::currentIndexChanged, this,
          [ScopeChanged = std::move(ScopeChanged)] { ScopeChanged(); });
  return Page;
}

// Call it once: each call adds another set of connections. The targets answer alone is compared
// with the shown device here; the others are displayed as they come.
void TPeriodView::Follow(TAgentPoller *Poller, std::function<void()> Changed) {
  FPoller = Poller;
  FChanged = std::move(Changed);
  connect(Poller, &TAgentPoller::TargetsRead, this, [this](TNodeDevice *Device) {
    if (Device == FPoller->PeriodDevice())
      UpdateTargetsPage();
  });
  // Items comes as a pointer so that its contents can be moved out, which leaves the emitter's
  // lists used up.
  connect(Poller, &TAgentPoller::PeriodDataRead, this,
          [this](TNodeDevice *, TPeriodItems *Items) { ShowPeriodData(std::move(*Items)); });
  connect(Poller, &TAgentPoller::LatencyDataRead, this,
          [this](TNodeDevice *, TLatencyItems *Items) { ShowLatencyData(std::move(*Items)); });
  connect(Poller, &TAgentPoller::OutagesRead, this,
          [this](TNodeDevice *, const TOutageData &Data) { FDownModel->SetOutages(Data.Outages); });
  connect(Poller, &TAgentPoller::PathStatsRead, this,
          [this](TNodeDevice *, const TPathStats &Stats, bool Resolvers) {
            FPathView->SetStats(Stats, Resolvers);
          });
  connect(Poller, &TAgentPoller::PercentilesRead, this,
          [this](TNodeDevice *, const TPercentileData &Data) {
            // Hours recorded before the agent kept percentiles show on the plain chart; a
            // chosen family or target keeps the banded one, with its empty message.
            bool Shown = !Data.Hours.empty() || CurrentScope().Family != 0;
            ShowLatency(Data, Shown);
          });
}

bool TPeriodView::ShownLacksPath() const {
  TNodeDevice *Device = FPoller ? FPoller->PeriodDevice() : nullptr;
  // Support for either command is enough to offer the page, so both must be absent; with no shown
  // device the result is false.
  return Device && !Device->Supports(XmlGetPathStats) && !Device->Supports(XmlGetDnsStats);
}

void TPeriodView::DeviceChanged(const TNodeDevice *Device) {
  // FPathView is null before CreateTabs and FPoller before Follow. The page is cleared only if the
  // lacking state changed and it holds no figures, so a device change does not wipe figures
  // already shown.
  if (FPathView && FPoller && Device && Device == FPoller->PeriodDevice() &&
      ShownLacksPath() != FPathView->Lacking() && FPathView->Shown().Empty())
    FPathView->Clear(ShownLacksPath());
}

std::vector<TTargetReach> TPeriodView::ShownTargets() const {
  TNodeDevice *Device = FPoller ? FPoller->PeriodDevice() : nullptr;
  return Device ? Device->Targets() : std::vector<TTargetReach>{};
}

TLatencyScope TPeriodView::CurrentScope() const {
  int Index = cmbLatencyScope->currentIndex();
  // An index of -1, as in an empty box, or one past the list falls back to all targets, with
  // family 0.
  if (Index < 0 || Index >= static_cast<int>(FScopes.size()))
    return {"All", "all", 0};
  return FScopes[static_cast<size_t>(Index)];
}

void TPeriodView::ShowLatency(TPercentileData Data, bool Shown) {
  const std::vector<TTargetReach> Known = ShownTargets();
  FLatency = std::move(Data);
  FLatencyShown = Shown;
  ctLatency->Load(FLatency.Hours);
  FPingStack->setCurrentWidget(Shown ? static_cast<QWidget *>(ctLatency) : ctPing);
  pnLatencyScope->setVisible(Shown);
  // The choices follow the device's targets; the chosen one stays while it is offered.
  TLatencyScope Chosen = CurrentScope();
  // Chosen was taken from the old list just above; read after this line, the old index would pick
  // from the new one. With the banded chart, a choice no longer offered is added at the end, so a
  // reload keeps the selected scope; otherwise the box falls back to its first entry.
  FScopes = LatencyScopes(Known, FLatency.Targets);
  if (Shown && std::find(FScopes.begin(), FScopes.end(), Chosen) == FScopes.end())
    FScopes.push_back(Chosen);
  QSignalBlocker Block(cmbLatencyScope);
  cmbLatencyScope->clear();
  for (const TLatencyScope &Scope : FScopes)
    cmbLatencyScope->addItem(Scope.Text);
  auto It = std::find(FScopes.begin(), FScopes.end(), Chosen);
  cmbLatencyScope->setCurrentIndex(It == FScopes.end() ? 0
                                                       : static_cast<int>(It - FScopes.begin()));
  // Comes after the selector is settled, because the rows depend on its family.
  UpdateTargetsPage();
  FChanged();
}

void TPeriodView::UpdateTargetsPage() {
  FTargetsModel->SetRows(TargetRows(ShownTargets(), FLatency.Targets, CurrentScope().Family));
}

void TPeriodView::ShowPeriodData(TPeriodItems Items) {
  // Encloses the whole refill, since the model was built on FPeriodData and should not show it
  // half filled.
  FDownModel->BeginReload();
  FPeriodData.Clear();
  for (auto &Item : Items.Speeds)
    FPeriodData.AddSpeed(std::move(Item));
  for (auto &Item : Items.Pings)
    FPeriodData.AddPing(std::move(Item));
  for (auto &Item : Items.Downs)
    FPeriodData.AddDown(std::move(Item));
  for (auto &Item : Items.Latencies)
    FPeriodData.AddLatency(std::move(Item));
  // Has to come after the last item is added and before the charts load the data.
  FPeriodData.FinishLoad();
  FDownModel->EndReload();
  // Path figures arrive with a signal of their own, so the old ones go now and PathStatsRead
  // brings the new ones.
  FPathView->Clear(ShownLacksPath());
  ctSpeed->Load(FPeriodData);
  ctPing->Load(FPeriodData);
  ctLoaded->Load(FPeriodData);
  FChanged();
}

void TPeriodView::ShowLatencyData(std::vector<std::unique_ptr<TLatencyItem>> Items) {
  // Speeds, pings and down periods stay as they are, which is why ctLoaded is the one chart loaded
  // again.
  FPeriodData.ClearLatencies();
  for (auto &Item : Items)
    FPeriodData.AddLatency(std::move(Item));
  FPeriodData.FinishLoad();
  ctLoaded->Load(FPeriodData);
  FChanged();
}

void TPeriodView::ApplyColors(const TChartColors &Colors) {
  ctSpeed->ApplyColors(Colors);
  ctPing->ApplyColors(Colors);
  ctLoaded->ApplyColors(Colors);
  ctLatency->ApplyColors(Colors);
  FPathView->ctPath->ApplyColors(Colors);
}

void TPeriodView::ApplyStyleColors(const QPalette &Palette) {
  // The list type is spelled out because the charts are of different classes and share this base.
  // The pointers are set by CreateTabs, so it must have run.
  for (TTimeChart *Chart :
       std::initializer_list<TTimeChart *>{ctSpeed, ctPing, ctLoaded, ctLatency, FPathView->ctPath})
    Chart->ApplyStyleColors(Palette.color(QPalette::Window), Palette.color(QPalette::WindowText));
}
