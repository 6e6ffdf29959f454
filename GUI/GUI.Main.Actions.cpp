/*
 * Builds the main window's commands as shared QAction objects and places them in the menu bar, two
 * popup menus, the toolbar and the tray menu; three free functions open links and the manual.
 * CreateActions must run first, because the other methods use the pointers it fills. CreateMenus
 * must precede CreateToolBar, whose export button takes pmExport. One action serves each place it
 * appears in, so its text, shortcut and handler are set once.
 */
#include "GUI.Main.Actions.h"

#include "GUI.Types.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

// An empty OpenUrl falls back to the desktop's handler; a supplied one replaces it completely, and
// its false result leads to the same error dialog.
void OpenLink(const QUrl &Url, const TOpenUrl &OpenUrl) {
  if (!(OpenUrl ? OpenUrl(Url) : QDesktopServices::openUrl(Url)))
    TDialogMessage::Error(QString("Cannot open %1").arg(Url.toDisplayString()));
}

void OpenManual(const QString &DocDir, const TOpenUrl &OpenUrl) {
  QString Readme = QDir(DocDir).filePath("README.md");
  // Checked before opening, so that a missing manual is reported with its full path and no handler
  // is started.
  if (!QFileInfo::exists(Readme)) {
    TDialogMessage::Error(QString("The documentation is not installed (%1).").arg(Readme));
    return;
  }
  // fromLocalFile keeps characters such as "#" as part of the path; parsed as a plain URL,
  // "/a#b/README.md" would end at "/a" with the rest as a fragment.
  OpenLink(QUrl::fromLocalFile(Readme), OpenUrl);
}

// Without a project page the local manual opens instead, so DocDir matters only when ProjectPage
// is empty.
void OpenProjectPage(const QString &ProjectPage, const QString &DocDir, const TOpenUrl &OpenUrl) {
  if (ProjectPage.isEmpty())
    OpenManual(DocDir, OpenUrl);
  else
    OpenLink(QUrl(ProjectPage), OpenUrl);
}

void TMainActions::CreateActions(QObject *Owner) {
  // Owner becomes the Qt parent and deletes the actions, so the pointers kept here are valid only
  // as long as it lives.
  auto Make = [Owner](const char *Text, const char *Icon = nullptr) {
    auto *Action = new QAction(Text, Owner);
    if (Icon)
      Action->setIcon(QIcon(Icon));
    return Action;
  };
  // Mnemonics (Alt+letter) are distinct within each menu; the captions read as before.
  acConnect = Make("&Connect to...", ":/icons/connect.svg");
  acDeviceSettings = Make("&Settings...", ":/icons/settings.svg");
  acAlerts = Make("&Alerts", ":/icons/alerts.svg");
  acRunNow = Make("Run &now", ":/icons/run.svg");
  acReset = Make("Rese&t");
  acDeviceReconnect = Make("Re&connect");
  acDeviceRename = Make("Re&name...");
  acDeviceRemove = Make("&Remove");
  acPreferences = Make("&Preferences...");
  acAbout = Make("&About");
  acUserManual = Make("Online &Manual");
  acWebSite = Make("&Web-site");
  acContactUs = Make("C&ontact us");
  acExit = Make("E&xit");
  acRefresh = Make("&Refresh");
  acExport = Make("&Export");
  // Spelled out: a desktop without a platform theme has no standard Quit sequence.
  acExit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  acRefresh->setShortcut(QKeySequence::Refresh);
  acExport->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
  acUserManual->setShortcut(QKeySequence::HelpContents);
  acDeviceRemove->setShortcut(QKeySequence::Delete);
  // Delete removes devices only where the devices are: in the find box it deletes text.
  acDeviceRemove->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  // Qt may hide shortcuts in popup menus, depending on platform and style; this shows them there
  // too, as for Remove in pmDevice and Exit in the tray menu.
  for (QAction *Action : {acExit, acRefresh, acExport, acUserManual, acDeviceRemove})
    Action->setShortcutVisibleInContextMenu(true);
  acExportPingData = Make("Ping Data");
  acExportSpeedData = Make("Speed Data");
  acExportDowntimeData = Make("Downtime Data");
  acExportLatencyData = Make("Latency Under Load");
  acExportPercentileData = Make("Ping Percentiles");
  acProviderReport = Make("Provider report...");
  acContract = Make("Contr&act...");
}

void TMainActions::CreateMenus(QMainWindow *Window) {
  QMenu *File = Window->menuBar()->addMenu("&File");
  File->addAction(acPreferences);
  File->addAction(acConnect);
  File->addAction(acExport);
  File->addSeparator();
  File->addAction(acExit);
  QMenu *View = Window->menuBar()->addMenu("&View");
  View->addAction(acRefresh);
  View->addSeparator();
  // Created empty; the pointer is kept so that the column entries can be added later.
  mmiColumns = View->addMenu("&Columns");
  QMenu *Help = Window->menuBar()->addMenu("&Help");
  Help->addAction(acAbout);
  Help->addAction(acUserManual);
  Help->addSeparator();
  Help->addAction(acWebSite);
  Help->addAction(acContactUs);
  // Belongs to the window but not to the menu bar. Its mnemonics are S, A, C, N, R and T, so a new
  // entry needs another letter.
  pmDevice = new QMenu(Window);
  pmDevice->addAction(acDeviceSettings);
  pmDevice->addAction(acContract);
  pmDevice->addSeparator();
  pmDevice->addAction(acDeviceReconnect);
  pmDevice->addAction(acDeviceRename);
  pmDevice->addAction(acDeviceRemove);
  pmDevice->addAction(acReset);
  pmExport = new QMenu(Window);
  pmExport->addAction(acExportPingData);
  pmExport->addAction(acExportSpeedData);
  pmExport->addAction(acExportDowntimeData);
  pmExport->addAction(acExportLatencyData);
  pmExport->addAction(acExportPercentileData);
  pmExport->addSeparator();
  pmExport->addAction(acProviderReport);
}

void TMainActions::CreateToolBar(QMainWindow *Window) {
  QToolBar *tbMain = Window->addToolBar("Main");
  // QMainWindow::saveState and restoreState recognise a toolbar by its object name.
  tbMain->setObjectName("tbMain");
  tbMain->setMovable(false);
  tbMain->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  int Icon = Window->style()->pixelMetric(QStyle::PM_LargeIconSize);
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
  // The button has no action of its own: a click opens the menu at once.
  Export->setPopupMode(QToolButton::InstantPopup);
  // setMenu does not take ownership; pmExport stays a child of the window.
  Export->setMenu(pmExport);
  tbMain->addWidget(Export);
  // Ctrl+E opens the export menu under its button.
  QObject::connect(acExport, &QAction::triggered, Export, &QToolButton::showMenu);
}

void TMainActions::ConnectKeyboard(QWidget *DeviceTable, const std::function<void()> &Refresh) {
  // A widget-scoped shortcut works only through widgets that hold the action, so without this line
  // Delete would do nothing in the table.
  DeviceTable->addAction(acDeviceRemove);
  // With the table as context object, the connection ends when the table is destroyed.
  QObject::connect(acRefresh, &QAction::triggered, DeviceTable, Refresh);
}

QSystemTrayIcon *TMainActions::CreateTray(QMainWindow *Window) {
  // Callers must expect null: a desktop without a tray gets no icon.
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    return nullptr;
  auto *Tray = new QSystemTrayIcon(Window->windowIcon(), Window);
  Tray->setToolTip("Vantor");
  auto *Menu = new QMenu(Window);
  Menu->addAction("Show Vantor", Window, [Window] {
    Window->showNormal();
    Window->activateWindow();
  });
  // The same action as in the File menu, so whatever handles Exit there also serves the tray.
  Menu->addAction(acExit);
  Tray->setContextMenu(Menu);
  QObject::connect(Tray, &QSystemTrayIcon::activated, Window,
                   [Window](QSystemTrayIcon::ActivationReason) {
                     Window->showNormal();
                     Window->activateWindow();
                   });
  Tray->show();
  return Tray;
}
