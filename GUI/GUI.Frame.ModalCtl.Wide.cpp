/*
 * Lays out an OK and a Cancel button in a row without outer margins, at a fixed size, for dialogs
 * to embed and connect through the public button pointers.
 */
#include "GUI.Frame.ModalCtl.Wide.h"

#include <QHBoxLayout>
#include <QPushButton>

TfmModalCtlWide::TfmModalCtlWide(QWidget *Parent) : QFrame(Parent) {
  setObjectName(QStringLiteral("fmModalCtlWide"));
  btnOK = new QPushButton(tr("OK"), this);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  btnOK->setDefault(true);
  btnCancel = new QPushButton(tr("Cancel"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  // Otherwise Cancel would become the default button while it has the focus, and Enter would
  // trigger it.
  btnCancel->setAutoDefault(false);
  auto *Layout = new QHBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->setSpacing(12);
  for (QPushButton *Button : {btnOK, btnCancel}) {
    // The design's 75 x 25, grown only when the desktop font needs more room.
    Button->setMinimumSize(75, 25);
    Button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    Layout->addWidget(Button);
  }
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}
