/*
 * Sizing and placement wait for the first show, because only then have the derived constructors
 * filled the layout. Later shows skip both, so a dialog that was moved keeps its place.
 */
#include "GUI.Base.Dialog.h"

#include <QLayout>
#include <QScreen>
#include <QShowEvent>

TfmBaseDialog::TfmBaseDialog(QWidget *Owner)
    : QDialog(Owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint) {
  setContentsMargins(10, 10, 10, 10);
  setSizeGripEnabled(false);
  QPalette Palette = palette();
  Palette.setColor(QPalette::Window, Palette.color(QPalette::Button));
  setPalette(Palette);
  setAutoFillBackground(true);
}

void TfmBaseDialog::showEvent(QShowEvent *Event) {
  if (!FPlaced) {
    FPlaced = true;
    if (layout())
      layout()->setSizeConstraint(QLayout::SetFixedSize);
    adjustSize();
    setFixedSize(size());
    QWidget *Owner = parentWidget() ? parentWidget()->window() : nullptr;
    QRect Area =
        Owner ? Owner->frameGeometry() : (screen() ? screen()->availableGeometry() : QRect());
    // Centring comes last because rect() has its final size only after setFixedSize.
    if (Area.isValid())
      move(Area.center() - rect().center());
  }
  QDialog::showEvent(Event);
}
