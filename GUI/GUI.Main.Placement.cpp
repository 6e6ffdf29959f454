/*
 * Turns a stored record into a live window's bounds and state and back again, with shared state
 * codes: 1 minimised, 2 maximised, 0 otherwise.
 */
#include "GUI.Main.Placement.h"

#include "GUI.Preferences.h"

#include <QMainWindow>
#include <QScreen>

TSavedWindow RestorePlacement(QMainWindow &Window, const TConsoleStore &Store) {
  QRect Screen = Window.screen() ? Window.screen()->availableGeometry() : QRect(0, 0, 1920, 1080);
  TSavedWindow Defaults;
  Defaults.Width = DesignedWidth;
  Defaults.Height = DesignedHeight;
  Defaults.Colors = ColorSchemes()[0].Colors();
  // This first read is needed for the size alone, from which the default position below is worked
  // out.
  TSavedWindow Saved = Store.LoadWindow(Defaults);
  // The default position centres the window at its saved size.
  Defaults.Left = Screen.width() / 2 - Saved.Width / 2;
  // With 1080 available and a height of 680: 540 - 340 = 200.
  Defaults.Top = Screen.height() / 2 - Saved.Height / 2;
  Saved = Store.LoadWindow(Defaults);
  Window.setGeometry(Saved.Left, Saved.Top, Saved.Width, Saved.Height);
  if (Saved.State == 2)
    Window.setWindowState(Qt::WindowMaximized); // a saved minimised window opens normal
  return Saved;
}

TSavedWindow PlacementOf(const QMainWindow &Window) {
  TSavedWindow Saved;
  // Minimised is tested first, so a maximised window that is now minimised gives 1.
  Saved.State = Window.isMinimized() ? 1 : (Window.isMaximized() ? 2 : 0);
  Saved.Left = Window.geometry().left();
  Saved.Top = Window.geometry().top();
  Saved.Width = Window.geometry().width();
  Saved.Height = Window.geometry().height();
  return Saved;
}
