#include "GUI.Main.h"
#include "GUI.Main.Timings.h"

#include "GUI.About.h"
#include "GUI.Alerts.List.h"
#include "GUI.Connect.h"
#include "GUI.DeviceSettings.h"
#include "GUI.Export.h"
#include "GUI.Install.h"
#include "GUI.Report.Dialog.h"
#include "GUI.Types.h"
#include "General.DateTime.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

namespace {

const int DesignedWidth = 960;
const int DesignedHeight = 680;

// Identifies the period-data request an answer belongs to.
struct TDataRequest {
  uint64_t Serial;
};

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
  View->header()->setSortIndicator(-1, Qt::AscendingOrder);
  View->setStyleSheet(QString("QTreeView::item { height: %1px; }").arg(TableRowHeight()));
}

} // namespace

TRowState TDeviceRow::State() const {
  switch (FDevice->State()) {
  case dsNotConnected:
    return TRowState::NotConnected;
  case dsConnecting:
    return TRowState::Connecting;
  case dsVersionMismatch:
    return TRowState::VersionMismatch;
  case dsReady:
    return TRowState::Ready;
  }
  return TRowState::NotConnected;
}

TPeriodValues TDeviceRow::Period() const {
  const TPeriodInfo &Info = FDevice->PeriodInfo();
  TPeriodValues Values;
  Values.Ping = Info.Ping;
  Values.Loss = Info.Loss;
  Values.Jitter = Info.Jitter;
  Values.Downtime = Info.Downtime;
  Values.MaxOut = Info.MaxOut;
  Values.MaxIn = Info.MaxIn;
  Values.MinDay = ToQDate(Info.MinDay);
  Values.MaxDay = ToQDate(Info.MaxDay);
  return Values;
}

TLoadedValues TDeviceRow::Loaded() const {
  TLoadedValues Values;
  Values.Measured = FDevice->Supports(XmlGetResponsiveness);
  Values.LoadedP90 = FDevice->LoadedInfo().LoadedP90;
  Values.Grade = FDevice->LoadedInfo().Grade;
  return Values;
}

TfmVantor::TfmVantor(TConsoleOptions Options, QWidget *Parent)
    : QMainWindow(Parent), FOptions(std::move(Options)),
      FStore(FOptions.SettingsFile, FOptions.UseKeyring),
      FColumnWidths(TDeviceTableModel::ColumnCount) {
  LoadConsoleResources();
  setWindowTitle("Vantor");
  setWindowIcon(QIcon(":/icons/logo.svg"));
  resize(DesignedWidth, DesignedHeight);
  for (int K = 0; K < TDeviceTableModel::ColumnCount; ++K)
    FColumnWidths[K] = TDeviceTableModel::DefaultWidth(K);
  CreateActions();
  CreateMenus();
  CreateToolBar();
  CreateCentral();
  CreateTray();
  tmMain = new QTimer(this);
  tmMain->setInterval(1000);
  connect(tmMain, &QTimer::timeout, this, &TfmVantor::tmMainTimer);
  LoadSettings();
  ApplyChartColors();
  if (FOptions.Dark)
    ApplyStyleColors();
  UpdateActions();
  if (FOptions.StartTimer)
    tmMain->start();
}

TfmVantor::~TfmVantor() {
  tmMain->stop();
  SaveSettings();
  // The rows free their devices, whose workers may still call back into the window.
  while (FModel->rowCount() > 0)
    FModel->RemoveRow(FModel->rowCount() - 1);
}

void TfmVantor::CreateActions() {
  auto Make = [this](const char *Text, void (TfmVantor::*Handler)()) {
    auto *Action = new QAction(Text, this);
    if (Handler)
      connect(Action, &QAction::triggered, this, Handler);
    return Action;
  };
  acConnect = Make("Connect to...", &TfmVantor::acConnectExecute);
  acConnect->setIcon(QIcon(":/icons/connect.svg"));
  acDeviceSettings = Make("Settings...", &TfmVantor::acDeviceSettingsExecute);
  acDeviceSettings->setIcon(QIcon(":/icons/settings.svg"));
  acAlerts = Make("Alerts", &TfmVantor::acAlertsExecute);
  acAlerts->setIcon(QIcon(":/icons/alerts.svg"));
  acRunNow = Make("Run now", &TfmVantor::acRunNowExecute);
  acRunNow->setIcon(QIcon(":/icons/run.svg"));
  acReset = Make("Reset", &TfmVantor::acResetExecute);
  acDeviceReconnect = Make("Reconnect", &TfmVantor::acDeviceReconnectExecute);
  acDeviceRename = Make("Rename...", &TfmVantor::acDeviceRenameExecute);
  acDeviceRemove = Make("Remove", &TfmVantor::acDeviceRemoveExecute);
  acPreferences = Make("Preferences...", &TfmVantor::acPreferencesExecute);
  acAbout = Make("About", &TfmVantor::acAboutExecute);
  acUserManual = Make("Online Manual", nullptr);
  connect(acUserManual, &QAction::triggered, this, [this] { OpenManual(); });
  // Without a project page named for this build, both lead to the documentation.
  acWebSite = Make("Web-site", nullptr);
  connect(acWebSite, &QAction::triggered, this, [this] { OpenProjectPage(); });
  acContactUs = Make("Contact us", nullptr);
  connect(acContactUs, &QAction::triggered, this, [this] { OpenProjectPage(); });
  acExit = Make("Exit", nullptr);
  connect(acExit, &QAction::triggered, this, &QWidget::close);
  acExportPingData = Make("Ping Data", nullptr);
  acExportSpeedData = Make("Speed Data", nullptr);
  acExportDowntimeData = Make("Downtime Data", nullptr);
  acExportLatencyData = Make("Latency Under Load", nullptr);
  acExportPercentileData = Make("Ping Percentiles", nullptr);
  acProviderReport = Make("Provider report...", nullptr);
  acContract = Make("Contract...", nullptr);
}

void TfmVantor::CreateMenus() {
  QMenu *File = menuBar()->addMenu("File");
  File->addAction(acPreferences);
  File->addAction(acConnect);
  File->addSeparator();
  File->addAction(acExit);
  QMenu *View = menuBar()->addMenu("View");
  mmiColumns = View->addMenu("Columns");
  for (int K = 0; K < TDeviceTableModel::ColumnCount; ++K) {
    QAction *Item = mmiColumns->addAction(TDeviceTableModel::Header(K));
    Item->setCheckable(true);
    Item->setChecked(true);
    Item->setData(K);
    connect(Item, &QAction::triggered, this, &TfmVantor::ApplyColumnVisibility);
  }
  QMenu *Help = menuBar()->addMenu("Help");
  Help->addAction(acAbout);
  Help->addAction(acUserManual);
  Help->addSeparator();
  Help->addAction(acWebSite);
  Help->addAction(acContactUs);
  pmDevice = new QMenu(this);
  pmDevice->addAction(acDeviceSettings);
  pmDevice->addAction(acContract);
  pmDevice->addSeparator();
  pmDevice->addAction(acDeviceReconnect);
  pmDevice->addAction(acDeviceRename);
  pmDevice->addAction(acDeviceRemove);
  pmDevice->addAction(acReset);
  pmExport = new QMenu(this);
  pmExport->addAction(acExportPingData);
  pmExport->addAction(acExportSpeedData);
  pmExport->addAction(acExportDowntimeData);
  pmExport->addAction(acExportLatencyData);
  pmExport->addAction(acExportPercentileData);
  FExport = new TExportCommands(this, FPeriodData, acExportPingData, acExportSpeedData,
                                acExportDowntimeData, pmExport, acExportLatencyData);
  FExport->AddPercentileExport(acExportPercentileData, FLatency, [this] {
    TLatencyScope Scope = CurrentScope();
    return Scope.Family == 0 ? acExportPercentileData->text()
                             : acExportPercentileData->text() + " (" + Scope.Text + ")";
  });
  pmExport->addSeparator();
  pmExport->addAction(acProviderReport);
  FProviderReport =
      new TProviderReportCommands(this, acProviderReport, acContract, pmExport, pmDevice);
}

void TfmVantor::CreateToolBar() {
  QToolBar *tbMain = addToolBar("Main");
  tbMain->setObjectName("tbMain");
  tbMain->setMovable(false);
  tbMain->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  int Icon = style()->pixelMetric(QStyle::PM_LargeIconSize);
  tbMain->setIconSize(QSize(Icon, Icon));
  tbMain->addAction(acConnect);
  tbMain->addAction(acDeviceSettings);
  tbMain->addAction(acAlerts);
  tbMain->addAction(acRunNow);
  auto *Export = new QToolButton(tbMain);
  Export->setText("Export");
  Export->setToolTip("Export data to a file");
  Export->setIcon(QIcon(":/icons/export.svg"));
  Export->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  Export->setPopupMode(QToolButton::InstantPopup);
  Export->setMenu(pmExport);
  tbMain->addWidget(Export);
}

void TfmVantor::CreateCentral() {
  auto *Central = new QWidget(this);
  auto *Layout = new QVBoxLayout(Central);
  Layout->setContentsMargins(6, 6, 6, 6);
  auto *Flow = new QHBoxLayout;
  edFind = new QLineEdit;
  edFind->setPlaceholderText("Find...");
  edFind->setClearButtonEnabled(true);
  edFind->setMaximumWidth(260);
  cmbPeriod = new QComboBox;
  cmbPeriod->addItems({"Today", "Yesterday", "This Week", "Last Week", "This Month", "Last Month"});
  cmbPeriod->setCurrentIndex(0);
  Flow->addWidget(edFind);
  Flow->addWidget(cmbPeriod);
  Flow->addStretch();
  Layout->addLayout(Flow);

  FModel = new TDeviceTableModel(this);
  FProxy = new TDeviceTableProxy(this);
  FProxy->setSourceModel(FModel);
  stMainView = new QTreeView;
  stMainView->setModel(FProxy);
  stMainView->setRootIsDecorated(false);
  stMainView->setUniformRowHeights(true);
  stMainView->setAllColumnsShowFocus(true);
  stMainView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  stMainView->setSelectionBehavior(QAbstractItemView::SelectRows);
  stMainView->setItemDelegateForColumn(TDeviceTableModel::colRating,
                                       new TRatingDelegate(stMainView));
  stMainView->setIconSize(QSize(16, 16));
  stMainView->setContextMenuPolicy(Qt::CustomContextMenu);
  stMainView->setSortingEnabled(true);
  stMainView->header()->setSortIndicator(-1, Qt::AscendingOrder);
  stMainView->header()->setSectionsMovable(true);
  stMainView->header()->setStretchLastSection(false);
  stMainView->setStyleSheet(QString("QTreeView::item { height: %1px; }").arg(TableRowHeight()));
  for (int K = 0; K < TDeviceTableModel::ColumnCount; ++K)
    stMainView->setColumnWidth(K, TDeviceTableModel::DefaultWidth(K));

  pcCharts = new QTabWidget;
  ctSpeed = new TPeriodChart(TPeriodChart::ckSpeed);
  ctPing = new TPeriodChart(TPeriodChart::ckPing);
  ctLoaded = new TPeriodChart(TPeriodChart::ckLoaded);
  FDownModel = new TDowntimeModel(FPeriodData, this);
  stDowntime = new QTreeView;
  SetUpList(stDowntime, FDownModel, TDowntimeModel::SortRole);
  stDowntime->setColumnWidth(0, 250);
  stDowntime->setColumnWidth(1, 250);
  stDowntime->setItemDelegateForColumn(TDowntimeModel::colDuration,
                                       new TDowntimeDelegate(FOptions.Dark, stDowntime));
  // The speeds and, below them, the latency while those tests loaded the line.
  auto *SpeedPage = new QSplitter(Qt::Vertical);
  SpeedPage->addWidget(ctSpeed);
  SpeedPage->addWidget(ctLoaded);
  SpeedPage->setChildrenCollapsible(false);
  pcCharts->addTab(SpeedPage, "Speed");
  pcCharts->addTab(CreatePingPage(), "Ping");
  pcCharts->addTab(ListPage(stDowntime, FDownModel), "Downtime");
  FTargetsModel = new TTargetsModel(this);
  stTargets = new QTreeView;
  SetUpList(stTargets, FTargetsModel, TTargetsModel::SortRole);
  stTargets->header()->setStretchLastSection(false);
  for (int K = 0; K < TTargetsModel::ColumnCount; ++K)
    stTargets->setColumnWidth(K, K == TTargetsModel::colTarget ? 250 : 110);
  pcCharts->addTab(ListPage(stTargets, FTargetsModel), "Targets");

  auto *Splitter = new QSplitter(Qt::Vertical);
  Splitter->addWidget(stMainView);
  Splitter->addWidget(pcCharts);
  Splitter->setStretchFactor(0, 2);
  Splitter->setStretchFactor(1, 3);
  Layout->addWidget(Splitter, 1);
  setCentralWidget(Central);

  connect(edFind, &QLineEdit::textChanged, FProxy, &TDeviceTableProxy::SetFindText);
  connect(cmbPeriod, &QComboBox::currentIndexChanged, this, &TfmVantor::cmbPeriodChange);
  connect(stMainView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    ReloadPeriodData();
    UpdateActions();
  });
  connect(stMainView, &QTreeView::doubleClicked, this, [this] {
    UpdateActions();
    if (acDeviceSettings->isEnabled())
      acDeviceSettings->trigger();
  });
  connect(stMainView, &QWidget::customContextMenuRequested, this, [this](const QPoint &Pos) {
    if (!stMainView->indexAt(Pos).isValid())
      return; // offered only on a device row
    UpdateActions();
    pmDevice->popup(stMainView->viewport()->mapToGlobal(Pos));
  });
  connect(stMainView->header(), &QHeaderView::sectionResized, this,
          [this](int Section, int, int NewSize) {
            if (NewSize > 0)
              FColumnWidths[Section] = NewSize;
          });
}

QWidget *TfmVantor::CreatePingPage() {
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
  connect(cmbLatencyScope, &QComboBox::currentIndexChanged, this, [this] {
    UpdateTargetsPage();
    ReloadLatency();
  });
  return Page;
}

void TfmVantor::CreateTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    return;
  FTray = new QSystemTrayIcon(windowIcon(), this);
  FTray->setToolTip("Vantor");
  auto *Menu = new QMenu(this);
  Menu->addAction("Show Vantor", this, [this] {
    showNormal();
    activateWindow();
  });
  Menu->addAction(acExit);
  FTray->setContextMenu(Menu);
  connect(FTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason) {
    showNormal();
    activateWindow();
  });
  FTray->show();
}

void TfmVantor::ApplyColumnVisibility() {
  for (QAction *Item : mmiColumns->actions()) {
    int Column = Item->data().toInt();
    bool Visible = Item->isChecked();
    if (!Visible && !stMainView->isColumnHidden(Column))
      FColumnWidths[Column] = stMainView->columnWidth(Column);
    stMainView->setColumnHidden(Column, !Visible);
    if (Visible && stMainView->columnWidth(Column) == 0)
      stMainView->setColumnWidth(Column, FColumnWidths[Column]);
  }
}

// --- rows ---------------------------------------------------------------------------------

TDeviceRow *TfmVantor::AddDevice(const std::string &Host, const std::string &Nick,
                                 const std::string &Password) {
  TSavedDevice Saved;
  Saved.Host = Host;
  Saved.Nick = Nick;
  Saved.Password = Password;
  return AddDevice(Saved);
}

TDeviceRow *TfmVantor::AddDevice(const TSavedDevice &Saved) {
  std::unique_ptr<TNodeDevice> Device = CreateSavedDevice(Saved);
  Device->SetOnChange([this](TNodeDevice *Sender) { RepaintTable(Sender); });
  auto Row = std::make_unique<TDeviceRow>(std::move(Device));
  TDeviceRow *Result = Row.get();
  FModel->AddDevice(std::move(Row));
  UpdateActions();
  return Result;
}

void TfmVantor::ConnectDevice(TDeviceRow *Row) {
  TNodeDevice *Device = Row->Device();
  Device->SetState(dsConnecting);
  Device->PostCommand(XmlSessionSetup, {}, TCommandTag::Reference(Row),
                      [this](TNodeDevice *D, TCommandReader &Reader, const TCommandTag &) {
                        HandleSessionAnswer(D, Reader);
                      },
                      {});
  RepaintTable(Device);
}

int TfmVantor::RowCount() const {
  return FModel->rowCount();
}

TDeviceRow *TfmVantor::Row(int Index) const {
  return static_cast<TDeviceRow *>(FModel->Device(Index));
}

TDeviceRow *TfmVantor::RowOfDevice(const TNodeDevice *Device) const {
  for (int K = 0; K < RowCount(); ++K)
    if (Row(K)->Device() == Device)
      return Row(K);
  return nullptr;
}

std::vector<TDeviceRow *> TfmVantor::SelectedRows() const {
  std::vector<int> Source;
  for (const QModelIndex &Index : stMainView->selectionModel()->selectedRows())
    Source.push_back(FProxy->mapToSource(Index).row());
  std::sort(Source.begin(), Source.end());
  std::vector<TDeviceRow *> Rows;
  for (int K : Source)
    Rows.push_back(Row(K));
  return Rows;
}

void TfmVantor::SelectRows(const std::vector<TDeviceRow *> &Rows) {
  QItemSelection Selection;
  for (TDeviceRow *R : Rows) {
    int K = FModel->RowOf(R);
    if (K < 0)
      continue;
    QModelIndex Index = FProxy->mapFromSource(FModel->index(K, 0));
    if (Index.isValid())
      Selection.select(Index, Index);
  }
  stMainView->selectionModel()->select(Selection, QItemSelectionModel::ClearAndSelect |
                                                      QItemSelectionModel::Rows);
}

std::vector<TDeviceRow *> TfmVantor::ReadyDevices(TDeviceState State) const {
  std::vector<TDeviceRow *> Rows;
  for (int K = 0; K < RowCount(); ++K)
    if (Row(K)->Device()->State() == State)
      Rows.push_back(Row(K));
  return Rows;
}

void TfmVantor::RemoveRows(const std::vector<TDeviceRow *> &Rows) {
  for (TDeviceRow *R : Rows) {
    if (R->Device() == FPeriodDevice)
      FPeriodDevice = nullptr;
    int K = FModel->RowOf(R);
    if (K >= 0)
      FModel->RemoveRow(K);
  }
  UpdateActions();
}

void TfmVantor::RepaintTable(TNodeDevice *Device) {
  FModel->DeviceChanged(Device ? RowOfDevice(Device) : nullptr);
}

// --- polling ------------------------------------------------------------------------------

bool TfmVantor::Busy() {
  for (TDeviceRow *R : ReadyDevices(dsReady))
    if (R->Device()->TestState() != tsIdle) {
      FUpdatePending = true;
      return true;
    }
  return false;
}

void TfmVantor::tmMainTimer() {
  bool Minute = FTimerCount % 60 == 0;
  if (Minute)
    for (TDeviceRow *R : ReadyDevices(dsNotConnected))
      ConnectDevice(R);
  if (Minute || Busy())
    QueryStatus();
  if (FUpdatePending && !Busy()) {
    RefreshPeriodInfo();
    ReloadPeriodData();
    FUpdatePending = false;
  }
  ++FTimerCount;
  UpdateActions();
}

void TfmVantor::QueryStatus() {
  for (TDeviceRow *R : ReadyDevices(dsReady))
    QueryStatus(R);
}

void TfmVantor::QueryStatus(TDeviceRow *Row) {
  Row->Device()->PostCommand(XmlGetStatus, {}, TCommandTag::Reference(Row),
                             [this](TNodeDevice *D, TCommandReader &Reader, const TCommandTag &) {
                               HandleStatusAnswer(D, Reader);
                             },
                             {});
  // An agent of the first release lacks it: its row shows what it always showed.
  if (Row->Device()->Supports(XmlGetTargets))
    Row->Device()->PostCommand(XmlGetTargets, {}, TCommandTag::Reference(Row),
                               [this](TNodeDevice *D, TCommandReader &Reader, const TCommandTag &) {
                                 HandleTargetsAnswer(D, Reader);
                               },
                               {});
  if (Row->Device()->Supports(XmlGetDataBudget))
    Row->Device()->PostCommand(XmlGetDataBudget, {}, TCommandTag::Reference(Row),
                               [this](TNodeDevice *D, TCommandReader &Reader, const TCommandTag &) {
                                 HandleDataBudgetAnswer(D, Reader);
                               },
                               {});
}

void TfmVantor::HandleDataBudgetAnswer(TNodeDevice *Device, TCommandReader &Reader) {
  if (!RowOfDevice(Device))
    Abort();
  ReadDataBudget(*Device, Reader);
}

void TfmVantor::HandleTargetsAnswer(TNodeDevice *Device, TCommandReader &Reader) {
  if (!RowOfDevice(Device))
    Abort();
  std::vector<TTargetReach> Targets;
  TXMLPushGuard Guard(Reader);
  if (Reader.TrySelectNode("targets"))
    for (int Index = 0; Index < Reader.ChildCount(); ++Index) {
      TXMLPushGuard Item(Reader);
      Reader.SelectChild(Index);
      Targets.push_back({Reader.ReadString("target"), Reader.ReadInteger("family"),
                         Reader.ReadBoolean("answered")});
    }
  Device->SetTargets(std::move(Targets));
  if (Device == FPeriodDevice)
    UpdateTargetsPage();
}

void TfmVantor::HandleSessionAnswer(TNodeDevice *Device, TCommandReader &Reader) {
  if (!RowOfDevice(Device))
    Abort();
  std::string Version = Reader.ReadString("version");
  std::string NodeName = Reader.ReadString("nodename");
  std::string Own = GetAppVersion();
  if (Version != Own) {
    Device->SetState(dsVersionMismatch);
    Device->Disconnect();
    TDialogMessage::Warning(
        "You are trying to connect to a different version of %s.\r\n\r\nThe service version on "
        "%s is %s while the management console version is %s.\r\n\r\nPlease update your "
        "installation to the newest version.",
        "Vantor", NodeName.c_str(), Version.c_str(), Own.c_str());
    return;
  }
  Device->SetName(NodeName);
  Device->SetState(dsReady);
  {
    TXMLPushGuard Guard(Reader);
    Reader.SelectNode("settings");
    TDeviceSettings &Settings = Device->Settings();
    Settings.SetSpeedEnabled(Reader.ReadBoolean("speed"));
    Settings.SetPingInterval(Reader.ReadInteger("ping"));
    Settings.SetUptimeEnabled(Reader.ReadBoolean("uptime"));
    Settings.SetSpeedInterval(Reader.ReadInteger("interval"));
    Settings.SetPassword(Device->Password());
  }
  // Only this device is new: asking every ready one again would cost N(N+1)/2
  // requests when N devices connect at start.
  if (TDeviceRow *Row = RowOfDevice(Device)) {
    QueryPeriodInfo(Row);
    QueryStatus(Row);
  }
  UpdateActions();
  if (Device->Client().TakeNewlyPinned())
    TDialogMessage::Success(
        "%s is reached over HTTPS. Its certificate is now pinned for this device:\r\n\r\n"
        "SHA-256 %s\r\n\r\nCompare it with the agent's own (sudo openssl x509 -noout "
        "-fingerprint -sha256 -in /etc/vantor/tls/agent.crt). A different certificate will be "
        "refused.",
        NodeName.c_str(), Device->Fingerprint().c_str());
}

void TfmVantor::HandleStatusAnswer(TNodeDevice *Device, TCommandReader &Reader) {
  if (!RowOfDevice(Device))
    Abort();
  TXMLPushGuard Guard(Reader);
  Reader.SelectNode("speed");
  int State = Reader.ReadInteger("state");
  Device->SetTestState(State == tsUpload ? tsUpload : (State == tsDownload ? tsDownload : tsIdle));
  Device->SetNextTest(Reader.ReadInteger("next"));
}

// --- period data --------------------------------------------------------------------------

std::optional<TPeriodRange> TfmVantor::GetPeriodRange() const {
  return ::GetPeriodRange(cmbPeriod->currentIndex(), FOptions.Today());
}

void TfmVantor::RefreshPeriodInfo() {
  auto Range = GetPeriodRange();
  if (!Range)
    return;
  ++FInfoSerial;
  for (TDeviceRow *R : ReadyDevices(dsReady))
    QueryPeriodInfo(R);
}

void TfmVantor::QueryPeriodInfo(TDeviceRow *Row) {
  auto Range = GetPeriodRange();
  if (!Range)
    return;
  PostPeriodCommand(Row->Device(), XmlGetPeriodInfo, *Range, FInfoSerial,
                    &TfmVantor::HandlePeriodInfoAnswer);
  // One request more per device and period: the last test's latency under load.
  if (Row->Device()->Supports(XmlGetResponsiveness))
    PostPeriodCommand(Row->Device(), XmlGetResponsiveness, *Range, FInfoSerial,
                      &TfmVantor::HandleLoadedInfoAnswer);
}

void TfmVantor::PostPeriodCommand(TNodeDevice *Device, TXMLCommand Command,
                                  const TPeriodRange &Range, uint64_t Serial,
                                  void (TfmVantor::*Handler)(TNodeDevice *, TCommandReader &,
                                                             const TCommandTag &)) {
  Device->PostCommand(Command, {"date-lo", "date-hi"},
                      TCommandTag::Object(std::make_unique<TDataRequest>(TDataRequest{Serial})),
                      [this, Handler](TNodeDevice *D, TCommandReader &Reader,
                                      const TCommandTag &Tag) { (this->*Handler)(D, Reader, Tag); },
                      {TCommandValue::Date(FromQDateTime(Range.DateLo)),
                       TCommandValue::Date(FromQDateTime(Range.DateHi))});
}

void TfmVantor::HandlePeriodInfoAnswer(TNodeDevice *Device, TCommandReader &Reader,
                                       const TCommandTag &Tag) {
  // A summary of an older period choice must not overwrite the current one.
  if (!RowOfDevice(Device) || Tag.As<TDataRequest>()->Serial != FInfoSerial)
    Abort();
  TPeriodInfo Info;
  {
    TXMLPushGuard Guard(Reader);
    if (Reader.TrySelectNode("speed")) {
      Info.MaxOut = static_cast<int64_t>(Reader.ReadFloat("max-out"));
      Info.MaxIn = static_cast<int64_t>(Reader.ReadFloat("max-in"));
    }
  }
  {
    TXMLPushGuard Guard(Reader);
    if (Reader.TrySelectNode("ping")) {
      Info.Ping = Reader.ReadFloat("ping");
      Info.Loss = Reader.ReadFloat("loss");
      Info.Jitter = Reader.ReadFloat("jitter");
      Info.MinDay = Reader.ReadDate("min-day");
      Info.MaxDay = Reader.ReadDate("max-day");
    }
  }
  {
    TXMLPushGuard Guard(Reader);
    if (Reader.TrySelectNode("downtime"))
      Info.Downtime = Reader.ReadInteger("duration");
  }
  Device->PeriodInfo() = Info;
}

void TfmVantor::HandleLoadedInfoAnswer(TNodeDevice *Device, TCommandReader &Reader,
                                       const TCommandTag &Tag) {
  if (!RowOfDevice(Device) || Tag.As<TDataRequest>()->Serial != FInfoSerial)
    Abort();
  std::vector<std::unique_ptr<TLatencyItem>> Items = ReadLatencyItems(Reader);
  TLoadedInfo Info;
  if (!Items.empty()) {
    Info.LoadedP90 = Items.back()->WorstLoadedP90();
    Info.Grade = Items.back()->Grade;
  }
  Device->LoadedInfo() = Info;
}

void TfmVantor::ReloadPeriodData() {
  ++FDataSerial; // answers to earlier requests are dropped from now on
  std::vector<TDeviceRow *> Selected = SelectedRows();
  auto Range = GetPeriodRange();
  TNodeDevice *Next = nullptr;
  if (Selected.size() == 1 && Range && Selected[0]->Device()->State() == dsReady)
    Next = Selected[0]->Device();
  // Data of the same device and period stays shown until its answer replaces it, and
  // stays when that answer fails.
  if (!Next || Next != FPeriodDevice || Range != FPeriodRange) {
    ShowPeriodData({});
    // The banded chart stays while the same device answers for another period.
    ShowLatency({}, FLatencyShown && Next == FPeriodDevice);
  }
  FPeriodDevice = Next;
  FPeriodRange = Range;
  if (!Next) {
    UpdateTargetsPage();
    return;
  }
  PostPeriodCommand(FPeriodDevice, XmlGetPeriodData, *Range, FDataSerial,
                    &TfmVantor::HandlePeriodDataAnswer);
  // Comes after the period data, which clears the latency chart.
  if (FPeriodDevice->Supports(XmlGetResponsiveness))
    PostPeriodCommand(FPeriodDevice, XmlGetResponsiveness, *Range, FDataSerial,
                      &TfmVantor::HandleLatencyDataAnswer);
  ReloadLatency();
}

TLatencyScope TfmVantor::CurrentScope() const {
  int Index = cmbLatencyScope->currentIndex();
  if (Index < 0 || Index >= static_cast<int>(FScopes.size()))
    return {"All", "all", 0};
  return FScopes[static_cast<size_t>(Index)];
}

void TfmVantor::ReloadLatency() {
  ++FLatencySerial; // answers to earlier requests are dropped from now on
  // Only the shown device is asked, and only for the chosen period and scope.
  if (!FPeriodDevice || !FPeriodRange || !FPeriodDevice->Supports(XmlGetLatency)) {
    UpdateTargetsPage();
    return;
  }
  FPeriodDevice->PostCommand(
      XmlGetLatency, {"date-lo", "date-hi", "scope"},
      TCommandTag::Object(std::make_unique<TDataRequest>(TDataRequest{FLatencySerial})),
      [this](TNodeDevice *D, TCommandReader &Reader, const TCommandTag &Tag) {
        HandleLatencyAnswer(D, Reader, Tag);
      },
      {TCommandValue::Date(FromQDateTime(FPeriodRange->DateLo)),
       TCommandValue::Date(FromQDateTime(FPeriodRange->DateHi)),
       TCommandValue(CurrentScope().Value.toStdString())});
}

void TfmVantor::HandleLatencyAnswer(TNodeDevice *Device, TCommandReader &Reader,
                                    const TCommandTag &Tag) {
  if (Device != FPeriodDevice || Tag.As<TDataRequest>()->Serial != FLatencySerial)
    Abort();
  TPercentileData Data = ReadPercentileData(Reader);
  // Hours recorded before the agent kept percentiles show on the plain chart; a chosen
  // family or target keeps the banded one, with its empty message.
  bool Shown = !Data.Hours.empty() || CurrentScope().Family != 0;
  ShowLatency(std::move(Data), Shown);
}

void TfmVantor::ShowLatency(TPercentileData Data, bool Shown) {
  FLatency = std::move(Data);
  FLatencyShown = Shown;
  ctLatency->Load(FLatency.Hours);
  FPingStack->setCurrentWidget(Shown ? static_cast<QWidget *>(ctLatency) : ctPing);
  pnLatencyScope->setVisible(Shown);
  // The choices follow the device's targets; the chosen one stays while it is offered.
  TLatencyScope Chosen = CurrentScope();
  FScopes = LatencyScopes(FPeriodDevice ? FPeriodDevice->Targets() : std::vector<TTargetReach>{},
                          FLatency.Targets);
  if (Shown && std::find(FScopes.begin(), FScopes.end(), Chosen) == FScopes.end())
    FScopes.push_back(Chosen);
  QSignalBlocker Block(cmbLatencyScope);
  cmbLatencyScope->clear();
  for (const TLatencyScope &Scope : FScopes)
    cmbLatencyScope->addItem(Scope.Text);
  auto It = std::find(FScopes.begin(), FScopes.end(), Chosen);
  cmbLatencyScope->setCurrentIndex(It == FScopes.end() ? 0
                                                       : static_cast<int>(It - FScopes.begin()));
  UpdateTargetsPage();
  FExport->UpdateActions();
}

void TfmVantor::UpdateTargetsPage() {
  std::vector<TTargetReach> Known;
  if (FPeriodDevice)
    Known = FPeriodDevice->Targets();
  FTargetsModel->SetRows(TargetRows(Known, FLatency.Targets, CurrentScope().Family));
}

void TfmVantor::ShowPeriodData(TPeriodItems Items) {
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
  FPeriodData.FinishLoad();
  FDownModel->EndReload();
  ctSpeed->Load(FPeriodData);
  ctPing->Load(FPeriodData);
  ctLoaded->Load(FPeriodData);
  FExport->UpdateActions();
}

void TfmVantor::ShowLatencyData(std::vector<std::unique_ptr<TLatencyItem>> Items) {
  FPeriodData.ClearLatencies();
  for (auto &Item : Items)
    FPeriodData.AddLatency(std::move(Item));
  FPeriodData.FinishLoad();
  ctLoaded->Load(FPeriodData);
  FExport->UpdateActions();
}

void TfmVantor::HandleLatencyDataAnswer(TNodeDevice *Device, TCommandReader &Reader,
                                        const TCommandTag &Tag) {
  if (Device != FPeriodDevice || Tag.As<TDataRequest>()->Serial != FDataSerial)
    Abort();
  ShowLatencyData(ReadLatencyItems(Reader));
}

void TfmVantor::HandlePeriodDataAnswer(TNodeDevice *Device, TCommandReader &Reader,
                                       const TCommandTag &Tag) {
  // Only the answer to the last request may fill the charts and the list.
  if (Device != FPeriodDevice || Tag.As<TDataRequest>()->Serial != FDataSerial)
    Abort();
  ShowPeriodData(ReadPeriodItems(Reader));
}

void TfmVantor::cmbPeriodChange() {
  RefreshPeriodInfo();
  ReloadPeriodData();
}

// --- actions ------------------------------------------------------------------------------

bool TfmVantor::AllSelected(const std::function<bool(const TNodeDevice &)> &Test) const {
  std::vector<TDeviceRow *> Rows = SelectedRows();
  if (Rows.empty())
    return false;
  for (TDeviceRow *R : Rows)
    if (!Test(*R->Device()))
      return false;
  return true;
}

void TfmVantor::UpdateActions() {
  acDeviceRemove->setEnabled(AllSelected([](const TNodeDevice &) { return true; }));
  bool Ready = AllSelected([](const TNodeDevice &D) { return D.State() == dsReady; });
  for (QAction *Action : {acDeviceSettings, acDeviceRename, acAlerts, acReset})
    Action->setEnabled(Ready);
  acDeviceReconnect->setEnabled(AllSelected([](const TNodeDevice &D) {
    return D.State() == dsNotConnected || D.State() == dsVersionMismatch;
  }));
  acRunNow->setEnabled(AllSelected([](const TNodeDevice &D) {
    return D.State() == dsReady && D.Settings().SpeedEnabled() && D.TestState() == tsIdle;
  }));
}

std::string TfmVantor::SelectionText() const {
  std::vector<std::string> Texts;
  for (TDeviceRow *R : SelectedRows())
    Texts.push_back(R->Device()->ToString());
  return ::SelectionText(Texts);
}

bool TfmVantor::AskConfirm(const QString &Text) {
  if (FOptions.Confirm)
    return FOptions.Confirm(Text);
  return TDialogMessage::Confirm(Text);
}

void TfmVantor::OpenLink(const QUrl &Url) {
  if (!(FOptions.OpenUrl ? FOptions.OpenUrl(Url) : QDesktopServices::openUrl(Url)))
    TDialogMessage::Error(QString("Cannot open %1").arg(Url.toDisplayString()));
}

void TfmVantor::OpenManual() {
  QString Readme = QDir(FOptions.DocDir).filePath("README.md");
  if (!QFileInfo::exists(Readme)) {
    TDialogMessage::Error(QString("The documentation is not installed (%1).").arg(Readme));
    return;
  }
  OpenLink(QUrl::fromLocalFile(Readme));
}

void TfmVantor::OpenProjectPage() {
  if (FOptions.ProjectPage.isEmpty())
    OpenManual();
  else
    OpenLink(QUrl(FOptions.ProjectPage));
}

void TfmVantor::acConnectExecute() {
  TfmConnect Dialog(this);
  if (Dialog.exec() != QDialog::Accepted)
    return;
  TDeviceRow *R = AddDevice(Dialog.cmbHostName->currentText().trimmed().toStdString(), "",
                            Dialog.lePassword->text().toStdString());
  ConnectDevice(R);
}

void TfmVantor::acDeviceSettingsExecute() {
  std::vector<TNodeDevice *> Devices;
  for (TDeviceRow *R : SelectedRows())
    Devices.push_back(R->Device());
  std::vector<TNodeDevice *> Skipped;
  if (!ExecuteDeviceSettings(this, Devices, SelectionText(), &Skipped))
    return;
  if (Skipped.empty()) {
    statusBar()->showMessage("Settings sent");
    return;
  }
  std::vector<std::string> Names;
  for (TNodeDevice *Device : Skipped)
    Names.push_back(Device->Nick().empty() ? Device->Name() : Device->Nick());
  statusBar()->showMessage(QString::fromStdString("Settings not sent to " + ::SelectionText(Names) +
                                                  " (not connected)"));
}

void TfmVantor::acAlertsExecute() {
  std::vector<TDeviceRow *> Rows = SelectedRows();
  if (Rows.empty())
    return; // silent abort
  // The tag keeps the selection: the list goes to these devices on OK.
  auto Selection = std::make_unique<std::vector<TNodeDevice *>>();
  for (TDeviceRow *R : Rows)
    Selection->push_back(R->Device());
  // Asked first on the same connection, so the answer (or the agent's not knowing
  // the command, which leaves the features empty) is in before the list arrives.
  auto Features = std::make_shared<TAlertFeatures>();
  if (Rows[0]->Device()->Supports(XmlGetAlertFeatures))
    Rows[0]->Device()->PostCommand(
        XmlGetAlertFeatures, {}, TCommandTag(),
        [Features](TNodeDevice *, TCommandReader &Reader, const TCommandTag &) {
          *Features = TAlertFeatures::FromText(Reader.ReadString("features"));
        },
        {});
  Rows[0]->Device()->PostCommand(
      XmlGetAlerts, {}, TCommandTag::Object(std::move(Selection)),
      [this, Features](TNodeDevice *Device, TCommandReader &Reader, const TCommandTag &Tag) {
        if (!RowOfDevice(Device))
          Abort();
        // The dialog opens after the handler has returned: the device's worker waits
        // for its handler, so a device removed while the dialog is open would
        // otherwise be destroyed from inside its own handler.
        auto Targets = *Tag.As<std::vector<TNodeDevice *>>();
        std::string Json = Reader.ReadString("json");
        // A list the console cannot read is a bad answer: it fails the exchange here,
        // which marks the device not connected with the reason.
        CheckAlertList(Json);
        QMetaObject::invokeMethod(
            this,
            [this, Device, Targets, Features, Json = std::move(Json)]() mutable {
              if (!RowOfDevice(Device) || !ExecuteAlertList(this, Device, Json, *Features))
                return;
              for (TNodeDevice *Target : Targets)
                if (RowOfDevice(Target))
                  PostAlertList(Target, Json);
            },
            Qt::QueuedConnection);
      },
      {});
}

void TfmVantor::acRunNowExecute() {
  for (TDeviceRow *R : SelectedRows())
    R->Device()->PostCommand(
        XmlRunTest, {}, TCommandTag::Reference(R),
        [this](TNodeDevice *, TCommandReader &, const TCommandTag &) { QueryStatus(); }, {});
}

void TfmVantor::acResetExecute() {
  if (!AskConfirm("Are you sure you want to reset the app? This will permanently delete all "
                  "recorded connection speed and ping time data. This action cannot be undone."))
    return;
  for (TDeviceRow *R : SelectedRows())
    R->Device()->PostCommand(XmlReset, {}, TCommandTag::Reference(R),
                             [this](TNodeDevice *, TCommandReader &, const TCommandTag &) {
                               RefreshPeriodInfo();
                               ReloadPeriodData();
                             },
                             {});
}

void TfmVantor::acDeviceReconnectExecute() {
  for (TDeviceRow *R : SelectedRows()) {
    TfmConnect Dialog(this);
    Dialog.setWindowTitle("Reconnect");
    Dialog.cmbHostName->setEditText(QString::fromStdString(R->Device()->Host()));
    Dialog.cmbHostName->setEnabled(false);
    Dialog.lePassword->setText(QString::fromStdString(R->Device()->Password()));
    if (Dialog.exec() != QDialog::Accepted)
      continue;
    int K = FModel->RowOf(R);
    if (K < 0)
      continue;
    if (R->Device() == FPeriodDevice)
      FPeriodDevice = nullptr;
    // Everything remembered of the device but its password stays as it was.
    TSavedDevice Saved = SavedDeviceOf(*R->Device());
    Saved.Password = Dialog.lePassword->text().toStdString();
    std::unique_ptr<TNodeDevice> Device = CreateSavedDevice(Saved);
    Device->SetOnChange([this](TNodeDevice *Sender) { RepaintTable(Sender); });
    auto NewRow = std::make_unique<TDeviceRow>(std::move(Device));
    TDeviceRow *Fresh = NewRow.get();
    FModel->ReplaceDevice(K, std::move(NewRow));
    ConnectDevice(Fresh);
  }
}

void TfmVantor::acDeviceRenameExecute() {
  if (SelectedRows().empty())
    return;
  bool Ok = false;
  QString Nick = QInputDialog::getText(this, QString::fromStdString("Rename " + SelectionText()),
                                       "Rename to", QLineEdit::Normal, QString(), &Ok);
  if (!Ok)
    return;
  for (TDeviceRow *R : SelectedRows())
    R->Device()->SetNick(Nick.toStdString());
  RepaintTable(nullptr);
}

void TfmVantor::acDeviceRemoveExecute() {
  if (SelectedRows().empty())
    return;
  if (!AskConfirm("This will remove the selected device from the list of connected devices. You "
                  "can re-add it again by clicking the 'Connect to' button."))
    return;
  RemoveRows(SelectedRows());
}

void TfmVantor::acPreferencesExecute() {
  TfmPreferences Dialog(this);
  Dialog.SetSchemeIndex(FColorScheme);
  Dialog.SetColors(FColors);
  if (Dialog.exec() == QDialog::Accepted) {
    FColorScheme = Dialog.SchemeIndex();
    FColors = Dialog.Colors();
  }
  SaveSettings();
  ApplyChartColors();
}

void TfmVantor::acAboutExecute() {
  TfmAbout Dialog(this, acWebSite, acContactUs);
  Dialog.exec();
}

void TfmVantor::ApplyChartColors() {
  if (Preferences) {
    Preferences->SetRecvColor(FColors.RecvColor);
    Preferences->SetSendColor(FColors.SendColor);
    Preferences->SetBackColor(FColors.BackColor);
    Preferences->SetTextColor(FColors.TextColor);
  }
  ctSpeed->ApplyColors(FColors);
  ctPing->ApplyColors(FColors);
  ctLoaded->ApplyColors(FColors);
  ctLatency->ApplyColors(FColors);
}

void TfmVantor::ApplyStyleColors() {
  QPalette Palette = QApplication::palette();
  for (TTimeChart *Chart :
       std::initializer_list<TTimeChart *>{ctSpeed, ctPing, ctLoaded, ctLatency})
    Chart->ApplyStyleColors(Palette.color(QPalette::Window), Palette.color(QPalette::WindowText));
}

// --- persistence --------------------------------------------------------------------------

void TfmVantor::LoadSettings() {
  QRect Screen = screen() ? screen()->availableGeometry() : QRect(0, 0, 1920, 1080);
  TSavedWindow Defaults;
  Defaults.Width = DesignedWidth;
  Defaults.Height = DesignedHeight;
  Defaults.Colors = ColorSchemes()[0].Colors();
  TSavedWindow Window = FStore.LoadWindow(Defaults);
  // The default position centres the window at its saved size.
  Defaults.Left = Screen.width() / 2 - Window.Width / 2;
  Defaults.Top = Screen.height() / 2 - Window.Height / 2;
  Window = FStore.LoadWindow(Defaults);
  setGeometry(Window.Left, Window.Top, Window.Width, Window.Height);
  if (Window.State == 2)
    setWindowState(Qt::WindowMaximized); // a saved minimised window opens normal
  FColorScheme = Window.ColorScheme;
  FColors = Window.Colors;

  std::vector<TSavedColumn> DefaultColumns(TDeviceTableModel::ColumnCount);
  for (int K = 0; K < TDeviceTableModel::ColumnCount; ++K)
    DefaultColumns[K] = {true, TDeviceTableModel::DefaultWidth(K), K};
  std::vector<TSavedColumn> Columns = FStore.LoadColumns(DefaultColumns);
  QHeaderView *Header = stMainView->header();
  std::vector<std::pair<int, int>> Positions;
  for (int K = 0; K < TDeviceTableModel::ColumnCount; ++K) {
    FColumnWidths[K] = Columns[K].Width;
    stMainView->setColumnWidth(K, FColumnWidths[K]);
    Positions.emplace_back(Columns[K].Position, K);
    mmiColumns->actions()[K]->setChecked(Columns[K].Visible);
  }
  std::sort(Positions.begin(), Positions.end());
  for (int Visual = 0; Visual < static_cast<int>(Positions.size()); ++Visual)
    Header->moveSection(Header->visualIndex(Positions[Visual].second), Visual);
  ApplyColumnVisibility();

  for (const TSavedDevice &Saved : FStore.LoadDevices())
    ConnectDevice(AddDevice(Saved));
}

void TfmVantor::SaveSettings() {
  TSavedWindow Window;
  Window.State = isMinimized() ? 1 : (isMaximized() ? 2 : 0);
  Window.Left = geometry().left();
  Window.Top = geometry().top();
  Window.Width = geometry().width();
  Window.Height = geometry().height();
  Window.ColorScheme = FColorScheme;
  Window.Colors = FColors;
  FStore.SaveWindow(Window);

  std::vector<TSavedColumn> Columns(TDeviceTableModel::ColumnCount);
  QHeaderView *Header = stMainView->header();
  for (int K = 0; K < TDeviceTableModel::ColumnCount; ++K) {
    bool Visible = !stMainView->isColumnHidden(K);
    Columns[K] = {Visible, Visible ? stMainView->columnWidth(K) : FColumnWidths[K],
                  Header->visualIndex(K)};
  }
  FStore.SaveColumns(Columns);

  std::vector<TSavedDevice> Devices;
  for (int K = 0; K < RowCount(); ++K)
    Devices.push_back(SavedDeviceOf(*Row(K)->Device()));
  FStore.SaveDevices(Devices);
}

int RunConsole(bool StartHidden) {
  TInstallMutex Marker("Quillon Vantor");
  bool Dark = IsDarkPalette(QApplication::palette());
  if (Dark)
    ApplyDarkAppearance();
  QApplication::setApplicationDisplayName("Vantor");
  TConsoleOptions Options;
  Options.Dark = Dark;
  auto Timings = TConsoleTimings::FromEnvironment();
  TfmVantor Window(Options);
  if (Timings)
    Timings->Watch(Window);
  if (!StartHidden)
    Window.show();
  // Hidden, the window still connects and polls its devices; the tray icon shows it.
  return QApplication::exec();
}
