#pragma once

// Input dialogs: an OK/Cancel pair and a validation step when OK is pressed. A
// dialog overrides ValidateInput and refuses OK by raising EInputError or
// EValueNeeded (through the routines below), which the base form reports with
// "Incorrect input: %s" or "Please specify %s" while the dialog stays open.

#include "GUI.Base.Dialog.h"
#include "GUI.Error.h"

#include <string>

class TfmModalCtlWide;

class TfmBaseDialogInput : public TfmBaseDialog {
  Q_OBJECT
public:
  explicit TfmBaseDialogInput(QWidget *Owner = nullptr);

  // The dialog's own controls go here; the buttons sit below it at the right.
  QWidget *ClientArea() const { return FClientArea; }
  TfmModalCtlWide *fmModalCtlWide;

protected:
  // Does nothing here; raises EInputError or EValueNeeded to refuse OK.
  virtual void ValidateInput();
  void FrameModalCtlWidebtnOKClick();

private:
  QWidget *FClientArea;
};

// Gives Control the focus, activating the tab pages that hide it when needed.
void FocusInputControl(QWidget *Control);
[[noreturn]] void RaiseInputError(QWidget *Control, const std::string &Message);
[[noreturn]] void RaiseValueNeeded(QWidget *Control, const std::string &Name);
// A combo box passes when enabled and, as a drop-down list, has a selected item;
// any other control when its text is not empty. Otherwise RaiseValueNeeded.
void RequireValue(QWidget *Control, const std::string &Name);
