#pragma once

// Where the main window stands on the screen, kept with its colours between runs.

#include "GUI.Store.h"

class QMainWindow;

// The window's size as designed: that of a first start.
constexpr int DesignedWidth = 960;
constexpr int DesignedHeight = 680;

// Reads the saved window from Store (colours of the first scheme and the designed size,
// centred on the screen, when none is saved) and puts Window where it stood; a window
// saved minimised opens normal. Returns what was read.
TSavedWindow RestorePlacement(QMainWindow &Window, const TConsoleStore &Store);
// Window's state and bounds now; the colours stay the defaults for the caller to fill in.
TSavedWindow PlacementOf(const QMainWindow &Window);
