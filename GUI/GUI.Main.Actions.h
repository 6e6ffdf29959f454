#pragma once

// The main window's actions with their texts and icons, the menus and the tool bar that
// place them, and the tray icon. The window connects the actions to their handlers.

#include <QString>
#include <functional>

class QAction;
class QMainWindow;
class QMenu;
class QObject;
class QSystemTrayIcon;
class QUrl;
class QWidget;

// Opens a link on the desktop, or through OpenUrl when given (tests see the link there).
using TOpenUrl = std::function<bool(const QUrl &)>;
// Opens Url; a failure shows in the error box.
void OpenLink(const QUrl &Url, const TOpenUrl &OpenUrl);
// Help > Online Manual: the installed README.md of DocDir.
void OpenManual(const QString &DocDir, const TOpenUrl &OpenUrl);
// Help > Web-site and Contact us: ProjectPage, or the manual when it is empty.
void OpenProjectPage(const QString &ProjectPage, const QString &DocDir, const TOpenUrl &OpenUrl);

struct TMainActions {
  // Creates the actions as children of Owner.
  void CreateActions(QObject *Owner);
  // The menu bar (File, View with the empty Columns menu, Help), the device menu and the
  // export menu.
  void CreateMenus(QMainWindow *Window);
  void CreateToolBar(QMainWindow *Window);
  // Delete on DeviceTable removes the selected devices (through acDeviceRemove and its
  // confirmation); View > Refresh (F5) runs Refresh.
  void ConnectKeyboard(QWidget *DeviceTable, const std::function<void()> &Refresh);
  // Null where the desktop has no tray.
  QSystemTrayIcon *CreateTray(QMainWindow *Window);

  // Named as the design names them.
  QAction *acConnect, *acDeviceSettings, *acAlerts, *acRunNow, *acReset, *acDeviceReconnect,
      *acDeviceRename, *acDeviceRemove, *acPreferences, *acAbout, *acUserManual, *acWebSite,
      *acContactUs, *acExit, *acExportPingData, *acExportSpeedData, *acExportDowntimeData,
      *acExportLatencyData, *acExportPercentileData;
  QAction *acProviderReport, *acContract;
  // View > Refresh (F5): status, period summaries and the shown data asked for again;
  // File > Export (Ctrl+E): the export menu.
  QAction *acRefresh, *acExport;
  QMenu *mmiColumns;
  QMenu *pmDevice;
  QMenu *pmExport;
};
