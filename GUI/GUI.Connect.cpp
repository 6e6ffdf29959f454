/*
 * Asks for the host and password of an agent on another computer. Opening the host list first runs
 * a discovery, which appends the names it finds and leaves the typed text alone. OK goes through
 * the base form's click handler to ValidateInput, which tests the typed text with IsAcceptableHost
 * and refuses it with a message and the focus on the host box.
 */
#include "GUI.Connect.h"

#include "GUI.Http.Client.h"

#include "GUI.FindServers.h"

#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace {

// The toolbar's "ball": a shaded globe.
constexpr char BallSvg[] = R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 38 38">
<defs><radialGradient id="g" cx="0.35" cy="0.3" r="0.75">
<stop offset="0" stop-color="#bfe3ff"/><stop offset="0.55" stop-color="#2f80d0"/>
<stop offset="1" stop-color="#123e73"/></radialGradient></defs>
<circle cx="19" cy="19" r="17" fill="url(#g)"/>
<g fill="none" stroke="#e8f4ff" stroke-opacity="0.75" stroke-width="1.2">
<ellipse cx="19" cy="19" rx="7" ry="17"/><line x1="2" y1="19" x2="36" y2="19"/>
<path d="M5 10.5 Q19 14.5 33 10.5"/><path d="M5 27.5 Q19 23.5 33 27.5"/></g></svg>)svg";

QPixmap BallPixmap(int Size, qreal Ratio) {
  // The pixmap is made in device pixels: size 38 at ratio 1.5 gives 57 by 57. The ratio is set
  // after painting, so the globe is drawn over the pixmap's full pixel area and then shown at 38
  // logical pixels.
  QPixmap Pixmap(QSize(Size, Size) * Ratio);
  Pixmap.fill(Qt::transparent);
  QSvgRenderer Renderer{QByteArray(BallSvg)};
  QPainter Painter(&Pixmap);
  Renderer.render(&Painter);
  Pixmap.setDevicePixelRatio(Ratio);
  return Pixmap;
}

// Restores the cursor also when the discovery fails.
class TWaitCursor {
public:
  TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
  TWaitCursor(const TWaitCursor &) = delete;
  TWaitCursor &operator=(const TWaitCursor &) = delete;
};

} // namespace

// The callback runs before the base class opens the list, so names it adds are already in the list
// when it appears.
void THostComboBox::showPopup() {
  if (OnDropDown)
    OnDropDown();
  QComboBox::showPopup();
}

TfmConnect::TfmConnect(QWidget *Owner) : TfmBaseDialogInput(Owner) {
  setObjectName(QStringLiteral("fmConnect"));
  setWindowTitle(tr("Connect"));

  imConnectIcon = new QLabel(ClientArea());
  imConnectIcon->setObjectName(QStringLiteral("imConnectIcon"));
  imConnectIcon->setFixedSize(38, 38);
  imConnectIcon->setPixmap(BallPixmap(38, devicePixelRatioF()));

  lbWelcome =
      new QLabel(tr("You can connect to Vantor installed on another computer."), ClientArea());
  lbWelcome->setObjectName(QStringLiteral("lbWelcome"));
  lbWelcome->setWordWrap(true);
  lbWelcome->setMinimumSize(230, 38);
  lbWelcome->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  gbLoginInfo = new QGroupBox(ClientArea());
  gbLoginInfo->setObjectName(QStringLiteral("gbLoginInfo"));
  gbLoginInfo->setMinimumSize(278, 130);

  lbHostName = new QLabel(tr("Connect to computer"), gbLoginInfo);
  lbHostName->setObjectName(QStringLiteral("lbHostName"));
  cmbHostName = new THostComboBox(gbLoginInfo);
  cmbHostName->setObjectName(QStringLiteral("cmbHostName"));
  cmbHostName->setEditable(true);
  // Without NoInsert, pressing Enter in the edit would add the typed text to the list, where the
  // next discovery would take it for a known name.
  cmbHostName->setInsertPolicy(QComboBox::NoInsert);
  cmbHostName->setMaxVisibleItems(20);
  cmbHostName->setMinimumSize(243, 23);
  cmbHostName->OnDropDown = [this] { cmbHostNameDropDown(); };
  lbHostName->setBuddy(cmbHostName);

  lbPassword = new QLabel(tr("Password"), gbLoginInfo);
  lbPassword->setObjectName(QStringLiteral("lbPassword"));
  lePassword = new QLineEdit(gbLoginInfo);
  lePassword->setObjectName(QStringLiteral("lePassword"));
  lePassword->setEchoMode(QLineEdit::Password);
  // U+25CF BLACK CIRCLE, whatever the style's own mask character is.
  lePassword->setStyleSheet(QStringLiteral("lineedit-password-character: 9679;"));
  lePassword->setMinimumSize(243, 23);
  lbPassword->setBuddy(lePassword);

  auto *Login = new QVBoxLayout(gbLoginInfo);
  Login->setContentsMargins(18, 18, 17, 18);
  Login->setSpacing(2);
  Login->addWidget(lbHostName);
  Login->addWidget(cmbHostName);
  Login->addSpacing(13);
  Login->addWidget(lbPassword);
  Login->addWidget(lePassword);
  Login->addStretch(1);

  auto *Welcome = new QHBoxLayout;
  Welcome->setSpacing(10);
  Welcome->addWidget(imConnectIcon, 0, Qt::AlignTop);
  Welcome->addWidget(lbWelcome, 1);

  auto *Client = new QVBoxLayout(ClientArea());
  Client->setContentsMargins(0, 0, 0, 0);
  Client->setSpacing(12);
  Client->addLayout(Welcome);
  Client->addWidget(gbLoginInfo);
  Client->addSpacing(13);

  setTabOrder(cmbHostName, lePassword);
  cmbHostName->setFocus();
}

void TfmConnect::cmbHostNameDropDown() {
  TWaitCursor Cursor;
  QStringList Items;
  for (int I = 0; I < cmbHostName->count(); ++I)
    Items.append(cmbHostName->itemText(I));
  // FindServers gets the names already listed and is expected to append new ones behind them. With
  // 3 known names and 5 afterwards, the loop below adds indexes 3 and 4. A reordered list would
  // break this.
  const qsizetype Known = Items.size();
  FindServers(Items);
  // Keep what the user typed: adding items must not replace the edit text.
  const QString Typed = cmbHostName->currentText();
  for (qsizetype I = Known; I < Items.size(); ++I)
    cmbHostName->addItem(Items[I]);
  cmbHostName->setEditText(Typed);
}

// Reduces the text to a bare host in steps whose order matters. A bare "fe80::1" is bracketed
// first, or its last group "1" would be cut off as a port. "[fe80::1]:8080" loses ":8080", then
// the brackets, and "fe80::1" is checked. A colon followed by something that is no port stays in
// the text and is judged with the host.
bool IsAcceptableHost(const std::string &Text) {
  // "https://host[:port]" asks for TLS; "http://" is the plain default spelt out.
  std::string T = TGUIHttpClient::WithoutScheme(Text);
  if (TValidator::IsValidIPv6Addr(T))
    T = "[" + T + "]";
  if (size_t Colon = T.rfind(':');
      Colon != std::string::npos && TValidator::IsPortText(T.substr(Colon + 1), 1))
    T.erase(Colon);
  if (T.size() >= 2 && T.front() == '[' && T.back() == ']')
    T = T.substr(1, T.size() - 2);
  return TValidator::IsValidHostName(T) || TValidator::IsValidIPv4Addr(T) ||
         TValidator::IsValidIPv6Addr(T);
}

// Tests the text without changing it, so scheme and port stay in the box for the caller. The
// password is not checked here, and OK accepts an empty one.
void TfmConnect::ValidateInput() {
  if (!IsAcceptableHost(cmbHostName->currentText().toStdString()))
    RaiseInputError(cmbHostName, "Not a valid host name or IP address");
}
