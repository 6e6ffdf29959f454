#pragma once

// The view of the device table and its columns: the View > Columns menu that shows and
// hides them, and the widths, order and visibility the console keeps between runs.

#include "GUI.Store.h"

#include <QObject>
#include <vector>

class QAbstractItemModel;
class QMenu;
class QSortFilterProxyModel;
class QTreeView;

// The device table's view of Model: rows selected whole, several at once, sortable,
// movable columns, the rating drawn, the context menu asked for.
QTreeView *CreateDeviceTableView(QAbstractItemModel *Model);
// The source rows of the rows selected in View, whose model is Proxy, in ascending order.
std::vector<int> SelectedSourceRows(const QTreeView &View, const QSortFilterProxyModel &Proxy);
// Selects exactly the source rows Rows (those of them that Proxy shows).
void SelectSourceRows(QTreeView &View, const QSortFilterProxyModel &Proxy,
                      const std::vector<int> &Rows);

class TColumnLayout : public QObject {
public:
  // Fills Menu with one checked item per column.
  TColumnLayout(QMenu *Menu, QObject *Parent);

  // The table whose columns these are: each gets its default width, and from now on a
  // width the user drags is remembered.
  void SetView(QTreeView *View);
  // Shows the checked columns, a column shown again at its remembered width.
  void ApplyVisibility();
  // Every column shown at its default width, in model order.
  static std::vector<TSavedColumn> Defaults();
  void Load(const std::vector<TSavedColumn> &Columns);
  std::vector<TSavedColumn> Save() const;

private:
  QMenu *FMenu;
  QTreeView *FView = nullptr;
  std::vector<int> FWidths;
};
