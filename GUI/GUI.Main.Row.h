#pragma once

#include "GUI.Main.Table.h"
#include "GUI.TreeData.h"

#include <memory>
#include <string>
#include <vector>

// One row of the device table; owns its device, so freeing the row stops the worker.
class TDeviceRow : public ITableDevice {
public:
  explicit TDeviceRow(std::unique_ptr<TNodeDevice> Device) : FDevice(std::move(Device)) {}
  TNodeDevice *Device() const { return FDevice.get(); }
  std::string DisplayText() const override { return FDevice->ToString(); }
  TRowState State() const override;
  TTestState TestState() const override { return FDevice->TestState(); }
  int NextTest() const override { return FDevice->NextTest(); }
  TPeriodValues Period() const override;
  std::string ReachNote() const override { return ::ReachNote(FDevice->Targets()); }
  std::string OutageNote() const override { return FDevice->OutageNote(); }
  int64_t DataUsed() const override { return FDevice->DataUsed(); }
  std::string BudgetNote() const override { return FDevice->BudgetNote(); }
  TLoadedValues Loaded() const override;
  QDateTime LastAnswer() const override;
  std::string FailureText() const override;
  std::string Address() const override { return FDevice->Host(); }

private:
  std::unique_ptr<TNodeDevice> FDevice;
};

// The name the Rename box opens with: the rows' common nickname (their common name when
// none has one); empty when they differ.
std::string CommonName(const std::vector<TDeviceRow *> &Rows);

// The device table's rows, in model order.
TDeviceRow *RowAt(const TDeviceTableModel &Model, int Index);
// Device's row, or null when it has none (any more).
TDeviceRow *RowOfDevice(const TDeviceTableModel &Model, const TNodeDevice *Device);
std::vector<TDeviceRow *> RowsInState(const TDeviceTableModel &Model, TDeviceState State);
// The rows of the model's row numbers Indexes.
std::vector<TDeviceRow *> RowsAt(const TDeviceTableModel &Model, const std::vector<int> &Indexes);
