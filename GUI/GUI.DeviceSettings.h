#pragma once

// The device settings dialog: the password consoles must give, uptime monitoring
// with its ping interval, and speed testing with its interval. Filled from one
// device's settings and applied to every selected device.

#include "GUI.Base.Input.Dialog.h"
#include "GUI.Types.h"

#include <string>
#include <vector>

class QCheckBox;
class QTimeEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class TNodeDevice;

class TfmDeviceSettings : public TfmBaseDialogInput {
  Q_OBJECT
public:
  explicit TfmDeviceSettings(QWidget *Owner = nullptr);

  // Both password edits, check boxes and spin boxes from Settings.
  void LoadSettings(const TDeviceSettings &Settings);
  // The dialog's values into Settings.
  void StoreSettings(TDeviceSettings &Settings) const;

  QGroupBox *gbRemoteAccess;
  QLabel *lbPassword1;
  QLineEdit *lePassword1;
  QLabel *lbPassword2;
  QLineEdit *lePassword2;
  QGroupBox *gbMonitoring;
  QCheckBox *cbUptime;
  QLabel *lbPingInterval;
  QSpinBox *udPingInterval; // edit and spin buttons in one control
  QCheckBox *cbSpeed;
  QLabel *lbSpeedInterval;
  QSpinBox *udSpeedInterval;
  // Shown beside an interval or budget typed outside its range: "Allowed: 10 to 60".
  QLabel *lbPingRange;
  QLabel *lbSpeedRange;
  QLabel *lbBudgetRange;
  // Disabled and showing "—" for an agent that has no data budget.
  QGroupBox *gbDataBudget;
  QLabel *lbDataBudget;
  QSpinBox *udDataBudget; // GB a month, 0: none
  QLabel *lbQuietFrom;
  QTimeEdit *teQuietFrom;
  QLabel *lbQuietTo;
  QTimeEdit *teQuietTo;

protected:
  void ValidateInput() override;

private:
  // Marks a spin box whose typed number lies outside its range and shows its range label.
  void ShowRangeState(QSpinBox *Spin, QLabel *Range);
  // Filled from an agent that keeps a data budget: only then are its fields stored.
  bool FScheduleLoaded = false;
};

// Posts XmlSetSettings with the device's settings; when the answer arrives the
// settings' password becomes the device's login password. Dropped silently when
// the device is not ready.
// For an agent that keeps a data budget, XmlSetDataBudget follows with the budget and
// quiet hours (after the new password is in use).
void PostDeviceSettings(TNodeDevice *Device);

// The Settings action on Devices (the first one fills the dialog): shows the
// dialog captioned "<Selection> Settings" modally and, on OK, stores its values
// into the settings of every ready device and posts them there. A device that is
// no longer ready keeps its settings and is added to Skipped. True on OK.
bool ExecuteDeviceSettings(QWidget *Owner, const std::vector<TNodeDevice *> &Devices,
                           const std::string &Selection,
                           std::vector<TNodeDevice *> *Skipped = nullptr);
