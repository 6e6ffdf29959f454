/*
 * Turns the OK button into a guarded step: the click runs ValidateInput, and accept() is reached
 * only when that returns normally. The free routines serve the overrides of ValidateInput.
 * RequireValue fails through RaiseValueNeeded, and both raise routines move the focus to the
 * offending control before they throw, so the user returns to it after the message box.
 */
#include "GUI.Base.Input.Dialog.h"

#include "GUI.Frame.ModalCtl.Wide.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

TfmBaseDialogInput::TfmBaseDialogInput(QWidget *Owner) : TfmBaseDialog(Owner) {
  FClientArea = new QWidget(this);
  FClientArea->setObjectName(QStringLiteral("ClientArea"));
  fmModalCtlWide = new TfmModalCtlWide(this);
  auto *Buttons = new QHBoxLayout;
  Buttons->addStretch(1);
  Buttons->addWidget(fmModalCtlWide);
  auto *Layout = new QVBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->addWidget(FClientArea, 1);
  Layout->addLayout(Buttons);
  connect(fmModalCtlWide->btnOK, &QPushButton::clicked, this,
          &TfmBaseDialogInput::FrameModalCtlWidebtnOKClick);
  connect(fmModalCtlWide->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfmBaseDialogInput::ValidateInput() {}

void TfmBaseDialogInput::FrameModalCtlWidebtnOKClick() {
  try {
    ValidateInput();
  } catch (const EValueNeeded &E) {
    TDialogMessage::Error("Please specify %s", E.what());
    return;
  } catch (const EInputError &E) {
    TDialogMessage::Error("Incorrect input: %s", E.what());
    return;
  }
  accept();
}

namespace {

// A control on a tab page that is not current counts as hidden here, which is what makes
// FocusInputControl go on to switch pages.
bool CanFocus(QWidget *Control) {
  return Control->isEnabled() && Control->isVisibleTo(Control->window()) &&
         Control->focusPolicy() != Qt::NoFocus;
}

// The page of the nearest tab widget that holds Child, or null.
QTabWidget *EnclosingTabWidget(QWidget *Child, QWidget *&Page) {
  // QTabWidget keeps its pages inside an inner stacked widget, so the tab widget is the
  // grandparent of a page, not its parent. The indexOf test rules out other grandchildren.
  for (QWidget *W = Child; W; W = W->parentWidget()) {
    QWidget *Parent = W->parentWidget();
    QWidget *Grand = Parent ? Parent->parentWidget() : nullptr;
    if (auto *Tabs = qobject_cast<QTabWidget *>(Grand); Tabs && Tabs->indexOf(W) >= 0) {
      Page = W;
      return Tabs;
    }
  }
  return nullptr;
}

} // namespace

void FocusInputControl(QWidget *Control) {
  assert(Control && "GUI.Base.Input.Dialog: no control to focus");
  // Activate every enclosing tab page from the inside out, then focus.
  for (QWidget *From = Control; !CanFocus(Control);) {
    QWidget *Page = nullptr;
    QTabWidget *Tabs = EnclosingTabWidget(From, Page);
    if (!Tabs)
      break;
    Tabs->setCurrentWidget(Page);
    // The next search starts at the tab widget just handled, so each round looks further out and
    // the loop ends at the window at the latest.
    From = Tabs;
  }
  if (CanFocus(Control))
    Control->setFocus(Qt::OtherFocusReason);
}

void RaiseInputError(QWidget *Control, const std::string &Message) {
  FocusInputControl(Control);
  throw EInputError(Message);
}

void RaiseValueNeeded(QWidget *Control, const std::string &Name) {
  FocusInputControl(Control);
  throw EValueNeeded(Name);
}

void RequireValue(QWidget *Control, const std::string &Name) {
  // An enabled editable combo box passes even with empty text; its content is left to other
  // checks.
  bool Passes;
  if (auto *Combo = qobject_cast<QComboBox *>(Control))
    Passes = Combo->isEnabled() &&
             (Combo->isEditable() || (Combo->count() > 0 && Combo->currentIndex() >= 0));
  else if (auto *Plain = qobject_cast<QPlainTextEdit *>(Control))
    Passes = !Plain->toPlainText().isEmpty();
  else if (auto *Rich = qobject_cast<QTextEdit *>(Control))
    Passes = !Rich->toPlainText().isEmpty();
  else
    Passes = !Control->property("text").toString().isEmpty();
  if (!Passes)
    RaiseValueNeeded(Control, Name);
}
