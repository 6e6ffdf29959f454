#pragma once

// The alert list of one agent: the list dialog with "Description" and "Last fired"
// columns and the alert editor behind Add and Edit; and the steps of the window's
// Alerts action.

#include "Common.Alerts.h"
#include "GUI.Managed.List.h"
#include "General.DateTime.h"

#include <QString>

#include <map>
#include <string>
#include <vector>

class TCommandReader;

// The last firing of each alert of one agent, read from its answer to
// XmlGetAlertHistory; empty for an agent that does not know the command.
class TAlertHistory {
public:
  // Raises when the answer holds no list "alerts" or an item without a readable time.
  static TAlertHistory FromAnswer(TCommandReader &Reader);
  // "yyyy-mm-dd hh:nn:ss" of the alert's last firing; "—" when none is known.
  QString LastFiredText(const TGuid &Guid) const;
  size_t Count() const { return FFired.size(); }

private:
  std::map<std::string, TDateTime> FFired; // by GUID text
};

class TfmAlertList : public TfmManagedList {
  Q_OBJECT
public:
  TfmAlertList(TNodeDevice *Device, QWidget *Owner = nullptr);
  ~TfmAlertList() override;
  // Passed on to the editor; none by default.
  void SetFeatures(const TAlertFeatures &Features) { FFeatures = Features; }
  // Fills the "Last fired" column; the dialog asks its agent on showing.
  void SetHistory(TAlertHistory History);
  const TAlertHistory &History() const { return FHistory; }

protected:
  TManagedItemClass GetItemClass() const override;
  bool EditItem(TManagedItem &Item) override;
  QString ItemText(const TManagedItem &Item) const override;
  // Asks the agent for the last firings; an agent without the command, or a
  // failed answer, leaves "—".
  void showEvent(QShowEvent *Event) override;

private:
  TAlertFeatures FFeatures;
  TAlertHistory FHistory;
  bool FHistoryAsked = false;
};

// Shows the alert list of Device filled from the list text Json modally; on OK
// returns true with Json holding the edited list. Cancel leaves Json unchanged.
// A list text the dialog cannot read raises. With Features the editor offers what
// the agent can do beyond the first release, and the edited list names every later
// key, so that one switched off is switched off on the agent; without, the list is
// written exactly as a console of the first release writes it.
bool ExecuteAlertList(QWidget *Owner, TNodeDevice *Device, std::string &Json,
                      const TAlertFeatures &Features = {});

// Raises when the list text is not a list of alerts the dialog can read.
void CheckAlertList(const std::string &Json);

// Posts XmlSetAlerts with the list text, without a result handler. Dropped
// silently when the device is not ready.
void PostAlertList(TNodeDevice *Device, const std::string &Json);
