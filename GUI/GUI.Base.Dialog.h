#pragma once

// Base of every modal dialog of the console: fixed size, a 10-pixel inner border,
// the desktop's button-face colour and font, centred on its owner.

#include <QDialog>

class TfmBaseDialog : public QDialog {
  Q_OBJECT
public:
  explicit TfmBaseDialog(QWidget *Owner = nullptr);

protected:
  void showEvent(QShowEvent *Event) override;

private:
  bool FPlaced = false;
};
