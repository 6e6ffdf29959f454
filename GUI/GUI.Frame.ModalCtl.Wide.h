#pragma once

// The OK/Cancel button pair at the bottom right of every input dialog.

#include <QFrame>

class QPushButton;

class TfmModalCtlWide : public QFrame {
  Q_OBJECT
public:
  explicit TfmModalCtlWide(QWidget *Parent = nullptr);

  QPushButton *btnOK;
  QPushButton *btnCancel;
};
