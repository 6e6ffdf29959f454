#pragma once

// The generic list dialog over a managed list (alerts): a one-column list with
// Add, Edit and Delete. A subclass names the item class and edits one item. The
// dialog owns a private device for the same agent, so that an item editor can
// talk to the agent (a test alert) while the caller's device waits for the
// dialog to close.

#include "GUI.Base.Input.Dialog.h"
#include "GUI.Types.h"

#include <QAbstractTableModel>

#include <memory>
#include <vector>

class QAction;
class QMenu;
class QPushButton;
class QTreeView;
class TNodeDevice;

// Owner-data model of the list view: shows the first ItemCount items of the list,
// one column, and the further columns a subclass adds.
class TManagedListModel : public QAbstractTableModel {
  Q_OBJECT
public:
  using TItemText = std::function<QString(const TManagedItem &)>;
  TManagedListModel(TItemText ItemText, QObject *Parent);

  void SetList(const TManagedList *List) { FList = List; }
  void SetHeader(const QString &Value) { FHeader = Value; }
  // Sets the number of lines shown (resets the view and its selection).
  void SetItemCount(int Value);
  int ItemCount() const { return FItemCount; }
  // Repaints one line.
  void RedrawItem(int Index);
  // A further column right of the first, with its header and the text of each item.
  void AddColumn(const QString &Header, TItemText Text);
  // Repaints every line (the text of a further column changed).
  void RedrawAll();

  int rowCount(const QModelIndex &Parent = QModelIndex()) const override;
  int columnCount(const QModelIndex &Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &Index, int Role) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

private:
  TItemText FItemText;
  const TManagedList *FList = nullptr;
  QString FHeader;
  struct TColumn {
    QString Header;
    TItemText Text;
  };
  std::vector<TColumn> FColumns;
  int FItemCount = 0;
};

class TfmManagedList : public TfmBaseDialogInput {
  Q_OBJECT
public:
  // Creates the private device: Device's host and password, a copy of its
  // settings, ready without a session. Its worker runs until the dialog is freed.
  TfmManagedList(TNodeDevice *Device, QWidget *Owner = nullptr);
  ~TfmManagedList() override;

  // The dialog's list, created on first use with GetItemClass.
  TManagedList &List();
  TNodeDevice *PrivateDevice() const { return FDevice.get(); }
  // Indexes of the selected lines, ascending.
  std::vector<int> SelectedIndexes() const;

  QTreeView *lvManagedList;
  TManagedListModel *FModel;
  QPushButton *btAdd;
  QPushButton *btEdit;
  QPushButton *btDelete;
  QMenu *pmManaged;
  QAction *acAdd;
  QAction *acEdit;
  QAction *acDelete;

  void acAddExecute();
  void acEditExecute();
  void acDeleteExecute();
  // Enabling rules: Add always, Edit with exactly one selected line, Delete with
  // at least one.
  void UpdateActions();

protected:
  // The class of the list's items.
  virtual TManagedItemClass GetItemClass() const = 0;
  // Edits Item; true when the user confirmed.
  virtual bool EditItem(TManagedItem &Item) = 0;
  // The line text of an item.
  virtual QString ItemText(const TManagedItem &Item) const = 0;

  void showEvent(QShowEvent *Event) override;

private:
  std::unique_ptr<TNodeDevice> FDevice;
  std::unique_ptr<TManagedList> FList;
};
