/*
 * Builds the About box in one pass in its constructor: it creates the labels, lays them out in a
 * grid and hooks the two links to actions handed in by the caller. The dialog holds no logic for
 * the links, since a click just triggers the action. The widgets are children of the dialog, so Qt
 * frees them with it.
 */
#include "GUI.About.h"

#include "Common.Types.h"
#include "GUI.Main.Table.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

namespace {

// The href is a dummy: QLabel opens no address by itself unless told to, it just emits
// linkActivated, which triggers Action. With a null Action the link still shows but does nothing.
QLabel *LinkLabel(const QString &Caption, QAction *Action, QWidget *Parent) {
  auto *Label =
      new QLabel(QString("<a href=\"#\" style=\"color:navy\">%1</a>").arg(Caption), Parent);
  Label->setCursor(Qt::PointingHandCursor);
  Label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  if (Action)
    QObject::connect(Label, &QLabel::linkActivated, Action, &QAction::trigger);
  return Label;
}

} // namespace

// The pointer size is in bytes, so 8 gives "64-bit" and 4 gives "32-bit".
QString TfmAbout::VersionLine() {
  return QString("Version %1 %2-bit")
      .arg(QString::fromStdString(GetAppVersion()))
      .arg(QT_POINTER_SIZE * 8);
}

TfmAbout::TfmAbout(QWidget *Parent, QAction *WebSite, QAction *ContactUs) : QDialog(Parent) {
  // Comes before the logo is read from its ":/icons" resource path below.
  LoadConsoleResources();
  setWindowTitle(QString("About %1").arg("Vantor"));
  auto *Logo = new QLabel(this);
  Logo->setPixmap(QIcon(":/icons/logo.svg").pixmap(64, 64));
  Logo->setFixedSize(64, 64);
  lbProductName = new QLabel("Quillon Vantor", this);
  QFont Bold = lbProductName->font();
  Bold.setBold(true);
  // Scales the default font rather than fixing a size, so a 10 point font gives a 13 point name.
  Bold.setPointSizeF(Bold.pointSizeF() * 1.3);
  lbProductName->setFont(Bold);
  lbVerInfo = new QLabel(VersionLine() + "\nCopyright \u00A9 Quillon. All rights reserved.", this);
  lbLegal = new QLabel("This program is distributed in the hope that it will be useful, but "
                       "without any warranty; without even the implied warranty of "
                       "merchantability or fitness for a particular purpose.",
                       this);
  lbLegal->setWordWrap(true);
  lbWebSite = LinkLabel("Web-site", WebSite, this);
  lbContact = LinkLabel("Contact us", ContactUs, this);
  auto *Buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto *Grid = new QGridLayout(this);
  Grid->addWidget(Logo, 0, 0, 3, 1, Qt::AlignTop);
  Grid->addWidget(lbProductName, 0, 1);
  Grid->addWidget(lbVerInfo, 1, 1);
  Grid->addWidget(lbLegal, 2, 1);
  // A dot with room on both sides, so that the two links do not read as one.
  auto *Links = new QHBoxLayout;
  Links->setSpacing(10);
  Links->addWidget(lbWebSite);
  lbLinkSeparator = new QLabel(QStringLiteral("\u00B7"), this);
  Links->addWidget(lbLinkSeparator);
  Links->addWidget(lbContact);
  Links->addStretch();
  Grid->addLayout(Links, 3, 1);
  Grid->addWidget(Buttons, 4, 0, 1, 2);
  Grid->setHorizontalSpacing(16);
  setFixedWidth(420);
}
