#pragma once

#include "GUI.Preferences.h"

#include <QString>
#include <memory>
#include <string>
#include <vector>

class QSettings;
class TNodeDevice;

// What the console remembers of one device between runs. A new remembered value is a new
// member here, one line in the field table of GUI.Store.cpp and one line in each of
// SavedDeviceOf and CreateSavedDevice.
struct TSavedDevice {
  std::string Host;     // "Auto/Name<N>"
  std::string Nick;     // "Auto/Nick<N>"
  std::string Password; // the desktop keyring, else "Auto/Pass<N>" in Base64
  // The contract, each key present only when something is known, so that the file of a
  // console without contracts stays as it was.
  std::string Provider = {};     // "Auto/Provider<N>"
  std::string ContractDown = {}; // "Auto/ContractDown<N>": "MAX/NORMAL/MIN" in Mbit/s
  std::string ContractUp = {};   // "Auto/ContractUp<N>"
  bool operator==(const TSavedDevice &) const = default;
};

TSavedDevice SavedDeviceOf(const TNodeDevice &Device);
// A device set up as it was saved, not yet connected.
std::unique_ptr<TNodeDevice> CreateSavedDevice(const TSavedDevice &Saved);

// One column of the device table as the user left it.
struct TSavedColumn {
  bool Visible = true;
  int Width = 0;
  int Position = 0;
  bool operator==(const TSavedColumn &) const = default;
};

// The window's bounds and chart colours.
struct TSavedWindow {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  int State = 0; // 0 normal, 1 minimised, 2 maximised; bounds are kept only when normal
  int ColorScheme = 0;
  TChartColors Colors;
};

// The console's settings file (INI, groups "Main", "Columns" and "Auto", kept readable by
// the user only) and the device passwords in the desktop keyring, falling back to the file
// when no keyring answers.
class TConsoleStore {
public:
  // An empty FileName chooses the user's ~/.config/Quillon/Vantor.ini.
  explicit TConsoleStore(QString FileName = {}, bool UseKeyring = true);
  ~TConsoleStore();

  QString FileName() const;
  static QString DefaultFileName();

  // Values missing from the file keep those of Defaults.
  TSavedWindow LoadWindow(const TSavedWindow &Defaults) const;
  void SaveWindow(const TSavedWindow &Window);
  std::vector<TSavedColumn> LoadColumns(const std::vector<TSavedColumn> &Defaults) const;
  void SaveColumns(const std::vector<TSavedColumn> &Columns);

  std::vector<TSavedDevice> LoadDevices();
  // Replaces the saved list; entries of devices no longer listed are removed everywhere.
  void SaveDevices(const std::vector<TSavedDevice> &Devices);

  bool KeyringWorks() const { return FUseKeyring && FKeyringWorks; }

private:
  std::unique_ptr<QSettings> Open() const;
  void Finish(QSettings &Settings);
  void SavePassword(QSettings &Settings, int Index, const std::string &Password);
  std::string LoadPassword(QSettings &Settings, int Index);
  void ForgetPassword(QSettings &Settings, int Index);

  QString FFileName;
  bool FUseKeyring;
  bool FKeyringWorks = true;
  int FSavedCount = 0;
};

// Base64 of the UTF-8 bytes with a CR LF after every 76 characters, and back.
std::string EncodePassword(const std::string &Password);
std::string DecodePassword(const std::string &Text);
