#pragma once

// The connect dialog: the host (typed or found on the network) and the password
// of an agent. The caller reads cmbHostName's text exactly as typed (port
// included) and lePassword's text after OK.

#include "GUI.Base.Input.Dialog.h"

#include <QComboBox>
#include <functional>

class QLabel;
class QGroupBox;
class QLineEdit;

// A combo box that tells before its list opens (to fill the list first).
class THostComboBox : public QComboBox {
public:
  using QComboBox::QComboBox;
  std::function<void()> OnDropDown;
  void showPopup() override;
};

class TfmConnect : public TfmBaseDialogInput {
  Q_OBJECT
public:
  explicit TfmConnect(QWidget *Owner = nullptr);

  QLabel *imConnectIcon;
  QLabel *lbWelcome;
  QGroupBox *gbLoginInfo;
  QLabel *lbHostName;
  THostComboBox *cmbHostName;
  QLabel *lbPassword;
  QLineEdit *lePassword;

  // Runs a discovery and adds the names found to the host list.
  void cmbHostNameDropDown();

protected:
  void ValidateInput() override;
};

// True when the connect dialog accepts Text as a host: a host name, an IPv4 or
// an IPv6 address, optionally with a port from 1 to 65535.
bool IsAcceptableHost(const std::string &Text);
