/*
 * Provides a dialog for editing a list of items, with a table model that displays them. The dialog
 * owns the list and creates it on the first call of List(), while the model keeps a plain pointer
 * to it and a row count of its own. Each change to the list must therefore be followed by
 * SetItemCount, or by RedrawItem when the number of items stays the same. Buttons, context menu
 * and double click all go through the same three actions, whose enabled state follows the
 * selection.
 */
#include "GUI.Managed.List.h"

#include "GUI.TreeData.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

// ---------------------------------------------------------------------------
// TManagedListModel

TManagedListModel::TManagedListModel(TItemText ItemText, QObject *Parent)
    : QAbstractTableModel(Parent), FItemText(std::move(ItemText)) {}

// The view sees a new length only through this call. The reset also clears the selection, so it is
// not suited to a change within one item.
void TManagedListModel::SetItemCount(int Value) {
  beginResetModel();
  FItemCount = Value;
  endResetModel();
}

void TManagedListModel::RedrawItem(int Index) {
  emit dataChanged(index(Index, 0), index(Index, columnCount() - 1));
}

void TManagedListModel::AddColumn(const QString &Header, TItemText Text) {
  beginResetModel();
  FColumns.push_back({Header, std::move(Text)});
  endResetModel();
}

void TManagedListModel::RedrawAll() {
  // With no items the last row would be -1, for which there is no valid index.
  if (FItemCount > 0)
    emit dataChanged(index(0, 0), index(FItemCount - 1, columnCount() - 1));
}

int TManagedListModel::rowCount(const QModelIndex &Parent) const {
  // Items have no children, so a valid parent has no rows; the same holds for columns.
  return Parent.isValid() ? 0 : FItemCount;
}

int TManagedListModel::columnCount(const QModelIndex &Parent) const {
  return Parent.isValid() ? 0 : 1 + static_cast<int>(FColumns.size());
}

QVariant TManagedListModel::data(const QModelIndex &Index, int Role) const {
  // The row is checked against the list itself, because FItemCount can lag behind it. After two of
  // five items are deleted the count is still 5 until SetItemCount runs, and rows 3 and 4 give an
  // empty value.
  if (Role != Qt::DisplayRole || !FList || !Index.isValid() || Index.row() >= FList->Count())
    return {};
  const TManagedItem &Item = *FList->Items(Index.row());
  if (Index.column() == 0)
    return FItemText(Item);
  // Column 0 is the item text, so added columns are shifted by one: column 1 reads FColumns[0].
  return FColumns.at(static_cast<size_t>(Index.column() - 1)).Text(Item);
}

QVariant TManagedListModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Role != Qt::DisplayRole || Orientation != Qt::Horizontal || Section < 0 ||
      Section >= columnCount())
    return {};
  return Section == 0 ? FHeader : FColumns[static_cast<size_t>(Section - 1)].Header;
}

// ---------------------------------------------------------------------------
// TfmManagedList

TfmManagedList::TfmManagedList(TNodeDevice *Device, QWidget *Owner)
    : TfmBaseDialogInput(Owner),
      FDevice(std::make_unique<TNodeDevice>(Device->Host(), Device->Password())) {
  setObjectName(QStringLiteral("fmManagedList"));
  setWindowTitle(QStringLiteral("%s"));
  // The dialog works on its own device object, filled with the host, password, name and these
  // settings, so it does not depend on the caller's device staying alive.
  TDeviceSettings &Settings = FDevice->Settings();
  Settings.SetSpeedEnabled(Device->Settings().SpeedEnabled());
  Settings.SetSpeedInterval(Device->Settings().SpeedInterval());
  Settings.SetUptimeEnabled(Device->Settings().UptimeEnabled());
  Settings.SetPingInterval(Device->Settings().PingInterval());
  FDevice->SetName(Device->Name());
  FDevice->SetState(dsReady);

  FModel = new TManagedListModel([this](const TManagedItem &Item) { return ItemText(Item); }, this);
  lvManagedList = new QTreeView(ClientArea());
  lvManagedList->setObjectName(QStringLiteral("lvManagedList"));
  lvManagedList->setModel(FModel);
  lvManagedList->setRootIsDecorated(false);
  lvManagedList->setItemsExpandable(false);
  lvManagedList->setUniformRowHeights(true);
  lvManagedList->setAllColumnsShowFocus(true);
  lvManagedList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvManagedList->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvManagedList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvManagedList->setContextMenuPolicy(Qt::CustomContextMenu);
  lvManagedList->header()->setStretchLastSection(true);
  lvManagedList->header()->setSectionsMovable(false);
  lvManagedList->setMinimumSize(420, 220);

  acAdd = new QAction(QStringLiteral("Add..."), this);
  acAdd->setObjectName(QStringLiteral("acAdd"));
  acEdit = new QAction(QStringLiteral("Edit..."), this);
  acEdit->setObjectName(QStringLiteral("acEdit"));
  acDelete = new QAction(QStringLiteral("Delete"), this);
  acDelete->setObjectName(QStringLiteral("acDelete"));
  connect(acAdd, &QAction::triggered, this, &TfmManagedList::acAddExecute);
  connect(acEdit, &QAction::triggered, this, &TfmManagedList::acEditExecute);
  connect(acDelete, &QAction::triggered, this, &TfmManagedList::acDeleteExecute);

  pmManaged = new QMenu(this);
  pmManaged->setObjectName(QStringLiteral("pmManaged"));
  pmManaged->addAction(acAdd);
  pmManaged->addAction(acEdit);
  pmManaged->addAction(acDelete);
  connect(lvManagedList, &QWidget::customContextMenuRequested, this, [this](const QPoint &Pos) {
    pmManaged->popup(lvManagedList->viewport()->mapToGlobal(Pos));
  });

  auto MakeButton = [this](QAction *Action, const char *Name) {
    auto *Button = new QPushButton(Action->text(), ClientArea());
    Button->setObjectName(QString::fromLatin1(Name));
    // In a dialog, push buttons are auto-default, so Enter could otherwise trigger one of these.
    Button->setAutoDefault(false);
    Button->setMinimumSize(75, 25);
    connect(Button, &QPushButton::clicked, Action, &QAction::trigger);
    // A button does not follow an action by itself, so its enabled state is copied whenever the
    // action changes.
    connect(Action, &QAction::changed, Button,
            [Button, Action] { Button->setEnabled(Action->isEnabled()); });
    return Button;
  };
  btAdd = MakeButton(acAdd, "btAdd");
  btEdit = MakeButton(acEdit, "btEdit");
  btDelete = MakeButton(acDelete, "btDelete");

  auto *Buttons = new QVBoxLayout;
  Buttons->setSpacing(6);
  Buttons->addWidget(btAdd);
  Buttons->addWidget(btEdit);
  Buttons->addWidget(btDelete);
  Buttons->addStretch(1);
  auto *Client = new QHBoxLayout(ClientArea());
  Client->setContentsMargins(0, 0, 0, 10);
  Client->setSpacing(10);
  Client->addWidget(lvManagedList, 1);
  Client->addLayout(Buttons);

  connect(lvManagedList, &QAbstractItemView::doubleClicked, this, [this] {
    UpdateActions();
    if (acEdit->isEnabled())
      acEdit->trigger();
  });
  connect(lvManagedList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &TfmManagedList::UpdateActions);
  // A model reset clears the selection without emitting selectionChanged, so Edit and Delete would
  // stay enabled after a deletion without this connection.
  connect(FModel, &QAbstractItemModel::modelReset, this, &TfmManagedList::UpdateActions);
  UpdateActions();
}

// Members, FList among them, are destroyed before the base class deletes the child widgets, which
// leaves a moment when the model would hold a dangling pointer.
TfmManagedList::~TfmManagedList() {
  // The view may still ask the model while the dialog's children go.
  FModel->SetList(nullptr);
}

TManagedList &TfmManagedList::List() {
  if (!FList) {
    FList = std::make_unique<TManagedList>(GetItemClass());
    FModel->SetList(FList.get());
  }
  return *FList;
}

std::vector<int> TfmManagedList::SelectedIndexes() const {
  std::vector<int> Rows;
  for (const QModelIndex &Index : lvManagedList->selectionModel()->selectedRows())
    Rows.push_back(Index.row());
  // selectedRows() promises no row order, and acDeleteExecute relies on ascending indexes.
  std::sort(Rows.begin(), Rows.end());
  return Rows;
}

void TfmManagedList::UpdateActions() {
  const size_t Selected = SelectedIndexes().size();
  acAdd->setEnabled(true);
  acEdit->setEnabled(Selected == 1);
  acDelete->setEnabled(Selected >= 1);
}

void TfmManagedList::showEvent(QShowEvent *Event) {
  // Calling List() here creates the list if nothing has done so yet and hands it to the model
  // before the first paint.
  FModel->SetItemCount(List().Count());
  TfmBaseDialogInput::showEvent(Event);
}

void TfmManagedList::acAddExecute() {
  // GetItemClass() returns a factory, and the second pair of parentheses calls it. If the edit is
  // cancelled, the unique_ptr discards the new item and the list is untouched.
  std::unique_ptr<TManagedItem> Item = GetItemClass()();
  if (!EditItem(*Item))
    return;
  List().Add(std::move(Item));
  FModel->SetItemCount(List().Count());
}

void TfmManagedList::acEditExecute() {
  const std::vector<int> Selected = SelectedIndexes();
  if (Selected.size() != 1)
    return;
  // The item is edited in place. Redrawing just its row keeps the selection, which a reset would
  // lose.
  if (EditItem(*List().Items(Selected.front())))
    FModel->RedrawItem(Selected.front());
}

void TfmManagedList::acDeleteExecute() {
  const std::vector<int> Selected = SelectedIndexes();
  if (Selected.empty())
    return;
  // Deletes from the highest index down so that the remaining ones stay valid. For 1 and 3,
  // deleting 1 first would move the old item 4 to index 3 and remove the wrong one.
  for (auto It = Selected.rbegin(); It != Selected.rend(); ++It)
    List().Delete(*It);
  FModel->SetItemCount(List().Count());
}
