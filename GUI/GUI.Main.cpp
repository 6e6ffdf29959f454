/*
 * Builds the main window around a table of devices and drives it from two sides: user actions and
 * a one-second timer send requests through FPoller, and the poller's signals bring the answers
 * back here. Rows live in FModel and own their devices, so code that removes or replaces a row
 * first tells the poller to forget the device. The current selection and the period box decide
 * what the charts in FView show, and ReloadPeriodData is where the two meet. FUpdatePending links
 * a running test to the reload that follows its end. Settings and the device list are read at
 * construction and written back on destruction.
 */
#include "GUI.Main.h"

#include "GUI.About.h"
#include "GUI.Alerts.List.h"
#include "GUI.Connect.h"
#include "GUI.DeviceSettings.h"
#include "GUI.Export.h"
#include "GUI.Main.Placement.h"
#include "GUI.Main.Poller.h"
#include "GUI.Main.Table.View.h"
#include "GUI.Main.View.h"
#include "GUI.Report.Dialog.h"
#include "GUI.Types.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

// Options is moved into FOptions, so the later initializers read FOptions and rely on it being
// declared before FView and FStore. The order of the calls in the body matters too: the poller,
// actions and menus come before the commands that use them, and CreateCommands makes the FColumns
// that CreateCentral attaches to the table.
TfmVantor::TfmVantor(TConsoleOptions Options, QWidget *Parent)
    : QMainWindow(Parent), FOptions(std::move(Options)),
      FView(new TPeriodView(FOptions.Dark, this)),
      FStore(FOptions.SettingsFile, FOptions.UseKeyring) {
  LoadConsoleResources();
  setWindowTitle("Vantor");
  setWindowIcon(QIcon(":/icons/logo.svg"));
  resize(DesignedWidth, DesignedHeight);
  // The lookup goes through FModel, which has no value until CreateCentral runs, so it must not be
  // called before then.
  FPoller =
      new TAgentPoller([this](const TNodeDevice *Device) { return RowOfDevice(Device); }, this);
  ConnectPoller();
  CreateActions(this);
  ConnectActions();
  CreateMenus(this);
  CreateCommands();
  CreateToolBar(this);
  CreateCentral();
  ConnectKeyboard(stMainView, [this] {
    QueryStatus();
    RefreshPeriodInfo();
    ReloadPeriodData();
  });
  FTray = CreateTray(this);
  tmMain = new QTimer(this);
  tmMain->setInterval(1000);
  connect(tmMain, &QTimer::timeout, this, &TfmVantor::tmMainTimer);
  // This already adds and connects the saved devices, and AddDevice calls UpdateActions, so the
  // table, its selection model and the actions must exist by now. The colours it reads are applied
  // just below.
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
  // The device list is written from the rows, so this has to come before they are removed;
  // afterwards an empty list would be saved.
  SaveSettings();
  // The rows free their devices, whose workers may still call back into the window.
  while (FModel->rowCount() > 0)
    FModel->RemoveRow(FModel->rowCount() - 1);
}

void TfmVantor::ConnectActions() {
  // The first entry spells out std::pair so that the element type can be deduced from it; the
  // braced entries after it convert to that type. A handler added here must therefore have the
  // same signature as the others.
  for (auto [Action, Handler] : {std::pair{acConnect, &TfmVantor::acConnectExecute},
                                 {acDeviceSettings, &TfmVantor::acDeviceSettingsExecute},
                                 {acAlerts, &TfmVantor::acAlertsExecute},
                                 {acRunNow, &TfmVantor::acRunNowExecute},
                                 {acReset, &TfmVantor::acResetExecute},
                                 {acDeviceReconnect, &TfmVantor::acDeviceReconnectExecute},
                                 {acDeviceRename, &TfmVantor::acDeviceRenameExecute},
                                 {acDeviceRemove, &TfmVantor::acDeviceRemoveExecute},
                                 {acPreferences, &TfmVantor::acPreferencesExecute},
                                 {acAbout, &TfmVantor::acAboutExecute}})
    connect(Action, &QAction::triggered, this, Handler);
  connect(acUserManual, &QAction::triggered, this,
          [this] { OpenManual(FOptions.DocDir, FOptions.OpenUrl); });
  // Without a project page named for this build, both lead to the documentation.
  for (QAction *Page : {acWebSite, acContactUs})
    connect(Page, &QAction::triggered, this,
            [this] { OpenProjectPage(FOptions.ProjectPage, FOptions.DocDir, FOptions.OpenUrl); });
  connect(acExit, &QAction::triggered, this, &QWidget::close);
}

void TfmVantor::CreateCommands() {
  FColumns = new TColumnLayout(mmiColumns, this);
  FExport = new TExportCommands(this, FView->PeriodData(), acExportPingData, acExportSpeedData,
                                acExportDowntimeData, pmExport, acExportLatencyData);
  // The caption is computed by a callback because it depends on the chosen scope: family 0 keeps
  // the plain text of the action, while a scope whose Text is IPv4 adds " (IPv4)".
  FExport->AddPercentileExport(acExportPercentileData, FView->LatencyData(), [this] {
    TLatencyScope Scope = FView->CurrentScope();
    return Scope.Family == 0 ? acExportPercentileData->text()
                             : acExportPercentileData->text() + " (" + Scope.Text + ")";
  });
  FExport->ProposeNames([this](const QString &Title) {
    TNodeDevice *Device = PeriodDevice();
    return ProposedExportName(Device ? QString::fromStdString(Device->ToString()) : QString(),
                              Title, GetPeriodRange());
  });
  FView->Follow(FPoller, [this] { FExport->UpdateActions(); });
  TProviderReportHooks Hooks;
  // Gives a device only for a selection of exactly one row; none or several give null. Unlike
  // PeriodDevice(), the device need not be ready.
  Hooks.SelectedDevice = [this]() -> TNodeDevice * {
    std::vector<TDeviceRow *> Rows = SelectedRows();
    return Rows.size() == 1 ? Rows.front()->Device() : nullptr;
  };
  Hooks.PeriodRange = [this] { return GetPeriodRange(); };
  Hooks.SaveSettings = [this] { SaveSettings(); };
  FProviderReport = new TProviderReportCommands(this, std::move(Hooks), acProviderReport,
                                                acContract, pmExport, pmDevice);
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
  // GetPeriodRange passes on the index of the chosen entry, not its text, so reordering or
  // inserting entries here changes what the indexes mean.
  cmbPeriod->addItems({"Today", "Yesterday", "This Week", "Last Week", "This Month", "Last Month"});
  // Set before the change signal is connected below, so it does not start a query while the window
  // is still being built.
  cmbPeriod->setCurrentIndex(0);
  Flow->addWidget(edFind);
  Flow->addWidget(cmbPeriod);
  Flow->addStretch();
  Layout->addLayout(Flow);

  FModel = new TDeviceTableModel(this);
  FProxy = new TDeviceTableProxy(this);
  FProxy->setSourceModel(FModel);
  stMainView = CreateDeviceTableView(FProxy);
  FColumns->SetView(stMainView);

  pcCharts = FView->CreateTabs([this] {
    FView->UpdateTargetsPage();
    ReloadLatency();
  });
  // These are copies of the view's pointers, taken once after CreateTabs. If the view ever
  // replaced one of these widgets, the copy here would dangle.
  ctSpeed = FView->ctSpeed;
  ctPing = FView->ctPing;
  ctLoaded = FView->ctLoaded;
  ctLatency = FView->ctLatency;
  pnLatencyScope = FView->pnLatencyScope;
  cmbLatencyScope = FView->cmbLatencyScope;
  FPingStack = FView->FPingStack;
  stTargets = FView->stTargets;
  FTargetsModel = FView->FTargetsModel;
  stDowntime = FView->stDowntime;
  FDownModel = FView->FDownModel;

  auto *Splitter = new QSplitter(Qt::Vertical);
  Splitter->addWidget(stMainView);
  Splitter->addWidget(pcCharts);
  Splitter->setStretchFactor(0, 2);
  Splitter->setStretchFactor(1, 3);
  Splitter->setChildrenCollapsible(false); // the window stops shrinking instead
  Layout->addWidget(Splitter, 1);
  setCentralWidget(Central);

  connect(edFind, &QLineEdit::textChanged, FProxy, &TDeviceTableProxy::SetFindText);
  connect(cmbPeriod, &QComboBox::currentIndexChanged, this, &TfmVantor::cmbPeriodChange);
  // The selection model belongs to the model currently set on the view. Setting another model
  // later would install a new one and this connection would no longer report changes.
  connect(stMainView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    ReloadPeriodData();
    UpdateActions();
  });
  connect(stMainView, &QTreeView::doubleClicked, this, [this] {
    // A device may have changed state since the actions were last updated, so they are brought up
    // to date before the enabled flag decides whether the dialog opens.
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
}

// --- rows ---------------------------------------------------------------------------------

TDeviceRow *TfmVantor::AddDevice(const std::string &Host, const std::string &Nick,
                                 const std::string &Password) {
  // Fields other than these three keep the defaults of TSavedDevice.
  TSavedDevice Saved;
  Saved.Host = Host;
  Saved.Nick = Nick;
  Saved.Password = Password;
  return AddDevice(Saved);
}

// Adds the row without contacting the agent; callers follow up with ConnectDevice. The returned
// pointer is not owning: the model holds the row, and the pointer ends with RemoveRow or
// ReplaceDevice.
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
  FPoller->Connect(Device);
  RepaintTable(Device);
}

int TfmVantor::RowCount() const {
  return FModel->rowCount();
}

TDeviceRow *TfmVantor::Row(int Index) const {
  return RowAt(*FModel, Index);
}

// Null means that the device has no row, which callers use to find out whether it is still in the
// table. The leading :: is needed because this member hides the free function of the same name.
TDeviceRow *TfmVantor::RowOfDevice(const TNodeDevice *Device) const {
  return ::RowOfDevice(*FModel, Device);
}

// The view selects proxy rows, whose numbers can differ from the model's while a find text is set,
// so they are mapped to source rows before the lookup.
std::vector<TDeviceRow *> TfmVantor::SelectedRows() const {
  return RowsAt(*FModel, SelectedSourceRows(*stMainView, *FProxy));
}

// Rows that are no longer in the model are skipped, since RowOf gives them a negative index.
void TfmVantor::SelectRows(const std::vector<TDeviceRow *> &Rows) {
  std::vector<int> Source;
  for (TDeviceRow *R : Rows)
    if (int K = FModel->RowOf(R); K >= 0)
      Source.push_back(K);
  SelectSourceRows(*stMainView, *FProxy, Source);
}

// Filters by whichever state is passed, despite the name: the timer also uses it to collect the
// devices that are not connected.
std::vector<TDeviceRow *> TfmVantor::ReadyDevices(TDeviceState State) const {
  return RowsInState(*FModel, State);
}

void TfmVantor::RemoveRows(const std::vector<TDeviceRow *> &Rows) {
  for (TDeviceRow *R : Rows) {
    // The poller has to let go of the device first, because removing the row frees it.
    FPoller->Forget(R->Device());
    // Looked up anew for each row, as a removal shifts the ones below it: after row 1 goes, the
    // former row 3 is row 2. A row must not appear twice in the list, since the second pass would
    // use a freed pointer.
    int K = FModel->RowOf(R);
    if (K >= 0)
      FModel->RemoveRow(K);
  }
  UpdateActions();
}

// A null device is passed on as a null row, which is how a change to several rows at once is
// reported. A device without a row ends up the same way in the model.
void TfmVantor::RepaintTable(TNodeDevice *Device) {
  FModel->DeviceChanged(Device ? RowOfDevice(Device) : nullptr);
  FView->DeviceChanged(Device);
}

// --- polling ------------------------------------------------------------------------------

bool TfmVantor::Busy() {
  for (TDeviceRow *R : ReadyDevices(dsReady))
    if (R->Device()->TestState() != tsIdle) {
      // The check has a side effect: seeing a running test also records that the data must be
      // reloaded once it ends. tmMainTimer depends on this.
      FUpdatePending = true;
      return true;
    }
  return false;
}

// Runs once a second. The count is raised at the end, so ticks 0, 60 and 120 are minute ticks and
// the first tick already counts as one. In between, the status is asked only while a test runs.
void TfmVantor::tmMainTimer() {
  bool Minute = FTimerCount % 60 == 0;
  // Lost connections are retried once a minute. Devices in dsVersionMismatch are left out and wait
  // for the reconnect action.
  if (Minute)
    for (TDeviceRow *R : ReadyDevices(dsNotConnected))
      ConnectDevice(R);
  if (Minute || Busy())
    QueryStatus();
  // Suppose a test is seen from tick 61 to 89. Busy() sets the flag and each tick asks for the
  // status; at tick 90 the device is idle, Busy() is false, and the summary and charts are fetched
  // again.
  if (FUpdatePending && !Busy()) {
    RefreshPeriodInfo();
    ReloadPeriodData();
    // Without this the reload would repeat every second after the test.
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
  FPoller->QueryStatus(Row->Device());
}

void TfmVantor::ConnectPoller() {
  connect(FPoller, &TAgentPoller::VersionMismatch, this,
          [](TNodeDevice *, const std::string &NodeName, const std::string &Version,
             const std::string &Own) {
            // The four strings fill the %s places in order, so the translation from signal to text
            // depends on their sequence: product, node, the agent's version, the console's own.
            TDialogMessage::Warning(
                "You are trying to connect to a different version of %s.\r\n\r\nThe service "
                "version on %s is %s while the management console version is %s.\r\n\r\n"
                "Please update your installation to the newest version.",
                "Vantor", NodeName.c_str(), Version.c_str(), Own.c_str());
          });
  connect(FPoller, &TAgentPoller::SessionReady, this, &TfmVantor::SessionReady);
  connect(FPoller, &TAgentPoller::CertificatePinned, this,
          [](TNodeDevice *Device, const std::string &NodeName) {
            TDialogMessage::Success(
                "%s is reached over HTTPS. Its certificate is now pinned for this device:"
                "\r\n\r\nSHA-256 %s\r\n\r\nCompare it with the agent's own (sudo openssl "
                "x509 -noout -fingerprint -sha256 -in /etc/vantor/tls/agent.crt). A different "
                "certificate will be refused.",
                NodeName.c_str(), Device->Fingerprint().c_str());
          });
  connect(FPoller, &TAgentPoller::AlertsRead, this, &TfmVantor::ShowAlertList);
  // Asks at once instead of leaving the status to the next minute tick, which can be up to 60
  // seconds away.
  connect(FPoller, &TAgentPoller::TestStarted, this, [this] { QueryStatus(); });
  // A reset deletes recorded data, so both the summaries in the table and the charts are out of
  // date.
  connect(FPoller, &TAgentPoller::ResetDone, this, [this] {
    RefreshPeriodInfo();
    ReloadPeriodData();
  });
}

void TfmVantor::SessionReady(TNodeDevice *Device) {
  // Only this device is new: asking every ready one again would cost N(N+1)/2
  // requests when N devices connect at start.
  if (TDeviceRow *Row = RowOfDevice(Device)) {
    QueryPeriodInfo(Row);
    QueryStatus(Row);
  }
  UpdateActions();
}

// --- period data --------------------------------------------------------------------------

std::optional<TPeriodRange> TfmVantor::GetPeriodRange() const {
  // Today is called each time, so the same entry gives a new range after midnight. An empty result
  // means that there is no period to ask for, and callers must check for it.
  return ::GetPeriodRange(cmbPeriod->currentIndex(), FOptions.Today());
}

void TfmVantor::RefreshPeriodInfo() {
  auto Range = GetPeriodRange();
  if (!Range)
    return;
  // Begins a new round for a query of all ready devices. SessionReady asks for a single device
  // through QueryPeriodInfo and so stays within the current round.
  FPoller->NewInfoRound();
  for (TDeviceRow *R : ReadyDevices(dsReady))
    QueryPeriodInfo(R);
}

void TfmVantor::QueryPeriodInfo(TDeviceRow *Row) {
  auto Range = GetPeriodRange();
  if (!Range)
    return;
  FPoller->QueryPeriodInfo(Row->Device(), *Range);
}

// Brings the charts in line with the selection and the period. It is called on a change of either,
// after a test and after a reset, so it must cope with being asked again for what is already
// shown.
void TfmVantor::ReloadPeriodData() {
  FPoller->DropPeriodData(); // answers to earlier requests are dropped from now on
  std::vector<TDeviceRow *> Selected = SelectedRows();
  auto Range = GetPeriodRange();
  TNodeDevice *Next = nullptr;
  // The charts need one ready device and a valid period. With none or several rows selected Next
  // stays null, and the charts are emptied below.
  if (Selected.size() == 1 && Range && Selected[0]->Device()->State() == dsReady)
    Next = Selected[0]->Device();
  // Data of the same device and period stays shown until its answer replaces it, and
  // stays when that answer fails.
  if (!Next || Next != PeriodDevice() || Range != FPoller->PeriodRange()) {
    FView->ShowPeriodData({});
    // The banded chart stays while the same device answers for another period.
    FView->ShowLatency({}, LatencyShown() && Next == PeriodDevice());
  }
  // Has to come after the comparison above, which needs the device and range shown until now.
  // Going from Today to Yesterday on one device clears the period data but keeps the banded chart;
  // choosing another device clears both.
  FPoller->SetShown(Next, Range);
  if (!Next) {
    FView->UpdateTargetsPage();
    return;
  }
  FPoller->QueryPeriodData();
  ReloadLatency();
}

void TfmVantor::ReloadLatency() {
  // Only the shown device is asked, and only for the chosen period and scope.
  if (!FPoller->QueryLatency(FView->CurrentScope().Value.toStdString()))
    FView->UpdateTargetsPage();
}

TNodeDevice *TfmVantor::PeriodDevice() const {
  return FPoller->PeriodDevice();
}

const TPeriodData &TfmVantor::PeriodData() const {
  return FView->PeriodData();
}

const TPercentileData &TfmVantor::LatencyData() const {
  return FView->LatencyData();
}

bool TfmVantor::LatencyShown() const {
  return FView->LatencyShown();
}

// The summaries of all ready devices depend on the period, not just the charts of the selected
// one, so both are asked for again.
void TfmVantor::cmbPeriodChange() {
  RefreshPeriodInfo();
  ReloadPeriodData();
}

// --- actions ------------------------------------------------------------------------------

bool TfmVantor::AllSelected(const std::function<bool(const TNodeDevice &)> &Test) const {
  std::vector<TDeviceRow *> Rows = SelectedRows();
  // An empty selection counts as a failed test. Otherwise the loop would find nothing wrong and
  // the actions would be enabled with no row to work on.
  if (Rows.empty())
    return false;
  for (TDeviceRow *R : Rows)
    if (!Test(*R->Device()))
      return false;
  return true;
}

// The outcome depends on device states as well as the selection, so this also runs on each timer
// tick and when a session becomes ready.
void TfmVantor::UpdateActions() {
  // The test accepts any device, which leaves "at least one row selected" as the condition.
  acDeviceRemove->setEnabled(AllSelected([](const TNodeDevice &) { return true; }));
  bool Ready = AllSelected([](const TNodeDevice &D) { return D.State() == dsReady; });
  for (QAction *Action : {acDeviceSettings, acDeviceRename, acAlerts, acReset})
    Action->setEnabled(Ready);
  acDeviceReconnect->setEnabled(AllSelected([](const TNodeDevice &D) {
    return D.State() == dsNotConnected || D.State() == dsVersionMismatch;
  }));
  // One device that is testing, or has speed tests switched off, disables the action for the whole
  // selection.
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

void TfmVantor::acConnectExecute() {
  TfmConnect Dialog(this);
  if (Dialog.exec() != QDialog::Accepted)
    return;
  // The host is trimmed but the password is taken exactly as typed, since spaces may belong to it.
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
  // Names the devices that were passed over by nick, or by node name where the nick is empty.
  for (TNodeDevice *Device : Skipped)
    Names.push_back(Device->Nick().empty() ? Device->Name() : Device->Nick());
  statusBar()->showMessage(QString::fromStdString("Settings not sent to " + ::SelectionText(Names) +
                                                  " (not connected)"));
}

void TfmVantor::acAlertsExecute() {
  std::vector<TDeviceRow *> Rows = SelectedRows();
  if (Rows.empty())
    return; // silent abort
  std::vector<TNodeDevice *> Targets;
  for (TDeviceRow *R : Rows)
    Targets.push_back(R->Device());
  // Only the first selected device is asked for its list. With A, B and C selected, A's list is
  // edited and ShowAlertList then posts the result to all three.
  FPoller->QueryAlerts(Rows[0]->Device(), std::move(Targets));
}

void TfmVantor::ShowAlertList(TNodeDevice *Device, const std::vector<TNodeDevice *> &Targets,
                              const TAlertFeatures &Features, std::string Json) {
  if (!ExecuteAlertList(this, Device, Json, Features))
    return;
  // The targets were chosen when the request was sent, and rows may have been removed while it ran
  // or the dialog was open. The lookup skips a device that is gone before its pointer is used.
  for (TNodeDevice *Target : Targets)
    if (RowOfDevice(Target))
      PostAlertList(Target, Json);
}

void TfmVantor::acRunNowExecute() {
  for (TDeviceRow *R : SelectedRows())
    FPoller->RunTest(R->Device());
}

void TfmVantor::acResetExecute() {
  if (!AskConfirm("Are you sure you want to reset the app? This will permanently delete all "
                  "recorded connection speed and ping time data. This action cannot be undone."))
    return;
  for (TDeviceRow *R : SelectedRows())
    FPoller->Reset(R->Device());
}

void TfmVantor::acDeviceReconnectExecute() {
  // Each selected device gets its own dialog, and cancelling one goes on to the next.
  for (TDeviceRow *R : SelectedRows()) {
    TfmConnect Dialog(this);
    Dialog.setWindowTitle("Reconnect");
    Dialog.cmbHostName->setEditText(QString::fromStdString(R->Device()->Host()));
    Dialog.cmbHostName->setEnabled(false);
    Dialog.lePassword->setText(QString::fromStdString(R->Device()->Password()));
    if (Dialog.exec() != QDialog::Accepted)
      continue;
    // The dialog runs an event loop, so the row's position is looked up only after it closes.
    int K = FModel->RowOf(R);
    if (K < 0)
      continue;
    FPoller->Forget(R->Device());
    // Everything remembered of the device but its password stays as it was.
    TSavedDevice Saved = SavedDeviceOf(*R->Device());
    Saved.Password = Dialog.lePassword->text().toStdString();
    // A new device object takes the place of the old one instead of getting a new password. It
    // therefore needs its own change callback, and the old one must be forgotten by the poller
    // first.
    std::unique_ptr<TNodeDevice> Device = CreateSavedDevice(Saved);
    Device->SetOnChange([this](TNodeDevice *Sender) { RepaintTable(Sender); });
    auto NewRow = std::make_unique<TDeviceRow>(std::move(Device));
    TDeviceRow *Fresh = NewRow.get();
    // The new row takes position K, which keeps the table order. From here on R must not be used;
    // Fresh stands for the row.
    FModel->ReplaceDevice(K, std::move(NewRow));
    ConnectDevice(Fresh);
  }
}

void TfmVantor::acDeviceRenameExecute() {
  if (SelectedRows().empty())
    return;
  // Tells a cancelled dialog from an accepted empty text: the latter is applied and clears the
  // nick.
  bool Ok = false;
  QString Nick = QInputDialog::getText(this, QString::fromStdString("Rename " + SelectionText()),
                                       "Rename to", QLineEdit::Normal,
                                       QString::fromStdString(CommonName(SelectedRows())), &Ok);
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
  // Reached after a cancel too, where it writes the unchanged scheme and colours along with the
  // current window and devices.
  SaveSettings();
  ApplyChartColors();
}

void TfmVantor::acAboutExecute() {
  TfmAbout Dialog(this, acWebSite, acContactUs);
  Dialog.exec();
}

void TfmVantor::ApplyChartColors() {
  // Preferences may be null; the view gets its colours in either case.
  if (Preferences) {
    Preferences->SetRecvColor(FColors.RecvColor);
    Preferences->SetSendColor(FColors.SendColor);
    Preferences->SetBackColor(FColors.BackColor);
    Preferences->SetTextColor(FColors.TextColor);
  }
  FView->ApplyColors(FColors);
}

void TfmVantor::ApplyStyleColors() {
  FView->ApplyStyleColors(QApplication::palette());
}

// --- persistence --------------------------------------------------------------------------

void TfmVantor::LoadSettings() {
  TSavedWindow Window = RestorePlacement(*this, FStore);
  FColorScheme = Window.ColorScheme;
  FColors = Window.Colors;
  FColumns->Load(FStore.LoadColumns(TColumnLayout::Defaults()));

  // Connecting is only started here. The queries for status and summary follow per device in
  // SessionReady.
  for (const TSavedDevice &Saved : FStore.LoadDevices())
    ConnectDevice(AddDevice(Saved));
}

void TfmVantor::SaveSettings() {
  // PlacementOf supplies the window's placement, and scheme and colours are then filled in,
  // because they are saved in the same record.
  TSavedWindow Window = PlacementOf(*this);
  Window.ColorScheme = FColorScheme;
  Window.Colors = FColors;
  FStore.SaveWindow(Window);
  FStore.SaveColumns(FColumns->Save());

  std::vector<TSavedDevice> Devices;
  // Saved in model order, so the next LoadSettings adds the devices in the same sequence.
  for (int K = 0; K < RowCount(); ++K)
    Devices.push_back(SavedDeviceOf(*Row(K)->Device()));
  FStore.SaveDevices(Devices);
}
