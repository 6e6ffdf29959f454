/*
 * Builds the device table's view, translates selections between view rows and model rows, and
 * keeps the column layout. Row numbers leave and enter here as source rows, because sorting and
 * filtering change the proxy's numbering. TColumnLayout ties the menu's check marks, the header
 * and the remembered widths together by column number. SetView must come before ApplyVisibility,
 * Load or Save, which use FView unchecked.
 */
#include "GUI.Main.Table.View.h"

#include "GUI.Main.Table.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QStyle>
#include <QTreeView>

#include <algorithm>
#include <utility>

QTreeView *CreateDeviceTableView(QAbstractItemModel *Model) {
  // Has no parent yet, so the caller must give it one or delete it; the delegate below is freed
  // with the view.
  auto *View = new QTreeView;
  View->setModel(Model);
  View->setRootIsDecorated(false);
  View->setUniformRowHeights(true);
  View->setAllColumnsShowFocus(true);
  View->setSelectionMode(QAbstractItemView::ExtendedSelection);
  View->setSelectionBehavior(QAbstractItemView::SelectRows);
  View->setItemDelegateForColumn(TDeviceTableModel::colRating, new TRatingDelegate(View));
  View->setIconSize(QSize(16, 16));
  View->setContextMenuPolicy(Qt::CustomContextMenu);
  View->setSortingEnabled(true);
  // Section -1 means no sort column: the rows start in model order until a header is clicked. This
  // follows setSortingEnabled so that the change reaches the model.
  View->header()->setSortIndicator(-1, Qt::AscendingOrder);
  View->header()->setSectionsMovable(true);
  // The last column takes what the others leave, so that no empty strip follows it.
  View->header()->setStretchLastSection(true);
  View->setStyleSheet(QString("QTreeView::item { height: %1px; }").arg(TableRowHeight()));
  // Room for the header, four rows and a horizontal scroll bar, however small the window,
  const int MinimumRows = 4;
  View->setMinimumHeight(View->header()->sizeHint().height() + MinimumRows * TableRowHeight() +
                         View->style()->pixelMetric(QStyle::PM_ScrollBarExtent) +
                         2 * View->frameWidth());
  // and the name and the period's figures side by side.
  int Width = 2 * View->frameWidth();
  // Relies on the enum's order, name to loss: 100 + 80 + 80 + 60 + 80 + 50 = 450 pixels plus the
  // frame.
  for (int K = TDeviceTableModel::colName; K <= TDeviceTableModel::colLoss; ++K)
    Width += TDeviceTableModel::DefaultWidth(K);
  View->setMinimumWidth(Width);
  return View;
}

std::vector<int> SelectedSourceRows(const QTreeView &View, const QSortFilterProxyModel &Proxy) {
  std::vector<int> Source;
  for (const QModelIndex &Index : View.selectionModel()->selectedRows())
    Source.push_back(Proxy.mapToSource(Index).row());
  // The selection comes in no useful order, and mapping through a sorted proxy mixes it further.
  std::sort(Source.begin(), Source.end());
  return Source;
}

void SelectSourceRows(QTreeView &View, const QSortFilterProxyModel &Proxy,
                      const std::vector<int> &Rows) {
  QItemSelection Selection;
  for (int K : Rows) {
    // The index is invalid for a row the find filter hides, which is then skipped. Column 0 is
    // enough, as the Rows flag below widens the selection to the whole row.
    QModelIndex Index = Proxy.mapFromSource(Proxy.sourceModel()->index(K, 0));
    if (Index.isValid())
      Selection.select(Index, Index);
  }
  // With nothing to select, this still clears the old selection.
  View.selectionModel()->select(Selection,
                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

TColumnLayout::TColumnLayout(QMenu *Menu, QObject *Parent)
    : QObject(Parent), FMenu(Menu), FWidths(TDeviceTableModel::ColumnCount) {
  for (int K = 0; K < TDeviceTableModel::ColumnCount; ++K)
    FWidths[K] = TDeviceTableModel::DefaultWidth(K);
  for (int K = 0; K < TDeviceTableModel::ColumnCount; ++K) {
    // Action K must stand for column K, because Load picks actions by position; Menu therefore has
    // to be empty when it is passed in.
    QAction *Item = FMenu->addAction(TDeviceTableModel::Header(K));
    Item->setCheckable(true);
    Item->setChecked(true);
    Item->setData(K);
    // triggered fires on a user's click but not on setChecked, so Load can set the whole menu and
    // apply it once.
    connect(Item, &QAction::triggered, this, &TColumnLayout::ApplyVisibility);
  }
}

void TColumnLayout::SetView(QTreeView *View) {
  FView = View;
  for (int K = 0; K < TDeviceTableModel::ColumnCount; ++K)
    FView->setColumnWidth(K, TDeviceTableModel::DefaultWidth(K));
  connect(FView->header(), &QHeaderView::sectionResized, this,
          [this](int Section, int, int NewSize) {
            // Hiding a column reports a resize to 0, which must not overwrite the width to restore
            // later.
            if (NewSize > 0)
              FWidths[Section] = NewSize;
          });
}

void TColumnLayout::ApplyVisibility() {
  for (QAction *Item : FMenu->actions()) {
    int Column = Item->data().toInt();
    bool Visible = Item->isChecked();
    // Read before hiding, since a hidden column's width reads as 0.
    if (!Visible && !FView->isColumnHidden(Column))
      FWidths[Column] = FView->columnWidth(Column);
    FView->setColumnHidden(Column, !Visible);
    if (Visible && FView->columnWidth(Column) == 0)
      FView->setColumnWidth(Column, FWidths[Column]);
  }
}

std::vector<TSavedColumn> TColumnLayout::Defaults() {
  std::vector<TSavedColumn> Columns(TDeviceTableModel::ColumnCount);
  for (int K = 0; K < TDeviceTableModel::ColumnCount; ++K)
    Columns[K] = {true, TDeviceTableModel::DefaultWidth(K), K};
  return Columns;
}

// Columns needs at least ColumnCount entries, indexed by column number; the size is not checked.
void TColumnLayout::Load(const std::vector<TSavedColumn> &Columns) {
  QHeaderView *Header = FView->header();
  std::vector<std::pair<int, int>> Positions;
  for (int K = 0; K < TDeviceTableModel::ColumnCount; ++K) {
    FWidths[K] = Columns[K].Width;
    FView->setColumnWidth(K, FWidths[K]);
    Positions.emplace_back(Columns[K].Position, K);
    FMenu->actions()[K]->setChecked(Columns[K].Visible);
  }
  // Sorting by saved position lets the loop fill the header from left to right, so a later move
  // never disturbs a column already placed. Positions 2, 0, 1 for columns 0, 1, 2 give the order
  // 1, 2, 0. Equal positions fall back to the column number.
  std::sort(Positions.begin(), Positions.end());
  for (int Visual = 0; Visual < static_cast<int>(Positions.size()); ++Visual)
    Header->moveSection(Header->visualIndex(Positions[Visual].second), Visual);
  ApplyVisibility();
}

std::vector<TSavedColumn> TColumnLayout::Save() const {
  std::vector<TSavedColumn> Columns(TDeviceTableModel::ColumnCount);
  QHeaderView *Header = FView->header();
  for (int K = 0; K < TDeviceTableModel::ColumnCount; ++K) {
    bool Visible = !FView->isColumnHidden(K);
    // A hidden column is saved with its remembered width, not 0, so it can come back at that width
    // in a later run.
    Columns[K] = {Visible, Visible ? FView->columnWidth(K) : FWidths[K], Header->visualIndex(K)};
  }
  return Columns;
}
